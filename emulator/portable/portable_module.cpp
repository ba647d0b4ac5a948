// `--portable`: the emulator stands in for the portable device. Its management line protocol is served
// over TLS on --mi-port (3344); the core's HSM port (4433) is open only while the device's service runs.
// Options, control commands, the management server and the `device` section of --state-dir.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/emulator.h"
#include "core/percent.h"
#include "core/registry.h"
#include "core/server.h"
#include "core/tls.h"
#include "portable/device.h"

namespace hsmemu::portable {
namespace {

REGISTER_HSM_OPTION_SPEC({.name = "portable", .default_value = "0",
                          .help = "stand in for the portable device: management protocol on --mi-port, HSM port "
                                  "open only while the device's service runs",
                          .flag = true});
REGISTER_HSM_OPTION("mi-port", "3344", "TCP port of the portable device's management protocol (TLS)");
REGISTER_HSM_OPTION("mi-tls-cert", "", "PEM certificate of the management protocol (default: the HSM port's)");
REGISTER_HSM_OPTION("mi-tls-key", "", "PEM key of --mi-tls-cert");
REGISTER_HSM_OPTION("device-state", "factory", "the portable device at start: factory, stopped or running");
REGISTER_HSM_OPTION("device-password", "", "the portable device's registered initialisation password");
REGISTER_HSM_OPTION("factory-admin-password", "fabrica-123",
                    "password of the administrator 'master' that the service's first start makes");
REGISTER_HSM_OPTION("mi-profile", "", "the MI_HW_PROFILE answer (without its line feed; default: 7 fields, "
                                      "the sixth the --serial word)");

Device& TheDevice(Emulator& emu) { return emu.state().Extension<Device>(); }

// Seven fields separated by blanks, with the line feed included because AnswerLine returns the
// profile unchanged.
std::string DefaultProfile(Emulator& emu) {
  return "FENNIK portable-1 arm64 2048MB 16GB " + emu.Option("serial") + " ok\n";
}

// ---- the management server

struct Ssl {
  // One deleter type with two overloads, so the same name serves the unique_ptr of a connection
  // and that of a context.
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Accepts TLS connections on one thread and serves each on a thread of its own. Connection threads
// block in reads, so Stop has to shut their sockets down to end them; mutex_ guards the descriptor
// set and the thread list that make this possible.
class ManagementServer {
 public:
  void Start(Emulator& emu) {
    if (!emu.Option("mi-tls-cert").empty()) {
      own_context_.reset(MakeContext(emu));
      context_ = own_context_.get();
    } else {
      // Borrowed from the emulator's TLS object: own_context_ stays empty, so this server never
      // frees it.
      context_ = emu.tls().context();
    }
    std::string error;
    int bound = 0;
    listen_fd_ = OpenListener(emu.address(), static_cast<int>(emu.OptionInt("mi-port")), &bound, &error);
    if (listen_fd_ < 0) throw std::runtime_error("--mi-port: " + error);
    // Publishes the port reported by the listener rather than the option's text.
    emu.AddBannerField("mi_port", std::to_string(bound));
    // Lets Stop interrupt a poll that has no timeout. It must exist before the accept thread
    // starts, since the loop polls its read end.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    accept_thread_ = std::thread([this, &emu] { AcceptLoop(emu); });
  }

