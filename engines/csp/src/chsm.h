// CHsm: a provider context's connection to the HSM. One client-library session, opened from the CSP settings
// or with credentials the user types into the agent, optionally kept alive by a thread, and opened again
// when a call fails. Every HSM operation of the provider is a method here: it logs the library call and
// its result, runs under the connection's lock (so that it never meets the keep-alive probe on the session)
// and retries as its table row says.
//
//   CHsm hsm(qelvocsp::config_bag_instance());
//   if (!hsm_connect(hsm)) fail();
//   HKEYCTX key = nullptr;
//   int rc = hsm.GetUserKey("alice/CSP0000ABCD", &key);   // reconnects and tries once more on failure
#pragma once

#include "qelvocsp/capi.h"
#include "qelvocsp/config_bag.h"
#include "qelvolib.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qelvocsp {

// Library codes the provider tests by number.
inline constexpr int kInvalidParam = 1001;     // D_INVALID_PARAM
inline constexpr int kInvalidState = 1003;     // D_INVALID_STATE: also credentials cancelled
inline constexpr int kMoreData = 1005;         // D_MORE_DATA
inline constexpr int kBadData = 1015;          // D_BAD_DATA
inline constexpr int kInvalidHashState = 1020; // D_INVALID_HASH_STATE
inline constexpr int kInvalidSignature = 1037; // D_INVALID_SIGNATURE
inline constexpr int kObjectAbsent = 5004;     // D_ERR_CANNOT_OPEN_OBJ
inline constexpr int kInvalidOperation = 5008; // D_ERR_INVALID_OPERATION
inline constexpr int kPasswordExpired = 5178;  // D_ERR_PWD_EXPIRED

class CHsm {
 public:
  // Starts the keep-alive thread when the settings ask for it. The settings outlive the object.
  explicit CHsm(const CConfigBag &settings);
  // Stops the keep-alive thread at once and closes the session. Never call it from that thread.
  ~CHsm();
  CHsm(const CHsm &) = delete;
  CHsm &operator=(const CHsm &) = delete;

  // From the settings, or with credentials from the agent (show_dlg): 1003 when none arrive.
  int Connect();
  // Asks the agent once (show_dlg), then closes the session and opens a new one; 1003 when the user gave
  // no credentials (the old session stays).
  int Reconnect();
  void Disconnect();
  // The client side of the credential socket: true when user and password arrived.
  bool ShowDialog();

  HSESSIONCTX session() const;
  // Puts `session` in the object's place and gives back the one that was there, neither closed: for the
  // provider's fuzz targets, which play the HSM in process on a session of their own.
  HSESSIONCTX SwapSession(HSESSIONCTX session);
  bool reconnect_enabled() const { return reconnect_; }

  // ---- HSM operations: each returns the client library's code.
  // `method` names the caller in the log ("CHsm::GenerateRSAKey", "CHsm::GenerateSymKey").
  int gen_key(const char *method, const char *id, uint32_t alg_id, bool exportable, HKEYCTX *key);
  int GetUserKey(const char *id, HKEYCTX *key);
  int DestroyKey(HKEYCTX *key, uint32_t flags);
  int GetKeyParam(HKEYCTX key, uint32_t param, void *data, uint32_t *data_len);
  int SetKeyParam(HKEYCTX key, uint32_t param, const void *data, uint32_t data_len, uint32_t flags);
  int DuplicateKey(HKEYCTX key, HKEYCTX *copy);
  int encrypt(bool encrypting, HKEYCTX key, bool final, uint32_t flags, uint8_t *data, uint32_t *data_len,
              uint32_t buffer_len);
  // Signs a hash value made in this process (`hash_id` its library hash id): the one request of a signature.
  int SignHashedData(HKEYCTX key, uint32_t hash_id, const uint8_t *value, uint32_t value_len, uint32_t flags,
                     uint8_t *signature, uint32_t *signature_len);
  int VerifySignature(uint32_t hash_id, const uint8_t *value, uint32_t value_len, const uint8_t *signature,
                      uint32_t signature_len, HKEYCTX key, uint32_t flags);
  int ExportKey(HKEYCTX key, HKEYCTX wrapping, uint32_t blob_type, uint32_t flags, uint8_t *data, uint32_t *data_len);
  int ImportKey(const char *id, HKEYCTX unwrapping, uint32_t blob_type, uint32_t alg_id, uint32_t flags,
                const uint8_t *data, uint32_t data_len, HKEYCTX *key);
  // The bytes of a DES or 3DES key that CPHashSessionKey hashes (reversed with `little_endian`), into `out`
  // (24 bytes of room); 1017 for any other key.
  int SessionKeyBytes(HKEYCTX key, bool little_endian, uint8_t *out, uint32_t *out_len);
  int GetRandom(uint8_t *buffer, uint32_t length);
  // A symmetric key from a hash value (`hash_id` its library hash id) as CryptoAPI derives it (see the
  // definition).
  int DeriveKey(uint32_t hash_id, const uint8_t *value, uint32_t value_len, uint32_t alg_id, bool exportable,
                HKEYCTX *key);
  // The key's ALG_ID (RSA keys as CALG_RSA_KEYX); 0 when it cannot be read.
  ALG_ID GetCSPKeyType(HKEYCTX key);

 private:
  int connect();
  void keep_alive();
  void stop_keep_alive();
  // Retry policies (with the lock held): the first result when reconnecting is off or fails.
  template <typename Call>
  int reconnect_then_once(const char *what, Call call);
  template <typename Call>
  int rebind_then_once(const char *what, HKEYCTX key, Call call, bool (*retried)(int));
  void wipe_credentials();
  // Moves the session aside (see Reconnect) instead of closing it.
  void retire_session();

  const CConfigBag &settings_;
  char user_[129] = {};
  char password_[129] = {};
  char otp_[65] = {};
  char host_[129] = {};
  int32_t encrypted_ = 1;
  int32_t port_ = 4433;
  bool reconnect_ = false;
  bool keep_alive_ = false;
  bool ask_credentials_ = false;

  // The connection lock: every call on the session, the keep-alive probe and reconnecting hold it.
  mutable std::recursive_mutex lock_;
  HSESSIONCTX session_ = nullptr;
  // Sessions replaced by Reconnect. Key and hash handles of the caller may still point to one, so each stays
  // allocated until the object ends.
  std::vector<HSESSIONCTX> retired_;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread keep_alive_thread_;
};

// Connect, up to twice; logs each failure. True when connected.
bool hsm_connect(CHsm &hsm);

}  // namespace qelvocsp
