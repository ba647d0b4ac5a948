// Shared pieces of the payment tests: an emulator session with DES keys of known bytes, the last payment
// request as the emulator received it, canned answers, and the outside peers: pay_peer.py (Python's
// `cryptography`, written from the published algorithms; one process for the whole program) and
// OpenSSL's command line.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto_test_support.h"

namespace pay_test {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::Key;

// Upper-case hex, as the peer writes it.
inline std::string ToHex(const uint8_t *p, size_t n) { return qelvo_test::Hex(p, n, true); }
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

inline std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// pay_peer.py, started once for the whole test program (starting Python is the slow part) and fed one
// command a line; it answers one line each.
class PeerProcess {
 public:
  static PeerProcess &Get() {
    static PeerProcess peer;
    return peer;
  }
  // The answer lines of `commands` ("-" stands for an empty argument); the test fails when the peer fails.
  std::vector<std::string> Run(const std::vector<std::string> &commands) {
    std::vector<std::string> lines;
    if (!to_ || !from_) {
      ADD_FAILURE() << "pay_peer.py is not running";
      return std::vector<std::string>(commands.size());
    }
    for (const std::string &c : commands) fprintf(to_, "%s\n", c.c_str());
    fflush(to_);
    char buf[8192];
    for (size_t i = 0; i < commands.size(); ++i) {
      std::string line = fgets(buf, sizeof buf, from_) ? buf : "";
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      EXPECT_EQ(line.rfind("error", 0), std::string::npos) << commands[i] << ": " << line;
      lines.push_back(line);
    }
    return lines;
  }

 private:
  PeerProcess() {
    const char *src = std::getenv("QELVO_SOURCE_DIR");
    const std::string root =
        src ? src : std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/libclient/"));
    const std::string script = root + "/libclient/tests/payments/pay_peer.py";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("python3", "python3", "-W", "ignore", script.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~PeerProcess() {
    if (to_) fclose(to_);  // end of input: the peer ends
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

inline std::vector<std::string> Peers(const std::vector<std::string> &commands) {
  return PeerProcess::Get().Run(commands);
}
inline std::string Peer(const std::string &command) { return Peers({command})[0]; }

// The last payment request the emulator received.
struct Sent {
  int opcode = 0;
  uint32_t length_word = 0;
  int count = 0;
  Bytes body;
};

class PaySession : public crypto_test::HsmSession {
 protected:
  // A DES-family key (8, 16 or 24 bytes) of known bytes.
  void PutDes(const std::string &name, const std::string &hex, uint32_t attributes = 0) {
    const Bytes bytes = FromHex(hex);
    PutKey(name, bytes.size() == 8 ? 1 : bytes.size() == 16 ? 2 : 3, bytes, attributes);
  }
  Sent Last() {
    const std::string text = emu_->Command("pay-last");
    Sent s;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find(' ', pos);
      if (end == std::string::npos) end = text.size();
      const std::string token = text.substr(pos, end - pos);
      const size_t eq = token.find('=');
      const std::string key = token.substr(0, eq), value = token.substr(eq + 1);
      if (key == "opcode") s.opcode = std::stoi(value);
      if (key == "length") s.length_word = static_cast<uint32_t>(std::stoll(value));
      if (key == "count") s.count = std::stoi(value);
      if (key == "hex") s.body = FromHex(value);
      pos = end + 1;
    }
    return s;
  }
  int SentCount() { return Last().count; }
  // A second session of alice over TLS (closed at the end of the test).
  HSESSIONCTX TlsSession() {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof auth.host, "%s", emu_->host().c_str());
    auth.port = emu_->port();
    memcpy(auth.user, "alice", 5);
    memcpy(auth.password, "secret", 6);
    EXPECT_EQ(DOpenSession(&tls_, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, ENCRYPTED_CONN | CACHE_BYPASS), 0);
    return tls_;
  }
  void TearDown() override {
    if (tls_) DCloseSession(&tls_, CLOSE_PHYSICALLY);
    crypto_test::HsmSession::TearDown();
  }
  HSESSIONCTX tls_ = nullptr;
  // The next `uses` requests of `opcode` are answered {0, n} with these bytes.
  void Canned(int opcode, const std::string &hex, int uses = 1) {
    emu_->Command("pay-canned opcode=" + std::to_string(opcode) + " hex=" + hex + " uses=" + std::to_string(uses));
  }
};

// Bytes of a body field as text (up to the first NUL).
inline std::string FieldText(const Bytes &body, size_t offset, size_t width) {
  std::string s(body.begin() + static_cast<long>(offset), body.begin() + static_cast<long>(offset + width));
  return s.substr(0, s.find('\0'));
}

}  // namespace pay_test
