// Test fixture: the web server of https_test_server.py (HTTPS with a given certificate, plain HTTP, or a
// CONNECT proxy) started on a free loopback port, and stopped, by its process id, with the object.
//
//   auto server = qelvo_test::WebServer::Start({.cert_file = pki.server_cert_file,
//                                               .key_file = pki.server_key_file, .root = dir});
//   ... request "https://localhost:" + std::to_string(server.port()) + "/file" ...
//   EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /file"}));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qelvo_test {

struct WebServerOptions {
  std::string cert_file, key_file;  // PEM; empty: plain HTTP
  std::string root;                 // folder of the files served (GET)
  bool proxy = false;               // a CONNECT proxy instead of a web server
  std::string tsa_config;           // an `openssl ts -reply` configuration: a timestamp service at /tsa
  std::string address = "127.0.0.1";
};

class WebServer {
 public:
  // Throws std::runtime_error when the server does not start within 20 seconds.
  static WebServer Start(const WebServerOptions &options);
  WebServer(WebServer &&other) noexcept;
  WebServer &operator=(WebServer &&) = delete;
  WebServer(const WebServer &) = delete;
  ~WebServer();

  int port() const { return port_; }
  std::string Origin(const std::string &host = "localhost") const;  // "https://host:port" (or http)
  // The requests received so far, one "METHOD PATH" (or "CONNECT host:port") each, in order of arrival.
  std::vector<std::string> Requests() const;
  // Waits until at least `count` requests arrived; false when the limit passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  WebServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string log_dir_;
};

}  // namespace qelvo_test
