// A throw-away PKI for TLS tests: a CA, a server certificate and a client certificate signed by it, and an
// unrelated CA, as PEM texts and files in a temporary folder (removed with the object). EC P-256 keys.
#pragma once

#include <string>

namespace hsmemu {

struct TestPki {
  std::string dir;
  std::string ca_cert_pem, ca_cert_file;
  std::string server_cert_pem, server_key_pem, server_cert_file, server_key_file;  // CN 127.0.0.1
  std::string client_cert_pem, client_key_pem, client_cert_file, client_key_file;  // CN "client"
  std::string misnamed_cert_pem, misnamed_key_pem, misnamed_cert_file, misnamed_key_file;  // the CA's, for "evil.example"
  std::string other_ca_cert_pem, other_ca_cert_file;  // signed nothing here
  std::string other_client_cert_pem, other_client_key_pem;  // signed by the other CA

  // Throws std::runtime_error on failure.
  static TestPki Create();
  TestPki() = default;
  TestPki(TestPki&& other) noexcept;
  TestPki& operator=(TestPki&& other) noexcept;
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  ~TestPki();
};

}  // namespace hsmemu