  // The order matters: the accept thread is joined first, so no connection can be added
  // afterwards, then the open sockets are shut down, and only then are their threads joined.
  // Descriptors that Start never opened are still -1 and are skipped.
  void Stop() {
    stopping_ = true;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (accept_thread_.joinable()) accept_thread_.join();
    {
      // The lock is released before the joins below, because each connection thread needs it to
      // remove its descriptor before it can finish.
      std::lock_guard<std::mutex> lock(mutex_);
      // Shutdown wakes a thread blocked in SSL_read but leaves the descriptor open; closing it
      // remains that thread's job.
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  static SSL_CTX* MakeContext(Emulator& emu) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new: " + OpenSslError());
    // Frees the context if loading the certificate or key throws; release() at the end passes
    // ownership to own_context_.
    std::unique_ptr<SSL_CTX, Ssl> guard(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With tls-max at 1.2 both bounds meet and TLS 1.2 alone is negotiated; otherwise the
    // library's own upper limit applies.
    if (emu.Option("tls-max") == "1.2") SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    const std::string& cert = emu.Option("mi-tls-cert");
    // Without a key option the key is read from the certificate file, which must then hold both.
    const std::string& key = emu.Option("mi-tls-key").empty() ? cert : emu.Option("mi-tls-key");
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
      throw std::runtime_error("--mi-tls-cert/--mi-tls-key: " + OpenSslError());
    return guard.release();
  }

  void AcceptLoop(Emulator& emu) {
    while (!stopping_) {
      pollfd p[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      // A wake-up byte and an interrupted poll both lead back to the loop condition, where
      // stopping_ decides whether to go on.
      if (poll(p, 2, -1) < 0 || (p[0].revents & POLLIN) != 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      emu.counters().Add("mi_connections");
      // Held until the thread is stored, so a connection that ends at once waits before it takes
      // its descriptor out of the set.
      std::lock_guard<std::mutex> lock(mutex_);
      open_fds_.insert(fd);
      threads_.emplace_back([this, &emu, fd] {
        Serve(emu, fd);
        std::lock_guard<std::mutex> guard(mutex_);
        // Removed and closed under one lock: otherwise the number could be reused between the two
        // steps and Stop would shut down an unrelated descriptor. By now Serve has released its
        // SSL object, which does not close a descriptor given through SSL_set_fd.
        open_fds_.erase(fd);
        close(fd);
      });
    }
  }

  // Writes one answer as the device would: one TLS record, unless a fault says otherwise.
  static bool WriteAnswer(Emulator& emu, SSL* ssl, std::string answer) {
    Faults& f = emu.faults();
    // Reported as success, so the connection stays open and the client just waits for its answer.
    if (f.Take("mi-silent")) return true;
    // Drops only the blank before the line feed: "MI_ACK 00000000 \n" becomes "MI_ACK 00000000\n".
    if (f.Take("mi-no-blank") && answer.size() > 2 && answer.compare(answer.size() - 2, 2, " \n") == 0)
      answer.erase(answer.size() - 2, 1);
    // The extra acknowledgement joins the same write, so the client finds two lines where it
    // expects one.
    if (f.Take("mi-trailing")) answer += "MI_ACK 00000000 \n";
    if (f.Take("mi-split") && answer.size() > 1) {
      // Two writes make two TLS records: the 17 bytes of an acknowledgement split into 8 and 9,
      // "MI_ACK 0" and "0000000 \n".
      const size_t half = answer.size() / 2;
      return SSL_write(ssl, answer.data(), static_cast<int>(half)) > 0 &&
             SSL_write(ssl, answer.data() + half, static_cast<int>(answer.size() - half)) > 0;
    }
    return SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0;
  }

  // Runs one connection from handshake to shutdown. The caller closes fd, so every return path
  // here leaves it open.
  void Serve(Emulator& emu, int fd) {
    std::unique_ptr<SSL, Ssl> ssl(SSL_new(context_));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      emu.counters().Add("mi_tls_failures");
      // OpenSSL's error queue belongs to the thread and is emptied before the thread leaves.
      ERR_clear_error();
      return;
    }
    Device& device = TheDevice(emu);
    Conversation conversation;
    std::string pending;
    char buf[4096];
    while (!stopping_ && !conversation.close) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // Complete lines were consumed in the previous round, so this bounds how much of an
      // unfinished line is held; a client over the limit is disconnected without an answer.
      if (pending.size() > 65536) break;
      // One read may bring several requests or part of one. Complete lines are answered in order
      // and the rest waits for the next read; after MI_CLOSE, requests already buffered are
      // dropped.
      for (size_t end; !conversation.close && (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        emu.counters().Add("mi_requests");
        std::string answer = AnswerLine(emu, device, conversation, line);
        // An empty answer sends nothing. The answer to MI_CLOSE is still written, because the
        // close flag is tested only when the loops come round again.
        if (!answer.empty() && !WriteAnswer(emu, ssl.get(), answer)) conversation.close = true;
      }
    }
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  SSL_CTX* context_ = nullptr;
  std::unique_ptr<SSL_CTX, Ssl> own_context_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
};

std::unique_ptr<ManagementServer> g_server;  // one emulator per process

void StartPortable(Emulator& emu) {
  if (!emu.OptionFlag("portable")) return;
  Device& device = TheDevice(emu);
  // Held to the end of the start, so a client that connects early waits in AnswerLine until the
  // device is set up.
  std::lock_guard<std::mutex> lock(device.mutex);
  device.enabled = true;
  device.profile = emu.Option("mi-profile").empty() ? DefaultProfile(emu) : emu.Option("mi-profile") + "\n";
  // A kept password or a kept administrator makes the saved phase count. With phase=stopped, an
  // empty password and master=0, the options decide again.
  if (!device.master_made && device.password.empty()) {
    // Nothing kept in --state-dir: the options say how the device starts.
    if (!ParsePhase(emu.Option("device-state"), &device.phase))
      throw std::runtime_error("--device-state must be factory, stopped or running");
    device.password = emu.Option("device-password");
    if (device.password.size() > 42) throw std::runtime_error("--device-password: at most 42 bytes");
  }
  emu.SetBadHelloAnswer(Ack(1));
  // Applies the phase already stored, so that the HSM port is held or opened to match it; a device
  // that starts running without its administrator gets one here.
  SetPhase(emu, device, device.phase);
  g_server = std::make_unique<ManagementServer>();
  g_server->Start(emu);
}

void StopPortable(Emulator&) {
  // The server is absent when the option was off, so stopping is then a no-op.
  if (g_server) g_server->Stop();
  g_server.reset();
}

REGISTER_HSM_MODULE("portable", StartPortable, StopPortable);

// Reads the flag without the mutex; the control commands take the lock after this check.
Device& EnabledDevice(Emulator& emu) {
  Device& device = TheDevice(emu);
  if (!device.enabled) throw ControlError("not a portable device (--portable)");
  return device;
}

// device-state [factory|stopped|running]: the device's state, after moving it when a phase is given.
ControlResult CtlDeviceState(Emulator& emu, const ControlArgs& args) {
  Device& device = EnabledDevice(emu);
  std::lock_guard<std::mutex> lock(device.mutex);
  if (args.size() > 0) {
    Phase phase;
    if (!ParsePhase(args.Arg(0), &phase)) throw ControlError("factory, stopped or running");
    // Going back to factory forgets the registration, so the next password sent is registered
    // afresh. The administrator flag stays: the reply is then "state=factory registered=0
    // master=1".
    if (phase == Phase::kFactory) device.password.clear();
    SetPhase(emu, device, phase);
  }
  return ControlResult::Ok(std::string("state=") + PhaseName(device.phase) +
                           " registered=" + (device.password.empty() ? "0" : "1") +
                           " master=" + (device.master_made ? "1" : "0"));
}

// device-lines [clear]: every request line received so far (each percent-encoded), or forget them.
ControlResult CtlDeviceLines(Emulator& emu, const ControlArgs& args) {
  Device& device = EnabledDevice(emu);
  std::lock_guard<std::mutex> lock(device.mutex);
  if (args.size() > 0 && args.Arg(0) == "clear") {
    device.lines.clear();
    return ControlResult::Ok();
  }
  std::string out;
  // Encoding each line lets a blank separate them, although requests may contain blanks
  // themselves.
  for (const std::string& line : device.lines) out += (out.empty() ? "" : " ") + percent::Encode(line);
  return ControlResult::Ok(out);
}

// mi-profile [LINE]: the MI_HW_PROFILE answer from now on (without LINE: the default one).
ControlResult CtlProfile(Emulator& emu, const ControlArgs& args) {
  Device& device = EnabledDevice(emu);
  std::lock_guard<std::mutex> lock(device.mutex);
  // The line feed is added here; an answer without it would leave the client waiting for the end
  // of the line.
  device.profile = args.size() > 0 ? args.Arg(0) + "\n" : DefaultProfile(emu);
  return ControlResult::Ok();
}

REGISTER_HSM_CONTROL("device-state", CtlDeviceState, "device-state [factory|stopped|running] -> OK state=S registered=0|1 master=0|1");
REGISTER_HSM_CONTROL("device-lines", CtlDeviceLines, "device-lines [clear] -> OK LINE...");
REGISTER_HSM_CONTROL("mi-profile", CtlProfile, "mi-profile [LINE] -> OK");

// The `device` section of --state-dir: phase, registered password and whether the administrator was made.
std::string SaveDevice(Emulator& emu) {
  Device& device = TheDevice(emu);
  std::lock_guard<std::mutex> lock(device.mutex);
  // An emulator that is not a portable device contributes an empty section.
  if (!device.enabled) return {};
  // The password is encoded so that a line feed in it cannot break the one-entry-per-line layout
  // that LoadDevice reads.
  return std::string("phase=") + PhaseName(device.phase) + "\npassword=" + percent::Encode(device.password) +
         "\nmaster=" + (device.master_made ? "1" : "0") + "\n";
}

// Fills in the phase, password and administrator flag only; StartPortable later sets enabled and
// acts on the phase. Nothing is opened or held here.
void LoadDevice(Emulator& emu, const std::string& bytes) {
  Device& device = TheDevice(emu);
  std::lock_guard<std::mutex> lock(device.mutex);
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first equals sign, so a value may contain more of them. Keys not known below
    // are ignored, while a line without the sign stops the load.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error("device state: bad line");
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "phase") {
      if (!ParsePhase(value, &device.phase)) throw std::runtime_error("device state: bad phase");
    } else if (key == "password") {
      if (!percent::Decode(value, &device.password)) throw std::runtime_error("device state: bad password");
    } else if (key == "master") {
      device.master_made = value == "1";
    }
  }
}

REGISTER_HSM_STATE_SECTION("device", SaveDevice, LoadDevice);

}  // namespace
}  // namespace hsmemu::portable
