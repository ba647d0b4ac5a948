/*
 * Runs a Python server script as a child process for the length of a test. Start passes the
 * options as arguments, reads the listening ports from the child's standard output and returns an
 * object that owns the process and its temporary folder. The request log in that folder is the
 * channel back: Requests reads it afresh at each call, and WaitForRequests polls it. Destroying
 * the object kills the child first and then removes the folder.
 */
#include "https_test_server.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace qelvo_test {

WebServer WebServer::Start(const WebServerOptions &options) {
  WebServer server;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qelvo-web-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  // Stored at once, as `pid_` is below, so that the destructor cleans up when a later step throws.
  server.log_dir_ = tmpl;
  server.tls_ = !options.cert_file.empty();

  std::vector<std::string> args = {"/usr/bin/python3",
                                   options.script.empty() ? std::string(HTTPS_TEST_SERVER_SCRIPT) : options.script,
                                   "--address", options.address, "--log", tmpl + "/requests.log"};
  if (options.proxy) args.push_back("--proxy");
  if (server.tls_) args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  if (!options.root.empty()) args.insert(args.end(), {"--root", options.root});
  if (!options.tsa_config.empty()) args.insert(args.end(), {"--tsa-config", options.tsa_config});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    // The pipe is close-on-exec, but the copy made by dup2 is not, so the script keeps standard
    // output and inherits neither original end.
    dup2(out[1], 1);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and read() would not report end of file
  // when the child dies early.
  close(out[1]);
  server.pid_ = pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // A line "40001 40002" gives ports_ {40001, 40002}: strtol skips the blank and `end` marks where
  // the next number starts. Parsing stops at the first text that is no port from 1 to 65535.
  for (const char *p = line.c_str(); *p != '\0' && *p != '\n';) {
    char *end = nullptr;
    const long port = std::strtol(p, &end, 10);
    if (end == p || port <= 0 || port > 65535) break;
    server.ports_.push_back(static_cast<int>(port));
    p = end;
  }
  server.port_ = server.ports_.empty() ? 0 : server.ports_.front();
  if (server.port_ <= 0) throw std::runtime_error("the test web server did not start");
  return server;
}

// The source gives up the process and the folder; otherwise its destructor would kill the server
// and delete the log that the new object uses.
WebServer::WebServer(WebServer &&other) noexcept
    : pid_(other.pid_), port_(other.port_), ports_(std::move(other.ports_)), tls_(other.tls_), log_dir_(std::move(other.log_dir_)) {
  other.pid_ = -1;
  other.log_dir_.clear();
}

WebServer::~WebServer() {
  // The test matters: kill() with -1, the value of a moved-from object or a failed fork, would
  // signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!log_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(log_dir_, ec);
  }
}

std::string WebServer::Origin(const std::string &host) const {
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string WebServer::Origin(size_t index, const std::string &host) const {
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(ports_.at(index));
}

std::vector<std::string> WebServer::Requests() const {
  std::ifstream in(log_dir_ + "/requests.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  // Only whole lines: the server may be writing the next one.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The log is counted before the clock is read, so requests already there succeed even with a limit
// of zero.
bool WebServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qelvo_test
