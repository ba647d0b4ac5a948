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
  // Another server script that takes the same options (--address, --log, --cert, --key) and prints its
  // ports on its first line (ra_stand_in.py), with its own further arguments.
  std::string script;
  std::vector<std::string> extra_args;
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
  // Every port of the first line (a server may listen on several), in order.
  const std::vector<int> &ports() const { return ports_; }
  std::string Origin(const std::string &host = "localhost") const;  // "https://host:port" (or http)
  std::string Origin(size_t index, const std::string &host) const;    // the same for ports()[index]
  // The requests received so far, one "METHOD PATH" (or "CONNECT host:port") each, in order of arrival.
  std::vector<std::string> Requests() const;
  // Waits until at least `count` requests arrived; false when the limit passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  WebServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::vector<int> ports_;
  bool tls_ = false;
  std::string log_dir_;
};

}  // namespace qelvo_test
