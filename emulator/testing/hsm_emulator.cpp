/*
 * Runs the emulator binary as a child process and drives it from a test over a line-based TCP
 * control connection. Start turns the options into flags, forks, and reads the child's first
 * output line for the ports. The later commands are thin wrappers that build one text line and
 * pass it through Roundtrip, which opens the connection on first use and serializes callers with
 * mutex_. Stop ends the child and reports an abnormal exit; the destructor and move assignment run
 * it too, so a live child has one owner at a time.
 */
#include "hsm_emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/hex.h"
#include "core/percent.h"

#ifdef HSM_EMULATOR_WITH_GTEST
#include <gtest/gtest.h>
#endif

namespace hsmemu {

namespace {

std::string BinaryPath() {
  // An environment variable that is set but empty counts as unset, so the path falls back to
  // HSM_EMULATOR_PATH.
  if (const char* env = std::getenv("HSM_EMULATOR_BINARY"); env != nullptr && *env != '\0') return env;
  return HSM_EMULATOR_PATH;
}

// Reports without throwing, because Stop calls it and Stop also runs from the destructor and from
// the noexcept move assignment. In a GoogleTest build the message also fails the current test,
// without ending it.
void Report(const std::string& message) {
  std::fprintf(stderr, "hsm_emulator_fixture: %s\n", message.c_str());
#ifdef HSM_EMULATOR_WITH_GTEST
  ADD_FAILURE() << message;
#endif
}

// Deadlines use the steady clock, so a change of the wall clock neither shortens nor extends a
// wait.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Both flags give "blocked,must-change"; neither gives an empty string, which Start still appends
// after the last colon.
std::string FlagList(const EmulatorUser& u) {
  std::string f;
  if (u.blocked) f += "blocked";
  if (u.must_change) f += std::string(f.empty() ? "" : ",") + "must-change";
  return f;
}

// Fixed width: 255 becomes 0x000000FF. The ten characters and the terminator fit the buffer for
// every 32-bit value.
std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

std::string ToHex(std::string_view bytes) {
  return hex::Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Commands are single lines with space-separated arguments, so free text goes through here first:
// a raw space or newline would split the command.
std::string EmulatorProcess::Encode(std::string_view raw) { return percent::Encode(raw); }

std::string EmulatorProcess::Decode(std::string_view s) {
  std::string out;
  if (!percent::Decode(s, &out)) throw EmulatorError("bad percent escape from the emulator");
  return out;
}

EmulatorProcess EmulatorProcess::Start(const EmulatorOptions& o) {
  std::vector<std::string> args = {BinaryPath(), "--address", o.address, "--port", std::to_string(o.port),
                                   "--scheme", o.scheme};
  // An empty value drops the flag together with its value. Lists such as users call this once per
  // entry, so their flag repeats.
  auto add = [&args](const std::string& name, const std::string& value) {
    if (!value.empty()) {
      args.push_back("--" + name);
      args.push_back(value);
    }
  };
  add("version", o.version);
  add("name", o.name);
  add("tls-max", o.tls_max);
  add("tls-cert", o.tls_cert);
  add("tls-key", o.tls_key);
  add("tls-key-type", o.tls_key_type);
  add("client-ca", o.client_ca);
  add("login-answer", o.login_answer);
  if (o.max_login_failures != 0) add("max-login-failures", std::to_string(o.max_login_failures));
  // A blocked user with mask 255 is passed as name:password:0x000000FF:blocked, with name and
  // password encoded.
  for (auto& u : o.users) {
    add("user", Encode(u.name) + ":" + Encode(u.password) + ":" + Hex32(u.mask) + ":" + FlagList(u));
  }
  for (auto& t : o.tokens) {
    // The token is raw bytes, not hex text; 32 bytes become 64 hex digits on the command line.
    if (t.token.size() != 32) throw EmulatorError("an access token has 32 bytes");
    add("token", ToHex(t.token) + ":" + Hex32(t.mask) + ":" + Encode(t.user) + (t.expired ? ":expired" : ""));
  }
  if (o.verbose) args.push_back("--verbose");
  // These bypass the add helper because here an empty value means a bare flag, which add would
  // drop.
  for (auto& [name, value] : o.extra) {
    if (value.empty()) {
      args.push_back("--" + name);
    } else {
      args.push_back("--" + name);
      args.push_back(value);
    }
  }

  // Built before the fork, since allocating memory in the child is not async-signal-safe. The
  // pointers refer into args, which must not change from here until exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the executed program; the copy that dup2 puts on
  // standard output does not inherit the flag and survives.
  if (pipe2(out, O_CLOEXEC) != 0) throw EmulatorError("pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    throw EmulatorError("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The emulator dies with the thread that started it.
    dup2(out[1], STDOUT_FILENO);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died between fork and prctl: the death signal is armed too late for
    // that, and the child would live on unowned.
    if (getppid() != parent) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write end, or the read below would never see end of file when the
  // child exits early.
  close(out[1]);

  // Takes ownership before the wait, so an exception thrown below runs the destructor, which stops
  // and reaps the child.
  EmulatorProcess emu;
  emu.pid_ = pid;
  emu.stdout_fd_ = out[0];
  emu.host_ = o.address;

  // Wait for the first line: "port=NNNN control=MMMM ...".
  std::string line;
  int64_t deadline = NowMs() + o.start_timeout_ms;
  while (line.find('\n') == std::string::npos) {
    // The remaining time is recomputed on each pass, so a first line that arrives in fragments
    // cannot stretch the total wait.
    int64_t left = deadline - NowMs();
    pollfd p{emu.stdout_fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      throw EmulatorError("hsm-emulator did not start in time");
    }
    char buf[512];
    ssize_t r = read(emu.stdout_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // End of file before a full line means the child closed its output, normally by exiting. It is
    // reaped here and pid_ cleared, so that the destructor does not wait for the same pid again.
    if (r <= 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      emu.pid_ = -1;
      throw EmulatorError("hsm-emulator exited at start (see its message above), status " + std::to_string(status));
    }
    line.append(buf, static_cast<size_t>(r));
  }
  line.resize(line.find('\n'));
  std::istringstream fields(line);
  std::string field;
  while (fields >> field) {
    auto eq = field.find('=');
    // "port=4000 control=4001" yields two banner entries; words without "=" are skipped.
    if (eq != std::string::npos) emu.banner_[field.substr(0, eq)] = field.substr(eq + 1);
  }
  // A missing key and a non-numeric or out-of-range value both throw standard exceptions, which
  // become one EmulatorError quoting the line.
  try {
    emu.port_ = std::stoi(emu.banner_.at("port"));
    emu.control_port_ = std::stoi(emu.banner_.at("control"));
  } catch (const std::exception&) {
    throw EmulatorError("unexpected first line from hsm-emulator: " + line);
  }
  return emu;
}

EmulatorProcess::EmulatorProcess(EmulatorProcess&& other) noexcept { *this = std::move(other); }

EmulatorProcess& EmulatorProcess::operator=(EmulatorProcess&& other) noexcept {
  if (this != &other) {
    // The process already held is stopped first; overwriting pid_ would leave it running with no
    // owner.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    control_fd_ = std::exchange(other.control_fd_, -1);
    host_ = std::move(other.host_);
    port_ = other.port_;
    control_port_ = other.control_port_;
    banner_ = std::move(other.banner_);
    pending_ = std::move(other.pending_);
    mutex_ = std::move(other.mutex_);
    // The source gets a fresh mutex because Roundtrip dereferences mutex_ before it checks pid_. A
    // command on a moved-from object thus throws "not running" instead of using a null pointer.
    other.mutex_ = std::make_unique<std::mutex>();
  }
  return *this;
}

EmulatorProcess::~EmulatorProcess() { Stop(); }

// Takes no lock: Roundtrip calls this while holding mutex_, which is not recursive.
void EmulatorProcess::CloseControl() {
  if (control_fd_ >= 0) close(control_fd_);
  control_fd_ = -1;
  // Bytes left from the old connection would otherwise be taken for the answer to the first
  // command on the next one.
  pending_.clear();
}

// Returns the exit code, or 128 plus the signal number: a child killed by SIGKILL (9) gives 137.
// With no child it returns 0, so a second call does nothing.
int EmulatorProcess::Stop() {
  CloseControl();
  if (pid_ <= 0) return 0;
  pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  // Polled before any signal is sent, to tell a child that ended by itself from one that ends on
  // request. The former is reported even if its status is 0.
  bool died_early = waitpid(pid, &status, WNOHANG) == pid;
  bool killed = false;
  if (!died_early) {
    kill(pid, SIGTERM);
    // Generous: under the sanitizers the exit ends in a leak check of the whole process, which takes several
    // seconds on a busy two-core machine after a test with hundreds of sessions.
    int64_t deadline = NowMs() + 30000;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && NowMs() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (r == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      killed = true;
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (died_early) {
    Report("hsm-emulator (pid " + std::to_string(pid) + ") died before it was stopped, status " + std::to_string(code));
  } else if (killed) {
    Report("hsm-emulator (pid " + std::to_string(pid) + ") did not stop on SIGTERM and was killed");
  } else if (code != 0) {
    Report("hsm-emulator (pid " + std::to_string(pid) + ") exited with " + std::to_string(code));
  }
  return code;
}

// Sends one line and waits for one line. The mutex is held throughout, so answers cannot be mixed
// up between threads, but a slow command blocks the others. A refusal by the emulator comes back
// as *ok = false; transport failures throw and close the connection, and the next command
// reconnects.
std::string EmulatorProcess::Roundtrip(const std::string& line, bool* ok) {
  std::lock_guard<std::mutex> lock(*mutex_);
  if (pid_ <= 0) throw EmulatorError("hsm-emulator is not running");
  if (control_fd_ < 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port_));
    // Parses a numeric IPv4 address; host names are not resolved.
    inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      throw EmulatorError("cannot reach the emulator's control port");
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    control_fd_ = fd;
  }
  std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would by default kill the test process.
    ssize_t w = send(control_fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      CloseControl();
      throw EmulatorError("control channel send failed");
    }
    off += static_cast<size_t>(w);
  }
  int64_t deadline = NowMs() + 120000;
  size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    pollfd p{control_fd_, POLLIN, 0};
    int64_t left = deadline - NowMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      // The connection cannot be kept after a timeout: the late answer would be read as the reply
      // to the next command.
      CloseControl();
      throw EmulatorError("no answer on the control channel to: " + line);
    }
    char buf[4096];
    ssize_t r = recv(control_fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      CloseControl();
      throw EmulatorError("control channel closed");
    }
    pending_.append(buf, static_cast<size_t>(r));
  }
  std::string answer = pending_.substr(0, nl);
  // Only the answer and its newline are removed; anything received after them stays buffered.
  pending_.erase(0, nl + 1);
  // "OK 42" returns "42" and a bare "OK" returns an empty string. The space in the prefix test
  // keeps a word that merely starts with OK from counting as success.
  if (answer == "OK" || answer.rfind("OK ", 0) == 0) {
    *ok = true;
    return answer.size() > 3 ? answer.substr(3) : "";
  }
  *ok = false;
  // A line with neither prefix is treated as a refusal and returned whole, so its text reaches the
  // error message.
  return answer.rfind("ERR ", 0) == 0 ? answer.substr(4) : answer;
}

std::string EmulatorProcess::Command(const std::string& line) {
  bool ok = false;
  std::string text = Roundtrip(line, &ok);
  if (!ok) throw EmulatorError("emulator refused '" + line + "': " + text);
  return text;
}

int64_t EmulatorProcess::Counter(const std::string& name) { return std::stoll(Command("counter " + Encode(name))); }

std::map<std::string, int64_t> EmulatorProcess::Counters() {
  std::map<std::string, int64_t> out;
  std::istringstream in(Command("counters"));
  std::string field;
  while (in >> field) {
    auto eq = field.find('=');
    if (eq != std::string::npos) out[field.substr(0, eq)] = std::stoll(field.substr(eq + 1));
  }
  return out;
}

void EmulatorProcess::ResetCounters() { Command("reset-counters"); }

// The emulator does the waiting and answers once, so timeout_ms has to stay below Roundtrip's
// 120-second limit. Other threads' commands queue behind it meanwhile. It uses Roundtrip directly
// so that the error can name the condition that was not met.
int64_t EmulatorProcess::WaitCounter(const std::string& name, int64_t value, const std::string& op, int timeout_ms) {
  bool ok = false;
  std::string text = Roundtrip("wait-counter " + Encode(name) + " " + std::to_string(value) + " op=" + op +
                                   " timeout=" + std::to_string(timeout_ms),
                               &ok);
  if (!ok) throw EmulatorError("counter " + name + " did not become " + op + " " + std::to_string(value) + ": " + text);
  return std::stoll(text);
}

// Zero or negative uses and after, and an absent opcode, are left out of the command.
// RefuseNext(5107, 40002) ends up sending a line that ends in "5107 uses=1 opcode=40002".
void EmulatorProcess::SetFault(const std::string& name, int64_t value, int uses, std::optional<int32_t> opcode,
                               int after) {
  std::string line = "fault " + Encode(name) + " " + std::to_string(value);
  if (uses > 0) line += " uses=" + std::to_string(uses);
  if (opcode) line += " opcode=" + std::to_string(*opcode);
  if (after > 0) line += " after=" + std::to_string(after);
  Command(line);
}

void EmulatorProcess::ClearFault(const std::string& name) { Command("fault-clear " + Encode(name)); }
void EmulatorProcess::ClearFaults() { Command("fault-clear"); }

void EmulatorProcess::RefuseNext(int32_t code, std::optional<int32_t> opcode) { SetFault("refusal", code, 1, opcode); }
void EmulatorProcess::RefuseAfter(int32_t code, int32_t opcode, int after) {
  SetFault("refusal", code, 1, opcode, after);
}

void EmulatorProcess::AddUser(const EmulatorUser& u) {
  Command("user-add " + Encode(u.name) + " " + Encode(u.password) + " mask=" + Hex32(u.mask) +
          " blocked=" + (u.blocked ? "1" : "0") + " must-change=" + (u.must_change ? "1" : "0"));
}

// Sends password, mask and both flags every time, so the caller must fill in the whole struct, not
// just the field to change.
void EmulatorProcess::UpdateUser(const EmulatorUser& u) {
  Command("user-set " + Encode(u.name) + " password=" + Encode(u.password) + " mask=" + Hex32(u.mask) +
          " blocked=" + (u.blocked ? "1" : "0") + " must-change=" + (u.must_change ? "1" : "0"));
}

void EmulatorProcess::RemoveUser(const std::string& name) { Command("user-del " + Encode(name)); }

// Any accepted answer other than "match" gives false; a refused command throws from Command
// instead.
bool EmulatorProcess::PasswordIs(const std::string& name, const std::string& password) {
  return Command("user-check " + Encode(name) + " " + Encode(password)) == "match";
}

EmulatorUserState EmulatorProcess::GetUser(const std::string& name) {
  EmulatorUserState s;
  std::istringstream in(Command("user-get " + Encode(name)));
  std::string field;
  // Unknown keys are ignored, and a key absent from the answer leaves its field as the struct
  // initialized it.
  while (in >> field) {
    auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    std::string k = field.substr(0, eq), v = field.substr(eq + 1);
    if (k == "certificate") s.certificate = v == "1";
    if (k == "pa-state") s.partition_state = static_cast<uint32_t>(std::stoul(v));
    // Base 0 follows the prefix, so 0x000000FF and 255 both parse to 255; the other numbers are
    // read as decimal.
    if (k == "mask") s.mask = static_cast<uint32_t>(std::stoul(v, nullptr, 0));
    if (k == "blocked") s.blocked = v == "1";
    if (k == "must-change") s.must_change = v == "1";
    if (k == "failures") s.failures = static_cast<uint32_t>(std::stoul(v));
    if (k == "otps") s.otps = std::stoi(v);
  }
  return s;
}

void EmulatorProcess::AddOtp(const std::string& user, const std::string& otp) {
  Command("otp-add " + Encode(user) + " " + Encode(otp));
}

void EmulatorProcess::AddToken(const EmulatorToken& t) {
  if (t.token.size() != 32) throw EmulatorError("an access token has 32 bytes");
  Command("token-add " + ToHex(t.token) + " mask=" + Hex32(t.mask) + " user=" + Encode(t.user) +
          " expired=" + (t.expired ? "1" : "0"));
}

void EmulatorProcess::SetTokenExpired(const std::string& token, bool expired) {
  Command("token-set " + ToHex(token) + " expired=" + (expired ? "1" : "0"));
}

// An answer ends at its first newline, so the multi-line PEM text has to arrive escaped and is
// decoded here.
std::string EmulatorProcess::ServerCertificatePem() { return Decode(Command("tls-cert")); }

void EmulatorProcess::PushLog(const std::string& text) { Command("log-push " + Encode(text)); }

}  // namespace hsmemu
