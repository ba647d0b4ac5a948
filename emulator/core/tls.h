// The TLS server side: contexts for plain TLS sessions and for certificate logins, and the server
// certificate (loaded from files or made when first needed).
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace hsmemu {

class Emulator;

class TlsServer {
 public:
  explicit TlsServer(Emulator& emu);  // throws std::runtime_error with a readable message
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  SSL_CTX* context() { return plain_; }
  // The context of certificate logins: it requires a client certificate that chains to --client-ca or is
  // bound to a user.
  SSL_CTX* client_certificate_context() { return client_; }
  const std::string& certificate_pem() const { return cert_pem_; }

 private:
  SSL_CTX* plain_ = nullptr;
  SSL_CTX* client_ = nullptr;
  std::string cert_pem_;
};

// The last OpenSSL error as text (and the queue cleared).
std::string OpenSslError();

}  // namespace hsmemu
