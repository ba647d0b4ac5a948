// The session cache key.
#include <openssl/evp.h>

#include <cstring>

#include "cache/cache.h"
#include "conn/connection.h"
#include "export_helpers.h"

namespace qelvo {
namespace {

// SHA-1 fetched once: fetching it by name at every open takes a process-wide lock in OpenSSL, which
// threads opening sessions at once would queue on. Each thread reuses its own digest context.
const EVP_MD *Sha1Md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

class Sha1 {
 public:
  Sha1() : ctx_(Context()) { ok_ = ctx_ && Sha1Md() && EVP_DigestInit_ex2(ctx_, Sha1Md(), nullptr) == 1; }
  ~Sha1() = default;
  Sha1(const Sha1 &) = delete;
  Sha1 &operator=(const Sha1 &) = delete;

  void Update(const void *data, size_t len) {
    if (ok_ && data && len) ok_ = EVP_DigestUpdate(ctx_, data, len) == 1;
  }
  void Word(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    Update(b, sizeof(b));
  }
  void Final(uint8_t out[20]) {
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &len) != 1 || len != 20) memset(out, 0, 20);
  }

 private:
  static EVP_MD_CTX *Context() {
    struct Owned {
      EVP_MD_CTX *ctx = EVP_MD_CTX_new();
      ~Owned() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Owned owned;
    return owned.ctx;
  }
  EVP_MD_CTX *ctx_;
  bool ok_ = false;
};

}  // namespace

void ComputeCacheKey(uint32_t auth_kind, const AUTH_DATA *auth, uint16_t type_word, bool load_balanced,
                     uint8_t key[20]) {
  Sha1 sha;
  // Credentials: the user and password fields as the caller's record holds them (for an access token,
  // the token they carry).
  uint8_t credentials[32];
  memcpy(credentials, auth->user, 16);
  memcpy(credentials + 16, auth->password, 16);
  sha.Update(credentials, sizeof(credentials));
  Wipe(credentials, sizeof(credentials));
  // Only kind 16 reads the fields past the password.
  if (auth_kind == AUTH_USER_PWD_EX && auth->sub_mode == AUTH_SUBMODE_CERT && auth->secret) {
    const auto *cert = static_cast<const AUTH_CERT_DATA *>(auth->secret);
    sha.Update(cert->key_pem, cert->key_pem_len);
    sha.Update(cert->client_cert, cert->client_cert_len);
    sha.Update(cert->hsm_cert, cert->hsm_cert_len);
    if (cert->key_passphrase) sha.Update(cert->key_passphrase, strlen(cert->key_passphrase));
  }
  // What the session is bound to, so that a cached session never serves another HSM or another login.
  sha.Word(auth_kind);
  sha.Word(type_word);
  if (load_balanced) {
    sha.Update("LB", 2);
  } else {
    const size_t host_len = strnlen(auth->host, sizeof(auth->host));
    sha.Update("HOST", 4);
    sha.Word(static_cast<uint32_t>(host_len));
    sha.Update(auth->host, host_len);
    sha.Word(static_cast<uint32_t>(auth->port));
  }
  sha.Final(key);
}

void CacheComputeKey(const SessionRequest &req, uint8_t key[20]) {
  ComputeCacheKey(req.auth_kind, req.auth, req.type_word, req.load_balanced, key);
}

}  // namespace qelvo
