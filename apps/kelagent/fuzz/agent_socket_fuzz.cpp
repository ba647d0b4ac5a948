// The credential socket's messages, both ways: what any program of the user may send to the agent's server
// (read by the running server, one connection and one message per input), and what the CSP reads as the
// agent's reply. Input: the first byte chooses the side (even: the server's, odd: the CSP's); the rest is the
// message. Each message to the server is a connection of its own: fewer runs.
// fuzz-smoke runs: 200000
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/cred_server.h"
#include "credsock/credsock.h"
#include "scratch_folder.h"

namespace cs = qelvo::credsock;

namespace {

std::unique_ptr<kelagent::CredentialServer> &Server() {
  static std::unique_ptr<kelagent::CredentialServer> server;
  return server;
}

// Sends one message to the server and reads its reply, if any; a connection of its own each time.
void Ask(const uint8_t *message, size_t size) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string &path = Server()->socket_path();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      send(fd, message, size, MSG_NOSIGNAL) >= 0) {
    char reply[cs::kMaxMessage + 1];
    while (recv(fd, reply, sizeof reply, 0) < 0 && errno == EINTR) {
    }
  }
  close(fd);
}

// The agent's server, started again when a stop request in an input has ended it.
kelagent::CredentialServer *RunningServer() {
  if (!Server() || !Server()->serving()) {
    Server().reset();
    Server() = kelagent::CredentialServer::Start(
        [](const std::string &, const std::atomic<bool> &, cs::Credentials *out) {
          out->user = "alice";
          out->password = "secret";
          return true;
        },
        nullptr);
  }
  return Server().get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::MakeScratchFolder("agent_fuzz");
  setenv("XDG_RUNTIME_DIR", fuzz::ScratchFolder().c_str(), 1);
  setenv("XDG_CONFIG_HOME", fuzz::ScratchFolder().c_str(), 1);
  std::atexit([] { Server().reset(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    // One message longer than the server reads is still one message (SOCK_SEQPACKET): it must not pass for a
    // shorter one.
    if (RunningServer() != nullptr) Ask(data + 1, size - 1);
    return 0;
  }
  cs::Credentials c;
  cs::ParseReply(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1), &c);
  c.Wipe();
  return 0;
}
