// A raw client for the emulator's own tests: speaks the wire by hand (hello, optional TLS, 8-byte headers)
// and computes login responses with OpenSSL directly, independently of the emulator's code; and the
// helpers that connect one to a fixture instance.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hsm_emulator.h"

namespace wiretest {

// A write to a connection the emulator has closed must fail, not end the test program.
[[maybe_unused]] inline const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void Le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes Header(int32_t id, int32_t len) {
  Bytes h;
  Le32(h, static_cast<uint32_t>(id));
  Le32(h, static_cast<uint32_t>(len));
  return h;
}

// ----- digests of the login, computed the published way

inline Block Digest16(const char* name, const Bytes& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(name), nullptr);
  Block out;
  std::memcpy(out.data(), md, 16);
  return out;
}

inline Block Cmac(const Block& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  Block out{};
  size_t n = 0;
  EVP_MAC_init(ctx, key.data(), 16, params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &n, 16);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

inline Block Pad16(const std::string& s) {
  Block b{};
  std::memcpy(b.data(), s.data(), s.size() < 16 ? s.size() : 16);
  return b;
}

// R for a password login: scheme 0 MD5, -15 SHA3-224 (first 16 bytes), -5 AES-CMAC.
inline Block PasswordResponse(int32_t scheme, const std::string& password, const Bytes& challenge,
                              const std::string& otp = "") {
  Block p = Pad16(password);
  Block k{};
  Bytes pb(p.begin(), p.end());
  if (scheme == 0) k = Digest16("MD5", pb);
  if (scheme == -15) k = Digest16("SHA3-224", pb);
  if (scheme == -5) k = Cmac(p, Bytes(16, 0));
  Bytes b(k.begin(), k.end());
  Bytes c(challenge.begin(), challenge.end());
  c.resize(16, 0);
  b.insert(b.end(), c.begin(), c.end());
  b.insert(b.end(), otp.begin(), otp.end());
  if (scheme == 0) return Digest16("MD5", b);
  if (scheme == -15) return Digest16("SHA3-224", b);
  return Cmac(k, b);
}

// R for an access-token login: CMAC over token || challenge under the token's last 16 bytes.
inline Block TokenResponse(const std::string& token, const Bytes& challenge) {
  Bytes m(token.begin(), token.end());
  Bytes c(challenge.begin(), challenge.end());
  c.resize(16, 0);
  m.insert(m.end(), c.begin(), c.end());
  Block key;
  std::memcpy(key.data(), token.data() + 16, 16);
  return Cmac(key, m);
}

struct Reply {
  int32_t id = 0;
  int32_t len = 0;
  Bytes body;
  bool ok = false;  // false: the connection ended before a whole reply
  uint32_t code() const { return static_cast<uint32_t>(len) & 0x7FFFFFFFu; }
  bool is_error(int32_t c) const { return ok && id == -1 && len < 0 && static_cast<int32_t>(code()) == c; }
  std::string text() const { return std::string(body.begin(), body.end()); }
};

struct TlsOptions {
  int max_version = 0;          // e.g. TLS1_2_VERSION
  std::string ciphers;          // TLS 1.2 cipher list
  std::string cert_pem, key_pem;  // client certificate
};

class Client {
 public:
  Client() = default;
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(const std::string& host, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{20, 0};  // a broken emulator fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }

  // Sends the hello with the type word and reads the 4-byte answer; false when the answer does not come.
  bool Hello(uint16_t type) {
    Bytes h;
    Le32(h, 0x48454C4F);
    h.push_back(static_cast<uint8_t>(type));
    h.push_back(static_cast<uint8_t>(type >> 8));
    h.push_back(1);
    h.push_back(0);
    if (!SendRaw(h)) return false;
    uint8_t answer[4];
    return RecvExact(answer, 4);
  }

  bool StartTls(const TlsOptions& o = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (!o.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, o.ciphers.c_str());
    if (!o.cert_pem.empty()) {
      BIO* cb = BIO_new_mem_buf(o.cert_pem.data(), static_cast<int>(o.cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(o.key_pem.data(), static_cast<int>(o.key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_connect(ssl_) == 1;
    // With TLS 1.3 a refused client certificate shows only at the first read; probe for it.
    if (ok && !o.cert_pem.empty()) ok = WaitAlive();
    ERR_clear_error();
    return ok;
  }
  std::string TlsVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }
  std::string TlsCipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

  bool SendRaw(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      long w = ssl_ ? SSL_write(ssl_, b.data() + off, static_cast<int>(b.size() - off))
                    : send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  bool Send(int32_t id, int32_t len, const Bytes& body = {}) {
    Bytes b = Header(id, len);
    b.insert(b.end(), body.begin(), body.end());
    return SendRaw(b);
  }
  // One read call (up to n bytes); 0 at the end of the connection, negative on error.
  long RecvSome(uint8_t* p, size_t n) {
    return ssl_ ? SSL_read(ssl_, p, static_cast<int>(n)) : recv(fd_, p, n, 0);
  }
  bool RecvExact(uint8_t* p, size_t n) {
    while (n > 0) {
      long r = RecvSome(p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Reads one reply. Ids 0, -3, -4 and unknown ids with a plain length carry a body; -1 with a negative
  // length, -13 and end-of-list do not. The fragment bit is removed from the body size.
  Reply Read(bool body_for_any_id = false) {
    Reply r;
    uint8_t h[8];
    if (!RecvExact(h, 8)) return r;
    std::memcpy(&r.id, h, 4);
    std::memcpy(&r.len, h + 4, 4);
    bool has_body = r.len != 0x7FFFFFFF && r.len > 0 && r.id != -13 &&
                    (body_for_any_id || r.id == 0 || r.id == -3 || r.id == -4 || r.id == -1 || r.id == -5 || r.id == -15);
    if (has_body) {
      r.body.resize(static_cast<size_t>(r.len & ~0x40000000));
      if (!RecvExact(r.body.data(), r.body.size())) return r;
    }
    r.ok = true;
    return r;
  }
  // True when the peer has closed the connection (reads the end of stream; data counts as not closed).
  bool PeerClosed() {
    uint8_t b;
    long r = RecvSome(&b, 1);
    return r <= 0;
  }

  // The whole login exchange; returns the final reply.
  Reply Login(const std::string& user, const std::string& password, const std::string& otp = "",
              int32_t* scheme_seen = nullptr) {
    if (!Send(17, -13)) return {};
    Reply challenge = Read();
    if (!challenge.ok) return challenge;
    if (scheme_seen) *scheme_seen = challenge.id;
    Block r = PasswordResponse(challenge.id, password, challenge.body, otp);
    Bytes answer(r.begin(), r.end());
    Block u = Pad16(user);
    answer.insert(answer.end(), u.begin(), u.end());
    if (!SendRaw(answer)) return {};
    return Read();
  }
  Reply TokenLogin(const std::string& token) {
    if (!Send(17, -13)) return {};
    Reply challenge = Read();
    if (!challenge.ok) return challenge;
    Block r = TokenResponse(token, challenge.body);
    Bytes answer(r.begin(), r.end());
    answer.insert(answer.end(), token.begin(), token.begin() + 16);
    if (!SendRaw(answer)) return {};
    return Read();
  }

  void Close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  bool WaitAlive() {
    // Ask for the information text; a refused certificate ends the connection instead.
    Bytes h = Header(1, -2371);
    if (SSL_write(ssl_, h.data(), static_cast<int>(h.size())) <= 0) return false;
    uint8_t r[8];
    return RecvExact(r, 8);
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A client of `emu` that said hello with `type` and, for bit 0 of it, started TLS with `tls`; null on any
// failure.
inline std::unique_ptr<Client> Open(hsmemu::EmulatorProcess& emu, uint16_t type = 0, const TlsOptions& tls = {}) {
  auto c = std::make_unique<Client>();
  if (!c->Connect(emu.host(), emu.port()) || !c->Hello(type)) return nullptr;
  if ((type & 1) != 0 && !c->StartTls(tls)) return nullptr;
  return c;
}

// The same, logged in as `user` unless that is empty.
inline std::unique_ptr<Client> LoggedIn(hsmemu::EmulatorProcess& emu, const std::string& user, const std::string& pw,
                                        uint16_t type = 0) {
  auto c = Open(emu, type);
  if (c && !user.empty() && c->Login(user, pw).id != -13) return nullptr;
  return c;
}

// Sends one request (the length word is the body size unless one is given) and reads its reply; a send
// that fails gives a reply that is not ok.
inline Reply Ask(Client& c, int32_t op, const Bytes& body, std::optional<int32_t> len_word = {}) {
  if (!c.Send(op, len_word.value_or(static_cast<int32_t>(body.size())), body)) return {};
  return c.Read();
}

// `s` in a zero-filled field of `width` bytes (cut when longer).
inline Bytes Field(const std::string& s, size_t width) {
  Bytes b(width, 0);
  std::memcpy(b.data(), s.data(), std::min(width, s.size()));
  return b;
}


// A fresh emulator holding one user, alice (password "pw", every permission), logged in on `c_`.
class AliceWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = std::make_unique<hsmemu::EmulatorProcess>(
        hsmemu::EmulatorProcess::Start({.users = {{"alice", "pw", 0xFFFFFFFF}}}));
    c_ = LoggedIn(*emu_, "alice", "pw");
    ASSERT_NE(c_, nullptr);
  }
  std::unique_ptr<hsmemu::EmulatorProcess> emu_;
  std::unique_ptr<Client> c_;
};

}  // namespace wiretest
