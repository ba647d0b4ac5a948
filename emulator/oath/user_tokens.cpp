// OATH tokens assigned to users: assignment (70003) and resynchronisation (70004). Removal is request 51
// with kind 17 (handlers/users.cpp); the login checks the token's one-time passwords (core/login.cpp).
#include <openssl/crypto.h>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/users.h"
#include "oath/otp.h"

namespace hsmemu::oath {

namespace {

constexpr size_t kUserField = 17;
// The length of what follows the user name is the only sign of the token kind. An event record is
// 1 + 1 + 128 + 1 = 131 bytes, and a time record adds 2 + 8 to make 141.
constexpr size_t kEventRecord = 131;  // version 1, seed length, seed[128], byte 130
constexpr size_t kTimeRecord = 141;   // and the time step (uint16) and T0 (int64)
constexpr uint32_t kOathMaskBit = 0x20000000;

std::string ReadUserName(ByteReader& in) {
  std::string name = in.FixedText(kUserField);
  if (!CheckUserName(name).empty()) throw Refusal(err::kInvalidUserName);
  return name;
}

void RequireSelfOrAdmin(Session& s, const std::string& name) {
  if (name != s.user() && !s.HasPermission(perm::kUserAdmin)) throw Refusal(err::kAccessDenied);
}

// The reference points into the shared user map, so the caller must hold the state mutex from
// before this call until it is done with the record, as both handlers do.
UserRecord& FindUser(Emulator& emu, const std::string& name) {
  auto it = emu.state().users.find(name);
  if (it == emu.state().users.end()) throw Refusal(err::kUserNotFound);
  return it->second;
}

void HandleAssign(Session& s, const Request& req, ReplyWriter& reply) {
  ByteReader in(req.body);
  const std::string name = ReadUserName(in);
  RequireSelfOrAdmin(s, name);
  const size_t record = in.remaining();
  if (record != kEventRecord && record != kTimeRecord) throw Refusal(err::kInvalidPayload);
  if (in.U8() != 1) throw Refusal(err::kInvalidPayload);
  const uint8_t seed_len = in.U8();
  auto seed = in.Bytes(kMaxSeed);
  in.U8();  // byte 130: kept by the console as 16, not used here
  OathToken token;
  token.present = true;
  // This check must come before the copy below, which uses seed_len as an offset into the fixed
  // seed field. A zero or too large length is refused while the user's record is still untouched.
  if (seed_len == 0 || seed_len > kMaxSeed) throw Refusal(err::kInvalidPayload);
  token.seed.assign(seed.begin(), seed.begin() + seed_len);
  if (record == kTimeRecord) {
    token.time_step = in.U16();
    token.t0 = static_cast<int64_t>(in.U64());
    if (token.time_step == 0) throw Refusal(err::kOathTimeStep);
    TokenState t = FromUser(token);
    // Steps before the one of assignment can never be used: the first login may use the current one.
    const uint64_t now_step = TimeStep(t, NowSeconds());
    // The comparison keeps the unsigned subtraction from wrapping. A step smaller than the window
    // starts the token at 0 instead of at a huge factor that no code could reach.
    token.moving_factor = now_step >= kTimeWindow ? now_step - kTimeWindow : 0;
  }
  {
    // Parsing and checks are finished before the lock is taken, so only the lookup and the swap of
    // the token happen under it. An unknown user throws here with nothing changed.
    std::unique_lock lock(s.emu().state().mutex());
    UserRecord& u = FindUser(s.emu(), name);
    // The old seed is wiped first because the move assignment below would drop its buffer without
    // clearing it.
    crypto::Cleanse(u.oath.seed.data(), u.oath.seed.size());
    u.oath = std::move(token);
    u.mask |= kOathMaskBit;
  }
  s.emu().counters().Add("oath.tokens_assigned");
  reply.Ok();
}

void HandleUserResync(Session& s, const Request& req, ReplyWriter& reply) {
  // Three text fields of 17 bytes each: the user name and two one-time passwords, 3 * 17 = 51.
  if (req.body.size() != 51) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  const std::string name = ReadUserName(in);
  RequireSelfOrAdmin(s, name);
  std::string first = in.FixedText(17), second = in.FixedText(17);
  bool ok = false;
  {
    std::unique_lock lock(s.emu().state().mutex());
    UserRecord& u = FindUser(s.emu(), name);
    if (!u.oath.present) throw Refusal(err::kCannotOpen);
    // Resync works on a copy, which is written back only on success, so a failed attempt leaves
    // the stored token as it was.
    TokenState t = FromUser(u.oath);
    ok = Resync(t, NowSeconds(), first, second);
    if (ok) ToUser(t, &u.oath);
  }
  crypto::Cleanse(first.data(), first.size());
  crypto::Cleanse(second.data(), second.size());
  // The refusal waits until here so that both passwords are wiped and the lock is released whether
  // or not the resync succeeded.
  if (!ok) throw Refusal(err::kOperationFailed);
  s.emu().counters().Add("oath.resyncs");
  reply.Ok();
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 70003, .fn = HandleAssign, .name = "oath-assign-token",
                           .flags = kNeedsLogin | kNeedsTls});
REGISTER_HSM_HANDLER_SPEC({.opcode = 70004, .fn = HandleUserResync, .name = "oath-user-resync"});

}  // namespace hsmemu::oath
