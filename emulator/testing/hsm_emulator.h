// Test fixture for the HSM emulator: starts an hsm-emulator process with chosen options, talks to its
// control channel and stops it (also when a test fails or throws; the process dies with the test process).
//
//   auto emu = hsmemu::EmulatorProcess::Start({.scheme = "sha3", .users = {{"alice", "secret", 0xFFFFFFFF}}});
//   ... connect the client library to emu.host() / emu.port() ...
//   EXPECT_EQ(emu.Counter("logins"), 1);
//
// Every call that talks to the emulator throws hsmemu::EmulatorError when the emulator answers ERR or
// cannot be reached. The fixture does not link the client library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hsmemu {

struct EmulatorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EmulatorUser {
  std::string name;      // at most 16 characters
  std::string password;  // logins prove at most 16 bytes
  uint32_t mask = 0xFFFFFFFF;
  bool blocked = false;
  bool must_change = false;  // the next login answers 5178 and only a password change is served
};

struct EmulatorToken {
  std::string token;  // 32 bytes: the first 16 are the id sent as user name, the last 16 the CMAC key
  uint32_t mask = 0xFFFFFFFF;
  std::string user;
  bool expired = false;  // a login with it answers 5178
};

struct EmulatorOptions {
  std::string scheme = "md5";  // login challenge: "md5", "sha3" or "cmac"
  std::vector<EmulatorUser> users;
  std::vector<EmulatorToken> tokens;
  std::string address = "127.0.0.1";  // any 127.x.y.z
  int port = 0;                       // 0: a free port
  std::string version;                // firmware version of the information text (empty: the default)
  std::string name;                   // instance name (empty: the default)
  std::string tls_max;                // "1.2" caps TLS at 1.2; empty or "1.3" allows 1.3
  std::string tls_cert, tls_key;      // PEM files; empty: a certificate made by the emulator
  std::string tls_key_type;           // "rsa" or "ec" for a made certificate
  std::string client_ca;              // PEM file of the CA for certificate logins
  std::string login_answer;           // "sid" (default) or "zero"
  int max_login_failures = 0;         // 0: never block
  // Further options, e.g. of feature modules: {"slp-port", "0"}. A flag takes an empty value.
  std::vector<std::pair<std::string, std::string>> extra;
  bool verbose = false;  // the emulator's diagnostic lines on standard error
  int start_timeout_ms = 30000;
};

// A user as the emulator keeps it. The password itself is not kept: ask PasswordIs().
struct EmulatorUserState {
  uint32_t mask = 0;
  bool blocked = false;
  bool must_change = false;
  uint32_t failures = 0;
  int otps = 0;  // one-time passwords not used yet
  bool certificate = false;  // a certificate is bound for certificate logins
  uint32_t partition_state = 1;
};

class EmulatorProcess {
 public:
  // Starts an instance and waits until it listens. Throws EmulatorError when it cannot start.
  static EmulatorProcess Start(const EmulatorOptions& options = {});

  EmulatorProcess(EmulatorProcess&& other) noexcept;
  EmulatorProcess& operator=(EmulatorProcess&& other) noexcept;
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;
  ~EmulatorProcess();  // Stop()

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int control_port() const { return control_port_; }
  pid_t pid() const { return pid_; }
  // Every "key=value" field of the emulator's first output line (port, control and those of modules).
  const std::map<std::string, std::string>& banner() const { return banner_; }

  // ----- control channel
  // Sends one command line and returns the text after "OK" (empty when none). Arguments must be encoded
  // with Encode() where they may hold blanks, '=', '%' or other bytes.
  std::string Command(const std::string& line);
  static std::string Encode(std::string_view raw);
  static std::string Decode(std::string_view encoded);

  int64_t Counter(const std::string& name);
  std::map<std::string, int64_t> Counters();
  void ResetCounters();
  // Waits until the counter satisfies op ("ge", "eq" or "le") against value; returns its value. Throws on
  // timeout. Use it where the emulator sees an event after the client has moved on (a close, a drop).
  int64_t WaitCounter(const std::string& name, int64_t value, const std::string& op = "ge", int timeout_ms = 10000);

  // Fault switches (names in docs/emulator.md). uses < 0: until cleared.
  // after > 0: the fault lets that many matching requests pass before it fires.
  void SetFault(const std::string& name, int64_t value = 1, int uses = -1, std::optional<int32_t> opcode = {},
                int after = 0);
  void ClearFault(const std::string& name);
  void ClearFaults();
  // The next request (of that opcode, when given) is answered with the error code instead of being served.
  void RefuseNext(int32_t code, std::optional<int32_t> opcode = {});
  // The request of that opcode after the next `after` ones is refused (the middle of a stream).
  void RefuseAfter(int32_t code, int32_t opcode, int after);

  void AddUser(const EmulatorUser& user);
  void UpdateUser(const EmulatorUser& user);  // password, mask, blocked and must-change of an existing user
  void RemoveUser(const std::string& name);
  // True when `password` is the user's.
  bool PasswordIs(const std::string& name, const std::string& password);
  EmulatorUserState GetUser(const std::string& name);
  void AddOtp(const std::string& user, const std::string& otp);
  void AddToken(const EmulatorToken& token);
  void SetTokenExpired(const std::string& token, bool expired);

  std::string ServerCertificatePem();
  void PushLog(const std::string& text);

  // Stops the instance (SIGTERM, then SIGKILL after a grace time) and reaps it. Idempotent. Returns the
  // exit code (0 for a clean stop). An instance that died before Stop, or did not exit cleanly, is reported
  // as a test failure (and on standard error).
  int Stop();
  bool running() const { return pid_ > 0; }

 private:
  EmulatorProcess() = default;
  std::string Roundtrip(const std::string& line, bool* ok);
  void CloseControl();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int control_fd_ = -1;
  std::string host_;
  int port_ = 0;
  int control_port_ = 0;
  std::map<std::string, std::string> banner_;
  std::string pending_;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// Hex text of bytes (lower case), handy for tokens.
std::string ToHex(std::string_view bytes);

}  // namespace hsmemu
