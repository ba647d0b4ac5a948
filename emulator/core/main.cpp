// hsm-emulator: a stand-in for the network HSM, for tests and demonstrations.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/emulator.h"
#include "core/persist.h"
#include "core/registry_internal.h"
#include "core/server.h"
#include "core/trace.h"
#include "core/users.h"

namespace hsmemu {

REGISTER_HSM_OPTION("address", "127.0.0.1", "loopback address to listen on (127.0.0.0/8)");
REGISTER_HSM_OPTION("port", "4433", "HSM port; 0 picks a free one");
REGISTER_HSM_OPTION("control-port", "0", "control channel port on the same address; 0 picks a free one");
REGISTER_HSM_OPTION("name", "hsm-emulator", "instance name (in the information text and the made certificate)");
REGISTER_HSM_OPTION_SPEC({.name = "user", .help = "a user NAME:PASSWORD[:MASK[:FLAGS]] (FLAGS: blocked,must-change)",
                          .repeatable = true});
REGISTER_HSM_OPTION_SPEC({.name = "token", .help = "an access token HEX64[:MASK[:USER[:expired]]]", .repeatable = true});
REGISTER_HSM_OPTION_SPEC({.name = "verbose", .default_value = "0", .help = "diagnostic lines on standard error", .flag = true});
REGISTER_HSM_OPTION_SPEC({.name = "help", .default_value = "0", .help = "list the options and exit", .flag = true});

namespace {

void PrintHelp() {
  std::printf("usage: hsm-emulator [--name value ...]\n\noptions:\n");
  for (auto& [name, spec] : Options()) {
    std::printf("  --%s%s\n      %s", name.c_str(), spec.flag ? "" : " VALUE", spec.help);
    if (!spec.flag && !spec.repeatable && spec.default_value[0] != '\0') std::printf(" (default: %s)", spec.default_value);
    if (spec.repeatable) std::printf(" (repeatable)");
    std::printf("\n");
  }
}

// The defaults go in first and the command line is laid over them, so an option that is not
// repeatable has exactly one value and a repeatable one has no entry until it is given. "--port=0"
// and "--port 0" mean the same.
std::map<std::string, std::vector<std::string>, std::less<>> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  for (auto& [name, spec] : Options()) {
    if (!spec.repeatable) values[name] = {spec.default_value};
  }
  std::map<std::string, bool> given;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) throw std::runtime_error("unexpected argument '" + arg + "'");
    std::string name = arg.substr(2), value;
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    auto it = Options().find(name);
    if (it == Options().end()) throw std::runtime_error("unknown option --" + name + " (see --help)");
    const OptionSpec& spec = it->second;
    if (spec.flag) {
      // A bare flag becomes 1 and never consumes the next word; any other value takes the inline
      // form, as in --verbose=0.
      if (!inline_value) value = "1";
    } else if (!inline_value) {
      if (i + 1 >= argc) throw std::runtime_error("--" + name + " needs a value");
      value = argv[++i];
    }
    if (spec.repeatable) {
      values[name].push_back(value);
    } else {
      // values already holds the default here, so a second map tells a repeat from a first use.
      if (given[name]) throw std::runtime_error("--" + name + " given twice");
      given[name] = true;
      values[name] = {value};
    }
  }
  return values;
}

void LoadUsersAndTokens(Emulator& emu) {
  auto& st = emu.state();
  std::unique_lock lock(st.mutex());
  for (auto& spec : emu.OptionAll("user")) {
    UserRecord u = ParseUserSpec(emu, spec);
    // A second --user of the same name is an error, while a second --token with the same key
    // replaces the first.
    if (!st.users.emplace(u.name, u).second) throw std::runtime_error("--user " + u.name + " given twice");
  }
  for (auto& spec : emu.OptionAll("token")) {
    TokenRecord t = ParseTokenSpec(spec);
    st.tokens[TokenKey(t)] = t;
  }
}

void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
}

