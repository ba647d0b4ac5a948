// The credential socket between the CSP (client) and the credential agent (server): where it is, the
// messages, and the client's request. One socket per user, SOCK_SEQPACKET, so each message arrives whole.
//
//   qelvo::credsock::Credentials c;
//   switch (qelvo::credsock::RequestCredentials(&c)) {
//     case qelvo::credsock::Answer::kCredentials: login(c.user, c.password, c.otp); break;
//     case qelvo::credsock::Answer::kCancelled:   // the user cancelled the prompt
//     case qelvo::credsock::Answer::kNoAgent:     // no agent of this user answers
//       break;
//   }
//   c.Wipe();
//
// Place: $XDG_RUNTIME_DIR/qx_cm_79F8A6702E7D_<user>; without XDG_RUNTIME_DIR, the same name inside the folder
// /tmp/qx_cm_79F8A6702E7D_<uid>, which counts only when it is a folder (not a link) of the user with mode
// 0700. The socket must belong to a server running as the same user (SO_PEERCRED); any other is no agent.
//
// Messages (byte-exact): the request is kRequest with its NUL (33 bytes); the reply is kReplyHead, "\n",
// user, "\n", password, "\n", one-time password, "\n", without a NUL (35 bytes with three empty fields: the
// user cancelled). The agent's stop message to itself is kStopRequest with its NUL (34 bytes), answered by
// kStopReply with its NUL (32 bytes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qelvo::credsock {

inline constexpr const char *kNamePrefix = "qx_cm_79F8A6702E7D_";
inline constexpr const char kRequest[] = "USR \\\\.\\pipe\\qx_cm_79F8A6702E7D_";
inline constexpr const char kStopRequest[] = "EXIT \\\\.\\pipe\\qx_cm_79F8A6702E7D_";
inline constexpr const char kReplyHead[] = "OK \\\\.\\pipe\\qx_cm_79F8A6702E7D_";
static_assert(sizeof kRequest == 33 && sizeof kStopRequest == 34 && sizeof kReplyHead == 32);

// The longest message either side reads.
inline constexpr size_t kMaxMessage = 1024;
// Field limits of the reply as the CSP keeps them.
inline constexpr size_t kMaxUser = 128, kMaxPassword = 128, kMaxOtp = 64;
// How long a prompt may take: the client gives up after this (as if the user had cancelled), and the agent
// closes a prompt that has been open this long.
inline constexpr std::chrono::milliseconds kPromptLimit = std::chrono::minutes(5);

// The socket's path for the effective user, or nullopt when there is no usable place for it (no user name,
// or the /tmp folder exists and is not the user's own private folder). Nothing is created.
std::optional<std::string> SocketPath();

struct Credentials {
  std::string user, password, otp;
  void Wipe();
};

// Reads a reply: the head, then user, password and one-time password, each ended by a line feed (a field
// may hold blanks). False for anything else. Fields are cut to their limits.
bool ParseReply(std::string_view reply, Credentials *out);

enum class Answer {
  kCredentials,  // user and password are both non-empty
  kCancelled,    // the agent answered without them, or gave no answer within the limit
  kNoAgent,      // no socket, a server of another user, or the agent closed without answering
};

// Sends the request and waits for the agent's reply while the user is being asked, `limit` at most from the
// call (connecting included); then it gives up as on a cancelled prompt.
Answer RequestCredentials(Credentials *out, std::chrono::milliseconds limit = kPromptLimit);

}  // namespace qelvo::credsock
