// Requests 18 (change the own password), 23 (set a user's permission mask) and 37 (set a user's password).
#include "core/bytes.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/users.h"

namespace hsmemu {

REGISTER_HSM_OPTION_SPEC({.name = "password-change-needs-tls", .default_value = "0",
                          .help = "refuse requests 18 and 37 on plain connections with 5010", .flag = true});

namespace {

void RequireTlsForPasswords(Session& s) {
  if (!s.tls() && s.emu().OptionFlag("password-change-needs-tls")) throw Refusal(err::kNoTlsUsed);
}

// New passwords: 1 to 16 bytes for the own password (it must still fit a login), 1 to 17 for request 37.
void CheckNewPassword(const std::string& p) {
  if (p.empty()) throw Refusal(err::kPasswordPolicy);
}

UserRecord& FindUser(Emulator& emu, const std::string& name) {
  auto it = emu.state().users.find(name);
  if (it == emu.state().users.end()) throw Refusal(err::kUserNotFound);
  return it->second;
}

void HandleChangeOwnPassword(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 16) throw Refusal(err::kInvalidPayload);
  if (s.login_kind() == LoginKind::kToken) throw Refusal(err::kAccessDenied);
  RequireTlsForPasswords(s);
  ByteReader in(req.body);
  std::string password = in.FixedText(16);
  CheckNewPassword(password);
  {
    std::unique_lock lock(s.emu().state().mutex());
    UserRecord& u = FindUser(s.emu(), s.user());
    u.password = password;
    u.must_change = false;
  }
  s.SetPasswordChangePending(false);
  s.emu().counters().Add("password_changes");
  reply.Ok();
}

void HandleSetMask(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 21) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  uint32_t mask = in.U32();
  if (!s.HasPermission(perm::kUserAdmin)) throw Refusal(err::kAccessDenied);
  {
    std::unique_lock lock(s.emu().state().mutex());
    FindUser(s.emu(), name).mask = mask;
  }
  reply.Ok();
}

void HandleSetUserPassword(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 34) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  std::string password = in.FixedText(17);
  if (name != s.user() && !s.HasPermission(perm::kUserAdmin)) throw Refusal(err::kAccessDenied);
  RequireTlsForPasswords(s);
  CheckNewPassword(password);
  {
    std::unique_lock lock(s.emu().state().mutex());
    FindUser(s.emu(), name).password = password;
  }
  s.emu().counters().Add("password_changes");
  reply.Ok();
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 18, .fn = HandleChangeOwnPassword, .name = "change-password",
                           .flags = kNeedsLogin | kDuringPasswordChange});
REGISTER_HSM_HANDLER_SPEC({.opcode = 23, .fn = HandleSetMask, .name = "set-user-mask"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 37, .fn = HandleSetUserPassword, .name = "set-user-password"});

}  // namespace hsmemu
