// Process-wide provider state and the HSM-session helpers shared by the session functions.
#include "provider.h"

#include "log.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

namespace qelvop11 {
namespace {

// Every entry point asks whether the process is the one that initialised the provider, and getpid() is a
// system call that costs about a microsecond on a virtual machine, a good part of a signature's own work
// here. The id is kept instead, and a fork's child takes its own before it returns from fork().
std::atomic<pid_t> g_pid{0};

void TakePid() { g_pid.store(getpid()); }

pid_t CurrentPid() { return g_pid.load(std::memory_order_relaxed); }

}  // namespace

Provider::Provider() {
  TakePid();
  pthread_atfork(nullptr, nullptr, TakePid);
  load_pid_ = CurrentPid();
}

Provider &Provider::Get() {
  static Provider *provider = new Provider;  // never destroyed: entry points may run during exit
  return *provider;
}

bool Provider::IsInitialised() const { return initialised_.load() && init_pid_.load() == CurrentPid(); }

CK_RV Provider::CheckInit() const { return IsInitialised() ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED; }

void Provider::MarkInitialised(bool initialised) {
  init_pid_.store(initialised ? CurrentPid() : 0);
  initialised_.store(initialised);
}

namespace {

void ApplyMask(char *field, const uint8_t *mask, size_t n) {
  for (size_t i = 0; i < n; ++i) field[i] = static_cast<char>(static_cast<uint8_t>(field[i]) ^ mask[i]);
}

}  // namespace

Credentials Provider::CopyCredentials() {
  std::lock_guard lock(login_mutex_);
  Credentials out = credentials_;
  ApplyMask(out.auth.password, password_mask_, sizeof password_mask_);
  return out;
}

void Provider::SetCredentials(const Credentials &credentials) {
  std::lock_guard lock(login_mutex_);
  credentials_ = credentials;
  if (RAND_bytes(password_mask_, sizeof password_mask_) != 1) {
    // No randomness: a mask that changes nothing still keeps the credentials usable.
    OPENSSL_cleanse(password_mask_, sizeof password_mask_);
  }
  ApplyMask(credentials_.auth.password, password_mask_, sizeof password_mask_);
}

bool Provider::LoggedIn() {
  std::lock_guard lock(login_mutex_);
  return logged_in_;
}

void Provider::SetLoggedIn(bool logged_in, CK_USER_TYPE user) {
  std::lock_guard lock(login_mutex_);
  logged_in_ = logged_in;
  login_type_ = user;
}

CK_USER_TYPE Provider::LoginType() {
  std::lock_guard lock(login_mutex_);
  return login_type_;
}

void Provider::Logout() {
  std::lock_guard lock(login_mutex_);
  logged_in_ = false;
  if (!credentials_.password_from_env) {
    credentials_.WipePassword();
    OPENSSL_cleanse(password_mask_, sizeof password_mask_);
  }
}

uint32_t Provider::SessionFlags(const Credentials &credentials) const {
  uint32_t flags = credentials.session_flags;
  if (CurrentPid() != load_pid_) flags |= CACHE_BYPASS;
  return flags;
}

}  // namespace qelvop11
