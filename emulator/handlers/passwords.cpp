// Requests 18 (change the own password) and 37 (set a user's password). Both carry a password, so both
// are served on TLS connections only.
#include "core/bytes.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/users.h"

namespace hsmemu {

namespace {

// Both handlers check the body size, the caller's rights and the new password before they take the
// exclusive state lock, then look up the user and set the password under it. FindUser returns a
// reference into the shared user map, so the caller must hold that lock until it is done with the
// record. Refusals are thrown, so a failed step skips the counter and the success reply.
UserRecord& FindUser(Emulator& emu, const std::string& name) {
  auto it = emu.state().users.find(name);
  if (it == emu.state().users.end()) throw Refusal(err::kUserNotFound);
  return it->second;
}

// A new password must fit a login (16 bytes) and the password policy.
void CheckPassword(Session& s, const std::string& password) {
  if (int32_t code = CheckNewPassword(s.emu(), password, 16); code != 0) throw Refusal(code);
}

void HandleChangeOwnPassword(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 16) throw Refusal(err::kInvalidPayload);
  if (s.login_kind() == LoginKind::kToken) throw Refusal(err::kAccessDenied);
  ByteReader in(req.body);
  std::string password = in.FixedText(16);
  CheckPassword(s, password);
  {
    std::unique_lock lock(s.emu().state().mutex());
    UserRecord& u = FindUser(s.emu(), s.user());
    SetPassword(s.emu(), u, password);
    // Cleared under the same lock as the password change, so no other holder of the lock sees one
    // without the other.
    u.must_change = false;
  }
  // The session keeps its own mark beside the record's must_change, so both have to be cleared.
  s.SetPasswordChangePending(false);
  s.emu().counters().Add("password_changes");
  reply.Ok();
}

void HandleSetUserPassword(Session& s, const Request& req, ReplyWriter& reply) {
  // 34 bytes are two fields of 17, the name and then the password; CheckPassword still applies the
  // limit of 16.
  if (req.body.size() != 34) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  std::string password = in.FixedText(17);
  // Checked before the lookup, so a caller without the permission gets the same refusal whether or
  // not the other user exists.
  if (name != s.user() && !s.HasPermission(perm::kUserAdmin)) throw Refusal(err::kAccessDenied);
  CheckPassword(s, password);
  {
    std::unique_lock lock(s.emu().state().mutex());
    SetPassword(s.emu(), FindUser(s.emu(), name), password);
  }
  s.emu().counters().Add("password_changes");
  reply.Ok();
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 18, .fn = HandleChangeOwnPassword, .name = "change-password",
                           .flags = kNeedsLogin | kDuringPasswordChange | kNeedsTls});
// Without kDuringPasswordChange, unlike request 18.
REGISTER_HSM_HANDLER_SPEC({.opcode = 37, .fn = HandleSetUserPassword, .name = "set-user-password",
                           .flags = kNeedsLogin | kNeedsTls});

}  // namespace hsmemu
