// The control channel: one command per line, answered by one line "OK [text]" or "ERR text".
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/emulator.h"
#include "core/registry_internal.h"
#include "core/server.h"
#include "core/users.h"

namespace hsmemu {

namespace {

// The limit, 1,048,576 bytes, applies to text still waiting for its newline. Whole lines are taken
// out of the buffer before the check, so many short commands sent together do not count towards
// it.
constexpr size_t kMaxLine = 1 << 20;

// A run of blanks counts as one separator, and a carriage return is a blank, so lines ending in CR
// LF work too: "fault  delay 5\r" gives "fault", "delay" and "5".
std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    // Trailing blanks bring both indexes to the end of the line; without this test they would add
    // an empty token.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Turns one command line into one answer line without its newline. Standard exceptions from a
// handler become ERR answers, so a failing command does not end the connection.
std::string Execute(Emulator& emu, const std::string& line) {
  auto tokens = SplitBlanks(line);
  if (tokens.empty()) return "ERR empty command";
  std::string name = tokens[0];
  // With the name removed, Arg(0) in a handler is the first word after the command.
  tokens.erase(tokens.begin());
  auto& commands = ControlCommands();
  auto it = commands.find(name);
  if (it == commands.end()) return "ERR unknown command " + PercentEncode(name);
  ControlResult result;
  try {
    result = it->second.fn(emu, ControlArgs(std::move(tokens)));
  } catch (const ControlError& e) {
    // A ControlError is meant for the client and goes out as it is; the more general handler below
    // marks its text with "failed: ".
    result = ControlResult::Error(e.what());
  } catch (const std::exception& e) {
    result = ControlResult::Error(std::string("failed: ") + e.what());
  }
  std::string text = result.text;
  // A line break inside the text would read as the start of a second answer and put the client out
  // of step, so it becomes a blank.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (result.ok) return text.empty() ? "OK" : "OK " + text;
  return "ERR " + text;
}

// Returns false once the peer can no longer be written to. send may accept only part of the text,
// so the loop goes on from the offset reached.
bool SendLine(int fd, const std::string& text) {
  std::string out = text + "\n";
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error; otherwise SIGPIPE
    // would by default end the whole process.
    ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Answers commands strictly in the order received: the lines already buffered are run and answered
// one by one before more input is read. A command may arrive in several pieces, or several in one
// piece, since only the newline separates them. The descriptor is not closed here.
void ServeControlConnection(Emulator& emu, int fd) {
  std::string pending;
  char buf[4096];
  while (!emu.stopping()) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!SendLine(fd, Execute(emu, line))) return;
    }
    if (pending.size() > kMaxLine) {
      SendLine(fd, "ERR line too long");
      return;
    }
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed its side; a last command without a newline is then dropped unrun.
    if (r <= 0) return;
    pending.append(buf, static_cast<size_t>(r));
  }
}

// ----- core commands

