// The server side of the credential socket: the CSP of any program of this user asks here for a user name,
// a password and a one-time password, and the agent asks the user.
//
//   auto server = kelagent::CredentialServer::Start(
//       [](const std::string &last_user, const std::atomic<bool> &abandoned, qelvo::credsock::Credentials *out) {
//         return AskTheUser(last_user, abandoned, out);
//       },
//       &error);
//   if (!server) ...;          // error: kAlreadyRunning when another agent of this user serves
//   ...
//   server->Stop();            // the thread ends, the socket and its file go
//
// A peer of another user is dropped unanswered, before anything is read. A request is the 33-byte credential
// request or the 34-byte stop request, byte for byte (anything else gets no reply). Every connection is read
// with a short limit of its own while others are accepted and read, so a client that connects and says
// nothing holds nobody else's request. Credential requests are asked one after another, in the order they
// arrived, on a prompt thread (the prompt may hand the question to another thread and wait); a client that
// goes away before its turn is dropped, and one that goes away during its prompt, or a prompt open longer
// than the prompt limit, has the prompt told that it is abandoned (it should close as cancelled). After a
// prompt in which the user gave a user name and a password, that name is stored as `last_user` in the
// agent's ini. The reply, the typed fields and the received message are overwritten with zeros once written.
//
// The stop request (from this agent or any program of the user), and Stop(), end the serving: the socket is
// closed and its file removed at once, so that later clients find no agent instead of waiting; requests
// still waiting get the cancelled reply.
//
// One agent per user: the server holds an exclusive flock on "<socket>.lock" while it serves; a socket file
// left by an agent that died is removed only under that lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "credsock/credsock.h"

namespace kelagent {

// Asks the user. Returns true when the user confirmed (the caller still checks that user and password are
// not empty); `out` holds what was typed, and is left empty on a cancel. `abandoned` becomes true when
// nobody waits for the answer any more: the prompt should then close and return false.
using PromptFn = std::function<bool(const std::string &last_user, const std::atomic<bool> &abandoned,
                                    qelvo::credsock::Credentials *out)>;

class CredentialServer {
 public:
  enum class StartError {
    kNone,
    kAlreadyRunning,  // another agent of this user holds the socket
    kNoPlace,         // no user name, or the fallback folder in /tmp is not the user's private folder
    kSocket,          // the socket could not be made
  };

  struct Limits {
    // How long a connection may take to send its message.
    std::chrono::milliseconds read = std::chrono::seconds(3);
    // How long a prompt may stay open.
    std::chrono::milliseconds prompt = qelvo::credsock::kPromptLimit;
  };

  static std::unique_ptr<CredentialServer> Start(PromptFn prompt, StartError *error, Limits limits);
  static std::unique_ptr<CredentialServer> Start(PromptFn prompt, StartError *error) {
    return Start(std::move(prompt), error, Limits{});
  }
  ~CredentialServer();
  CredentialServer(const CredentialServer &) = delete;
  CredentialServer &operator=(const CredentialServer &) = delete;

  // Ends the serving as the stop request does and waits for the thread (an open prompt is told it is
  // abandoned and waited for). Idempotent.
  void Stop();

  const std::string &socket_path() const { return path_; }
  // False once the serving has ended (a stop request, Stop(), or the socket failed); the socket file is gone
  // by then.
  bool serving() const { return serving_.load(); }

 private:
  struct Loop;
  CredentialServer() = default;
  void Serve();
  void EndServing();

  PromptFn prompt_;
  Limits limits_;
  std::string path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  int wake_read_ = -1, wake_write_ = -1;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::thread thread_;
  std::atomic<bool> serving_{false};
};

// Makes the fallback folder /tmp/qx_cm_79F8A6702E7D_<uid> (mode 0700) when XDG_RUNTIME_DIR is not set, so that
// the socket has its place; false when that folder exists and is not the user's private folder.
bool PrepareSocketFolder();

}  // namespace kelagent
