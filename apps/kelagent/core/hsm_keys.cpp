/*
 * Opens an HSM session from copied settings and lists the RSA keys found there. Both fetch
 * functions open their own session, collect the names with ListNames, examine each with KeyAlg and
 * close the session before returning. They differ on a key that cannot be examined: the name list
 * keeps it, the public key table drops it.
 */
#include "core/hsm_keys.h"

#include "qelvo_common/alg.h"

#include <algorithm>
#include <cstring>

namespace kelagent {

namespace {

constexpr size_t kMaxKeys = 2048;

bool IsRsaKey(uint32_t alg) { return qelvo::IsRsaAlg(alg) || qelvo::IsRsaPublicAlg(alg); }

std::vector<std::string> ListNames(HSESSIONCTX session) {
  std::vector<std::string> names;
  // The lambda captures nothing so that it can be passed as a plain function pointer; the vector
  // travels through `context`. Names past kMaxKeys are dropped while the listing runs on.
  DListObjs(session, [](const char *name, void *context, int32_t is_final) {
    auto *out = static_cast<std::vector<std::string> *>(context);
    if (!is_final && name != nullptr && name[0] != '\0' && out->size() < kMaxKeys) out->emplace_back(name);
  }, &names);
  return names;
}

// The key's algorithm, or false when it does not open as a key.
bool KeyAlg(HSESSIONCTX session, const std::string &name, uint32_t *alg, std::vector<uint8_t> *public_key) {
  HKEYCTX key = nullptr;
  if (DGetUserKey(session, name.c_str(), 0, &key) != 0) return false;
  uint32_t len = sizeof *alg;
  bool ok = DGetKeyParam(key, DKP_ALGID, alg, &len, 0) == 0;
  if (ok && public_key != nullptr && IsRsaKey(*alg)) {
    uint32_t size = 0;
    // The first export, without a buffer, only asks for the size; the second fills the buffer,
    // which is then cut to the size reported, or emptied on failure.
    ok = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, nullptr, &size) == 0 && size > 0;
    if (ok) {
      public_key->assign(size, 0);
      ok = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, public_key->data(), &size) == 0;
      public_key->resize(ok ? size : 0);
    }
  }
  // Reached on success and failure alike once the key has opened, so the handle is released either
  // way.
  DDestroyKey(&key, 0);
  return ok;
}

}  // namespace

HsmLogin HsmLogin::From(const qelvocsp::CConfigBag &bag) {
  HsmLogin login;
  login.loaded = bag.loaded();
  login.user = bag.usr;
  login.password = bag.pwd;
  login.host = bag.host;
  return login;
}

HsmLogin::~HsmLogin() {
  // Every copy wipes its own password. Declaring the copy operations and destructor leaves the
  // struct without a move, so std::move copies too, and the source still wipes itself.
  if (!password.empty()) explicit_bzero(password.data(), password.size());
}

HSESSIONCTX OpenHsmSession(const HsmLogin &login) {
  if (!login.loaded || login.user.empty() || login.password.empty() || login.host.empty() ||
      login.host == "0.0.0.0") {
    return nullptr;
  }
  AUTH_DATA auth;
  std::memset(&auth, 0, sizeof auth);
  // One byte is held back so that the zero set by memset still ends a host that is too long.
  std::memcpy(auth.host, login.host.data(), std::min(login.host.size(), sizeof auth.host - 1));
  auth.port = 4433;
  std::memcpy(auth.user, login.user.data(), std::min(login.user.size(), sizeof auth.user));
  std::memcpy(auth.password, login.password.data(), std::min(login.password.size(), sizeof auth.password));
  HSESSIONCTX session = nullptr;
  int32_t rc = DOpenSession(&session, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, 0);
  // Wipes the password from the stack before any return.
  explicit_bzero(&auth, sizeof auth);
  if (rc == D_ERR_PWD_EXPIRED && session != nullptr) DCloseSession(&session, CLOSE_PHYSICALLY);
  return rc == 0 ? session : nullptr;
}

std::vector<std::string> FetchRsaKeyNames(const HsmLogin &login) {
  HSESSIONCTX session = OpenHsmSession(login);
  if (session == nullptr) return {};
  std::vector<std::string> names = ListNames(session);
  std::erase_if(names, [&](const std::string &name) {
    uint32_t alg = 0;
    // A null `public_key` makes KeyAlg skip the export, which this list does not need.
    return KeyAlg(session, name, &alg, nullptr) && !IsRsaKey(alg);
  });
  DCloseSession(&session, 0);
  return names;
}

std::vector<HsmKey> FetchRsaPublicKeys(const HsmLogin &login) {
  HSESSIONCTX session = OpenHsmSession(login);
  if (session == nullptr) return {};
  std::vector<HsmKey> keys;
  for (const std::string &name : ListNames(session)) {
    HsmKey key{name, 0, {}};
    if (KeyAlg(session, name, &key.alg, &key.public_key) && IsRsaKey(key.alg) && !key.public_key.empty()) {
      keys.push_back(std::move(key));
    }
  }
  DCloseSession(&session, 0);
  return keys;
}

std::string WithoutOwner(const std::string &name, const std::string &user) {
  // With user "user1", "user1/key" becomes "key", while "user10/key" stays whole because the
  // character after the prefix is not a slash. The length test keeps that index inside the name.
  if (!user.empty() && name.size() > user.size() && name.compare(0, user.size(), user) == 0 &&
      name[user.size()] == '/') {
    return name.substr(user.size() + 1);
  }
  return name;
}

}  // namespace kelagent