namespace {

ControlResult CtlPing(Emulator&, const ControlArgs&) { return ControlResult::Ok("pong"); }

ControlResult CtlHelp(Emulator&, const ControlArgs& args) {
  auto& commands = ControlCommands();
  if (args.size() > 0) {
    auto it = commands.find(args.Arg(0));
    if (it == commands.end()) return ControlResult::Error("unknown command");
    // The usage text contains blanks, so it is encoded to stay one word of the answer.
    return ControlResult::Ok(PercentEncode(it->second.usage));
  }
  std::string out;
  for (auto& [name, c] : commands) out += (out.empty() ? "" : " ") + name;
  return ControlResult::Ok(out);
}

ControlResult CtlCounters(Emulator& emu, const ControlArgs&) {
  std::string out;
  for (auto& [k, v] : emu.counters().Snapshot()) out += (out.empty() ? "" : " ") + k + "=" + std::to_string(v);
  return ControlResult::Ok(out);
}

ControlResult CtlCounter(Emulator& emu, const ControlArgs& args) {
  return ControlResult::Ok(std::to_string(emu.counters().Value(args.Arg(0))));
}

ControlResult CtlResetCounters(Emulator& emu, const ControlArgs&) {
  emu.counters().Reset();
  return ControlResult::Ok();
}

// Polls the counter between sleeps of 2 ms and tests it before looking at the timeout, so
// timeout=0 still makes one test. With timeout=5 the tests come at 0, 2, 4 and 6. Only the sleeps
// are counted, so the real wait can be somewhat longer. A stop of the emulator also ends the wait,
// with the same timeout answer.
ControlResult CtlWaitCounter(Emulator& emu, const ControlArgs& args) {
  std::string name = args.Arg(0);
  int64_t want = args.ArgInt(1);
  std::string op = args.Get("op", "ge");
  int64_t timeout = args.GetInt("timeout", 5000);
  if (op != "ge" && op != "eq" && op != "le") return ControlResult::Error("op must be ge, eq or le");
  for (int64_t waited = 0;; waited += 2) {
    int64_t v = emu.counters().Value(name);
    bool done = op == "ge" ? v >= want : op == "le" ? v <= want : v == want;
    if (done) return ControlResult::Ok(std::to_string(v));
    if (waited >= timeout || !emu.SleepMs(2)) return ControlResult::Error("timeout " + std::to_string(v));
  }
}

// Checks everything before the switch is set, so a refused command leaves the faults as they were.
// For example, "fault delay 50 uses=2 after=1" lets one matching request pass, hits the next two
// with the value 50 and then clears itself. Without VALUE the value is 1.
ControlResult CtlFault(Emulator& emu, const ControlArgs& args) {
  auto pos = args.Positional();
  if (pos.empty()) throw ControlError("fault NAME [VALUE] [uses=N] [opcode=OP] [after=N]");
  int64_t value = pos.size() > 1 ? ParseInt(pos[1]) : 1;
  int64_t uses = args.GetInt("uses", Faults::kForever);
  // kForever is -1, so uses=-1 is accepted and means no limit; 0 and anything below -1 are
  // refused.
  if (uses == 0 || uses < Faults::kForever) return ControlResult::Error("uses must be positive");
  std::optional<int32_t> opcode;
  // The filter stays empty unless it was given, which keeps opcode=0 distinct from no filter at
  // all.
  if (args.Has("opcode")) opcode = static_cast<int32_t>(args.GetInt("opcode", 0));
  int64_t after = args.GetInt("after", 0);
  if (after < 0) return ControlResult::Error("after must not be negative");
  // A fault that shapes a request's reply cannot hit a request that has none of its own (the close, and
  // the header requests of SPB encode and decode, whose answers come to the pieces that follow): it would
  // wait unused, or be spent on nothing. It is refused when set.
  static const std::set<std::string> kReplyFaults = {"delay",        "drop-mid-reply", "reply-length",
                                                     "damage-reply", "refusal",        "early-refusal"};
  static const std::set<int32_t> kNoReply = {-2, 40001, 40002, 40006, 40007, 49000, 49001};
  if (opcode && kNoReply.count(*opcode) && kReplyFaults.count(pos[0])) {
    return ControlResult::Error("request " + std::to_string(*opcode) + " has no reply of its own");
  }
  // This replaces a fault of the same name completely, including what was left of its uses and
  // after counts.
  emu.faults().Set(pos[0], value, uses, opcode, after);
  // The fault must be set before the accept loops are woken, so that they find it. Waiting for the
  // closed listener lets a test rely on refused connections as soon as it reads OK. After a
  // timeout the fault remains set.
  if (pos[0] == "refuse") {
    WakeAcceptLoops(emu);
    if (!WaitListenerState(emu, true, 5000)) return ControlResult::Error("listener did not close");
  }
  return ControlResult::Ok();
}

ControlResult CtlFaultClear(Emulator& emu, const ControlArgs& args) {
  // Read before clearing, because afterwards nothing tells whether the listener had been closed.
  // Peek is used since Take would consume a use.
  bool was_refusing = emu.faults().Peek("refuse").has_value();
  if (args.size() == 0) {
    emu.faults().ClearAll();
  } else {
    emu.faults().Clear(args.Arg(0));
  }
  // Clearing some other fault leaves "refuse" set, and then there is no reopening to wait for.
  if (was_refusing && !emu.faults().Peek("refuse")) {
    WakeAcceptLoops(emu);
    if (!WaitListenerState(emu, false, 5000)) return ControlResult::Error("listener did not reopen");
  }
  return ControlResult::Ok();
}

ControlResult CtlFaults(Emulator& emu, const ControlArgs&) {
  std::string out;
  for (auto& f : emu.faults().Describe()) out += (out.empty() ? "" : " ") + f;
  return ControlResult::Ok(out);
}

ControlResult CtlTlsCert(Emulator& emu, const ControlArgs&) {
  return ControlResult::Ok(PercentEncode(emu.ServerCertificatePem()));
}

ControlResult CtlOption(Emulator& emu, const ControlArgs& args) {
  std::string name = args.Arg(0);
  // This separates an unregistered name, which is an error, from a registered option without
  // values, which gives a plain OK.
  if (Options().find(name) == Options().end()) return ControlResult::Error("unknown option");
  std::string out;
  for (auto& v : emu.OptionAll(name)) out += (out.empty() ? "" : " ") + PercentEncode(v);
  return ControlResult::Ok(out);
}

ControlResult CtlHandlers(Emulator&, const ControlArgs&) {
  std::string out;
  for (auto* h : AllHandlers()) out += (out.empty() ? "" : " ") + std::to_string(h->opcode) + ":" + h->name;
  return ControlResult::Ok(out);
}

// Cuts every open HSM connection at once, as a network failure or an HSM restart would: the sessions
// see the end of their connection (their threads end as usual); new connections are served as before.
ControlResult CtlDropSessions(Emulator& emu, const ControlArgs&) {
  auto& in = emu.internal();
  size_t dropped = 0;
  {
    // Under the lock a connection's descriptor cannot be closed (and reused) by its thread meanwhile.
    std::lock_guard<std::mutex> lock(in.mutex);
    for (int fd : in.session_fds) {
      // shutdown ends both directions but leaves the descriptor open for its own thread to close.
      // A socket on which the call fails is not counted.
      if (shutdown(fd, SHUT_RDWR) == 0) ++dropped;
    }
  }
  emu.counters().Add("dropped_sessions", static_cast<int64_t>(dropped));
  return ControlResult::Ok(std::to_string(dropped));
}

ControlResult CtlShutdown(Emulator& emu, const ControlArgs&) {
  // The stop flag comes first, so that an accept loop woken by the next call already sees it.
  emu.RequestStop();
  WakeAcceptLoops(emu);
  return ControlResult::Ok();
}

}  // namespace

