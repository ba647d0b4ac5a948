// The server side of the credential socket: the CSP of any program of this user asks here for a user name,
// a password and a one-time password, and the agent asks the user.
//
//   auto server = kelagent::CredentialServer::Start(
//       [](const std::string &last_user, qelvo::credsock::Credentials *out) { return AskTheUser(last_user, out); },
//       &error);
//   if (!server) ...;          // error: kAlreadyRunning when another agent of this user serves
//   ...
//   server->Stop();            // its own stop message, then the thread ends and the socket goes
//
// One connection at a time, on a thread of its own: a peer of another user is dropped unanswered, before
// anything is read; a request is the 33-byte credential request or the 34-byte stop request, byte for byte
// (anything else gets no reply). The prompt runs on the server's thread (it may hand the question to another
// thread and wait); while it is open, further clients wait. After a prompt in which the user gave a user
// name and a password, that name is stored as `last_user` in the agent's ini. The reply, the typed fields
// and the received message are overwritten with zeros once written.
//
// One agent per user: the server holds an exclusive flock on "<socket>.lock" for its life; a socket file
// left by an agent that died is removed only under that lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "credsock/credsock.h"

namespace kelagent {

// Asks the user. Returns true when the user confirmed (the caller still checks that user and password are
// not empty); `out` holds what was typed, and is left empty on a cancel.
using PromptFn = std::function<bool(const std::string &last_user, qelvo::credsock::Credentials *out)>;

class CredentialServer {
 public:
  enum class StartError {
    kNone,
    kAlreadyRunning,  // another agent of this user holds the socket
    kNoPlace,         // no user name, or the fallback folder in /tmp is not the user's private folder
    kSocket,          // the socket could not be made
  };

  static std::unique_ptr<CredentialServer> Start(PromptFn prompt, StartError *error);
  ~CredentialServer();
  CredentialServer(const CredentialServer &) = delete;
  CredentialServer &operator=(const CredentialServer &) = delete;

  // Sends the stop request to the server, waits for its thread, then removes the socket and releases the
  // lock. A prompt that is open must be answered first (the caller cancels it). Idempotent.
  void Stop();

  const std::string &socket_path() const { return path_; }
  // False once the thread has ended (a stop request, or the socket failed).
  bool serving() const { return serving_.load(); }

 private:
  CredentialServer() = default;
  void Serve();
  void Answer(int connection);

  PromptFn prompt_;
  std::string path_;
  int listen_fd_ = -1;
  int lock_fd_ = -1;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::thread thread_;
  std::atomic<bool> serving_{false};
  bool stopped_ = false;
};

// Makes the fallback folder /tmp/qx_cm_79F8A6702E7D_<uid> (mode 0700) when XDG_RUNTIME_DIR is not set, so that
// the socket has its place; false when that folder exists and is not the user's private folder.
bool PrepareSocketFolder();

}  // namespace kelagent
