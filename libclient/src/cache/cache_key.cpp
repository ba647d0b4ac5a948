// The session cache key.
#include <openssl/evp.h>

#include <cstring>
#include <utility>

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
  // Every open computes the key, so the usual message is laid out to fit one SHA-1 block (55 bytes):
  // the credentials (the user and password fields as the caller's record holds them, or the token they
  // carry), the authentication kind (DOpenSession takes only kinds 1, 2, 16 and 32: one byte), the
  // session-type word, then what the session is bound to, so that a cached session never serves another
  // HSM: a load-balance mark, or the port and the host, last (an IPv4 address or "localhost" keeps the
  // message in one block). A certificate login adds its key, certificates and pass phrase after the
  // credentials, each after its length, so that no two logins give the same bytes.
  uint8_t message[32 + 1 + 2 + 1 + 4 + sizeof(auth->host)];
  memcpy(message, auth->user, 16);
  memcpy(message + 16, auth->password, 16);
  size_t len = 32;
  Sha1 sha;
  if (auth_kind == AUTH_USER_PWD_EX && auth->sub_mode == AUTH_SUBMODE_CERT && auth->secret) {
    const auto *cert = static_cast<const AUTH_CERT_DATA *>(auth->secret);
    sha.Update(message, len);
    len = 0;
    const size_t passphrase_len = cert->key_passphrase ? strlen(cert->key_passphrase) : 0;
    const std::pair<const void *, size_t> parts[] = {{cert->key_pem, cert->key_pem_len},
                                                     {cert->client_cert, cert->client_cert_len},
                                                     {cert->hsm_cert, cert->hsm_cert_len},
                                                     {cert->key_passphrase, passphrase_len}};
    for (const auto &[data, size] : parts) {
      sha.Word(static_cast<uint32_t>(data ? size : 0));
      if (data) sha.Update(data, size);
    }
  }
  message[len++] = static_cast<uint8_t>(auth_kind);
  message[len++] = static_cast<uint8_t>(type_word);
  message[len++] = static_cast<uint8_t>(type_word >> 8);
  if (load_balanced) {
    message[len++] = 'L';
  } else {
    message[len++] = 'H';
    const uint32_t port = static_cast<uint32_t>(auth->port);
    for (int i = 0; i < 4; ++i) message[len++] = static_cast<uint8_t>(port >> (8 * i));
    const size_t host_len = strnlen(auth->host, sizeof(auth->host));
    memcpy(message + len, auth->host, host_len);
    len += host_len;
  }
  sha.Update(message, len);
  Wipe(message, 32);
  sha.Final(key);
}

void CacheComputeKey(const SessionRequest &req, uint8_t key[20]) {
  ComputeCacheKey(req.auth_kind, req.auth, req.type_word, req.load_balanced, key);
}

}  // namespace qelvo