// The handlers have internal linkage, so their registrations must stay in this source file, below
// the definitions.
REGISTER_HSM_CONTROL("ping", CtlPing, "ping -> OK pong");
REGISTER_HSM_CONTROL("help", CtlHelp, "help [COMMAND] -> the command names, or one command's usage");
REGISTER_HSM_CONTROL("counters", CtlCounters, "counters -> OK name=value ...");
REGISTER_HSM_CONTROL("counter", CtlCounter, "counter NAME -> OK value (0 for a counter never touched)");
REGISTER_HSM_CONTROL("reset-counters", CtlResetCounters, "reset-counters: zero every counter except gauges");
REGISTER_HSM_CONTROL("wait-counter", CtlWaitCounter,
                     "wait-counter NAME VALUE [op=ge|eq|le] [timeout=MS] -> OK value, or ERR timeout value");
REGISTER_HSM_CONTROL("fault", CtlFault, "fault NAME [VALUE] [uses=N] [opcode=OP] [after=N]: set a fault switch");
REGISTER_HSM_CONTROL("fault-clear", CtlFaultClear, "fault-clear [NAME]: clear one fault switch or all");
REGISTER_HSM_CONTROL("faults", CtlFaults, "faults -> OK name=value[,uses=N][,opcode=OP][,after=N] ...");
REGISTER_HSM_CONTROL("tls-cert", CtlTlsCert, "tls-cert -> OK the server certificate in PEM, percent-encoded");
REGISTER_HSM_CONTROL("option", CtlOption, "option NAME -> OK the option's value(s), percent-encoded");
REGISTER_HSM_CONTROL("handlers", CtlHandlers, "handlers -> OK opcode:name ...");
REGISTER_HSM_CONTROL("drop-sessions", CtlDropSessions, "drop-sessions -> OK N: cut every open HSM connection");
REGISTER_HSM_CONTROL("shutdown", CtlShutdown, "shutdown: stop the emulator");

}  // namespace hsmemu
