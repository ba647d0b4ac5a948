// Shared in-memory state of one emulator instance: users and access tokens, plus type-keyed extensions that
// feature files add (an object store, SLP settings, ...).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace hsmemu {

// An OATH token assigned to a user (request 70003): the one-time passwords of its logins come from it.
struct OathToken {
  bool present = false;
  std::vector<uint8_t> seed;   // 1 to 128 bytes
  uint64_t moving_factor = 0;  // next counter (event token) or time step (time token) that is accepted
  uint16_t time_step = 0;      // seconds; 0 for an event (HOTP) token
  int64_t t0 = 0;              // seconds since 1970 at which time step 0 starts (time tokens)
};

struct UserRecord {
  std::string name;  // at most 16 characters
  // What a login checks, never the password itself: the 16-byte key that the login scheme `key_scheme`
  // derives from the zero-padded password (core/users.h). A password longer than 16 bytes cannot be typed
  // into a login: `can_log_in` is then false and the key is zero.
  std::array<uint8_t, 16> login_key{};
  int32_t key_scheme = 0;
  bool can_log_in = false;
  uint32_t mask = 0;  // permission mask
  bool blocked = false;
  bool must_change = false;  // the next login answers 5178 and only a password change is served
  uint32_t failures = 0;     // consecutive failed logins
  std::vector<std::string> otps;       // one-time passwords not used yet
  std::vector<std::string> used_otps;  // spent ones (a reuse answers 5122)
  std::string certificate;             // DER of the certificate bound for certificate logins (empty: none)
  uint32_t partition_state = 1;        // partition M-of-N state (1: M-of-N not enabled)
  OathToken oath;                      // replaces `otps` for logins with a one-time password
};

struct TokenRecord {
  std::array<uint8_t, 32> token{};  // bytes 0..15: the id sent as user field; 16..31: the CMAC key
  uint32_t mask = 0;
  std::string user;  // the user the token acts for (may be empty)
  bool expired = false;  // set by hand (control channel)
  int64_t expires = -1;  // seconds since 1970 on the HSM's clock at which it expires; -1: never

  bool ExpiredAt(int64_t now) const { return expired || (expires != -1 && now >= expires); }
};

class State {
 public:
  // Guards users and tokens. Take it shared to read, exclusive to change.
  std::shared_mutex& mutex() { return mutex_; }

  std::map<std::string, UserRecord> users;
  // Keyed by all 32 token bytes: the tokens a user issues share their 16 id bytes (the user's name).
  std::map<std::string, TokenRecord> tokens;

  // A feature's own state, created on first use and kept for the instance's life. T guards itself (or uses
  // mutex()); the reference stays valid.
  template <class T>
  T& Extension() {
    // Every request reaches a few extensions (the clock, the log): each thread keeps the last one it
    // found, keyed by the instance's number, which no later instance reuses.
    thread_local uint64_t cached_state = 0;
    thread_local T* cached = nullptr;
    if (cached_state == id_) return *cached;
    std::lock_guard<std::mutex> lock(ext_mutex_);
    auto& slot = extensions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    cached = static_cast<T*>(slot.get());
    cached_state = id_;
    return *cached;
  }

 private:
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
  }
  const uint64_t id_ = NextId();
  std::shared_mutex mutex_;
  std::mutex ext_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> extensions_;
};

}  // namespace hsmemu