// Options, addresses and kept state are settled before the sockets open, and the modules start
// before the two serving threads do. An exception before those threads start leaves through main
// with status 2; after an orderly stop the result is 0, or 1 if the state could not be saved.
int Run(int argc, char** argv) {
  Emulator& emu = Emu();
  emu.SetOptions(ParseArgs(argc, argv));
  if (emu.OptionFlag("help")) {
    PrintHelp();
    return 0;
  }
  SetVerbose(emu.OptionFlag("verbose"));
  emu.OptionInt("max-request");  // reject a malformed value now rather than at the first request

  const std::string& address = emu.Option("address");
  in_addr a{};
  // inet_pton leaves network byte order, so ntohl is needed to bring the first number of the
  // address to the top: 0x7f000001 shifted right by 24 gives 127.
  if (inet_pton(AF_INET, address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
    throw std::runtime_error("--address must be a loopback IPv4 address (127.0.0.0/8), not '" + address + "'");
  }
  int64_t port = emu.OptionInt("port"), control_port = emu.OptionInt("control-port");
  if (port < 0 || port > 65535 || control_port < 0 || control_port > 65535) throw std::runtime_error("port out of range");
  LoadUsersAndTokens(emu);
  LoadStateDir(emu);  // kept state wins over --user / --token of the same name

  // Certificate problems are reported at start when files are named; a made certificate waits for the first
  // TLS connection (most test instances never see one).
  if (!emu.Option("tls-cert").empty() || !emu.Option("client-ca").empty() || !emu.Option("tls-cert-out").empty()) {
    emu.tls();
  }

  auto& in = emu.internal();
  MakePipe(in.client_wake);
  MakePipe(in.control_wake);
  std::string error;
  int bound = 0, control_bound = 0;
  in.listen_fd = OpenListener(address, static_cast<int>(port), &bound, &error);
  if (in.listen_fd < 0) throw std::runtime_error(error);
  in.port = bound;
  in.control_fd = OpenListener(address, static_cast<int>(control_port), &control_bound, &error);
  if (in.control_fd < 0) throw std::runtime_error(error);
  emu.SetPorts(address, bound, control_bound);

  std::vector<ModuleSpec> started;
  for (auto& m : Modules()) {
    if (m.start) m.start(emu);
    started.push_back(m);
  }

  std::thread clients([&emu] { ServeClients(emu); });
  std::thread control([&emu] { ServeControl(emu); });
  std::printf("%s\n", emu.Banner().c_str());
  // Output to a pipe or file is block-buffered, so without the flush a parent waiting for this
  // line would not see it yet.
  std::fflush(stdout);

  emu.WaitForStop();
  WakeAcceptLoops(emu);
  // Both serving threads have ended before the descriptors are walked, so neither can add one
  // behind the walk.
  clients.join();
  control.join();
  bool drained;
  {
    std::unique_lock<std::mutex> lock(in.mutex);
    // shutdown and not close: a thread blocked on the socket wakes up, while the descriptor number
    // stays taken and cannot be handed to another open file.
    for (int fd : in.session_fds) shutdown(fd, SHUT_RDWR);
    for (int fd : in.control_fds) shutdown(fd, SHUT_RDWR);
    // The wait gives up the mutex, so ending threads can take it; after three seconds it returns
    // false if some are still active.
    drained = in.cv.wait_for(lock, std::chrono::seconds(3), [&] { return in.active_threads == 0; });
  }
  int status = 0;
  try {
    SaveStateDir(emu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hsm-emulator: %s\n", e.what());
    status = 1;
  }
  if (!drained) {
    // _exit runs no static destructors, whose objects the stuck thread could still be using, and
    // flushes no streams, hence the flush before it.
    std::fflush(nullptr);
    _exit(status);  // a thread is stuck in I/O; the state is saved, nothing else is left to do
  }
  // Last started, first stopped, so a module stops while those started before it are still up.
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    if (it->stop) it->stop(emu);
  }
  return status;
}

}  // namespace

}  // namespace hsmemu

int main(int argc, char** argv) {
  // Writes to a closed peer must fail with EPIPE, not end the program.
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT stop the emulator in an orderly way: a waiter thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads inherit the mask, so it is set before the first one is created; a thread with these
  // signals unblocked could receive one and end the program by the default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The set is captured by value because the detached thread has no claim on main's stack frame.
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    hsmemu::Emu().RequestStop();
    hsmemu::WakeAcceptLoops(hsmemu::Emu());
  }).detach();
  try {
    return hsmemu::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hsm-emulator: %s\n", e.what());
    return 2;
  }
}
