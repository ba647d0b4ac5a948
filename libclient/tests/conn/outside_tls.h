// An outside TLS peer for the connection tests: OpenSSL's s_server behind a small shim that speaks
// the HSM's hello (reads the 8 bytes, answers 4) and then relays the bytes both ways.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace conn_test {

// Builds the far side of a TLS connection from a separate TLS implementation. RsaPki makes
// throwaway certificates, SServer runs openssl as a child process, and HelloShim stands in front
// of it, because s_server knows nothing of the hello. The server comes first: its constructor
// returns once the port is known, and that port is the shim's target. The client then connects to
// the shim's port; its first 8 bytes go to the hello record and the bytes after them reach the
// server unchanged. Background threads drain the server's output and carry the connections, and
// the destructors join them.
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// RSA keys (AES128-SHA needs RSA key transport): a CA with server and client certificates, and an
// unrelated CA.
struct RsaPki {
  qelvo_test::TempDir dir;
  std::string Path(const char *name) const { return dir.path() + "/" + name; }

  RsaPki() {
    const std::string d = dir.path();
    std::ofstream(d + "/server.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n";
    std::ofstream(d + "/client.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
    // Each stream is a temporary, so its file is flushed and closed at the end of the statement,
    // before the shell reads it.
    std::ofstream(d + "/make.sh")
        << "set -e\n"
           "for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 "
           "-subj \"/CN=Test $ca\" -addext basicConstraints=critical,CA:TRUE "
           "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; done\n"
           "for leaf in server client; do openssl req -newkey rsa:2048 -nodes -keyout $leaf.key -out $leaf.csr "
           "-subj \"/CN=$leaf\" 2>/dev/null; openssl x509 -req -in $leaf.csr -CA ca.pem -CAkey ca.key "
           "-CAcreateserial -days 2 -extfile $leaf.ext -out $leaf.pem 2>/dev/null; done\n";
    // "set -e" in the script turns a failed openssl command into a non-zero status here. The path
    // stands in single quotes, so it must not contain one itself.
    if (std::system(("cd '" + d + "' && sh make.sh").c_str()) != 0) {
      throw std::runtime_error("cannot make the test certificates");
    }
  }
};

// openssl s_server on a free loopback port; stopped (by its process id) with the object.
class SServer {
 public:
  explicit SServer(const std::vector<std::string> &args) {
    int out[2], in[2];
    // The close-on-exec flag does not pass to the copies made by dup2, so the child keeps
    // descriptors 0, 1 and 2 and loses the original pipe ends.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<const char *> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
      for (const std::string &a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execvp("openssl", const_cast<char *const *>(argv.data()));
      // Reached only if execvp fails. The exit closes the child's pipe ends, so the parent reads
      // end of file and throws.
      _exit(127);
    }
    // The parent must drop its copy of the write end, or read would never report end of file when
    // the child exits.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];  // kept open: s_server ends when its input ends
    out_ = out[0];
    std::string text;
    char buf[256];
    while (port_ == 0) {
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) throw std::runtime_error("s_server did not start: " + text);
      text.append(buf, static_cast<size_t>(n));
      size_t at = text.find("ACCEPT 127.0.0.1:");
      // The line can arrive in parts. Waiting for its newline keeps a port such as 43211 from
      // being read as 43; the prefix searched for is 17 characters long.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + 17));
      }
    }
    // Keeps emptying the pipe after start-up; once full, it would block s_server in a write. The
    // loop ends when the child is gone.
    drain_ = std::thread([this] {
      char sink[4096];
      while (read(out_, sink, sizeof(sink)) > 0) {
      }
    });
  }
  // The child is stopped first, which ends the drain thread's read. out_ is closed only after the
  // join, because that thread still uses it.
  ~SServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(stdin_);
    drain_.join();
    close(out_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, out_ = -1;
  int port_ = 0;
  std::thread drain_;
};

// Accepts HSM connections, reads the 8-byte hello (kept for the test), answers 4 bytes one byte per
// write, and relays everything else to the target port.
class HelloShim {
 public:
  explicit HelloShim(int target_port) : target_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so bind picks a free one and getsockname reports it.
    socklen_t len = sizeof(a);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      throw std::runtime_error("shim listener");
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // Shutting down the listener makes accept4 fail, and joining that thread first means no relay
  // can be added later. Shutting down the clients then wakes the relays. They are joined outside
  // the lock because Serve takes the mutex on its way out; joining under it would deadlock.
  ~HelloShim() {
    shutdown(listener_, SHUT_RDWR);
    accept_.join();
    close(listener_);
    std::vector<std::thread> relays;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
      relays.swap(relays_);
    }
    for (std::thread &t : relays) t.join();
  }
  int port() const { return port_; }
  // Returns a copy under the lock, since connection threads may still be appending. A connection
  // that closes before sending 8 bytes leaves no entry.
  std::vector<std::vector<uint8_t>> hellos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hellos_;
  }

 private:
  static bool ReadExact(int fd, uint8_t *p, size_t n) {
    while (n) {
      ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void AcceptLoop() {
    for (;;) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      // Listed before its thread starts, so the destructor can reach the connection and Serve
      // finds it to erase.
      open_.push_back(c);
      relays_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int client) {
    uint8_t hello[8];
    if (ReadExact(client, hello, sizeof(hello))) {
      {
        // Held only for the append; the relay below can last as long as the connection.
        std::lock_guard<std::mutex> lock(mutex_);
        hellos_.emplace_back(hello, hello + 8);
      }
      // Without this the system could merge the single-byte writes that follow into one segment.
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      const uint8_t answer[4] = {0x4F, 0x4C, 0x45, 0x48};
      for (uint8_t b : answer) send(client, &b, 1, MSG_NOSIGNAL);
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) Relay(client, server);
      close(server);
    }
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been closed and given to something else.
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(open_, client);
    close(client);
  }

  // Copies in both directions until either side closes or fails; the end of one direction ends
  // both.
  static void Relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (poll(fds, 2, -1) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors go on to recv too, whose result then ends the loop; skipping them
        // would make poll return at once forever.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0 || send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accept_;
  // Guards relays_, open_ and hellos_, which the accept thread, the connection threads and the
  // test's thread share.
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::vector<int> open_;
  std::vector<std::vector<uint8_t>> hellos_;
};

}  // namespace conn_test
