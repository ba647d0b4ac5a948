// Token blobs that applications keep: issue (70001), check (70002), resynchronise (70005) and the next
// one-time password (70007). The blob travels encrypted under a master key (an AES key of the caller); the
// HSM opens it, works on it and answers the updated blob, sealed again.
#include <openssl/crypto.h>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "oath/otp.h"

namespace hsmemu::oath {

namespace {

constexpr size_t kShortName = 33;
constexpr size_t kLongName = 50;
constexpr size_t kOtpField = 16;
constexpr size_t kResyncOtpField = 17;

// A master key name field: 1 to width - 1 characters and a NUL.
std::string ReadKeyName(ByteReader& in, size_t width) {
  auto field = in.Bytes(width);
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  if (n == 0 || n == width) throw Refusal(err::kInvalidName);
  return std::string(reinterpret_cast<const char*>(field.data()), n);
}

// An OTP text field (cut at its first NUL). The text is a secret: wiped by the caller.
std::string ReadOtp(ByteReader& in, size_t width) { return in.FixedText(width); }

struct WipedText {
  std::string text;
  ~WipedText() { crypto::Cleanse(text.data(), text.size()); }
};

void HandleIssue(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 45) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  const std::string name = ReadKeyName(in, kShortName);
  const uint8_t seed_len = in.U8();
  TokenState t;
  t.digits = in.U8();
  t.time_step = in.U16();
  t.t0 = static_cast<int64_t>(in.U64());
  if (seed_len == 0 || seed_len > kMaxSeed) throw Refusal(err::kInvalidPayload);
  if (t.digits < 6 || t.digits > 10) throw Refusal(err::kInvalidPayload);
  const std::vector<uint8_t> key = MasterKey(s, name);
  const int64_t now = NowSeconds();
  if (t.time_step == 0) {
    t.t0 = 0;
    t.moving_factor = 0;  // a new seed: its first value is the one of counter 0
  } else {
    const uint64_t step = TimeStep(t, now);
    t.moving_factor = step >= 5 ? step - 5 : 0;  // as the library's own time blobs start
  }
  t.seed.resize(seed_len);
  crypto::RandomBytes(t.seed);
  reply.Ok(SealBlob(key, t));
}

void HandleCheck(Session& s, const Request& req, ReplyWriter& reply) {
  ByteReader in(req.body);
  const std::string name = ReadKeyName(in, kShortName);
  WipedText otp{ReadOtp(in, kOtpField)};
  in.U8();  // flags: none defined
  const std::vector<uint8_t> key = MasterKey(s, name);
  TokenState t = OpenBlob(key, in.Rest());
  const Outcome outcome = Check(t, NowSeconds(), [&](const std::string& candidate) {
    return candidate.size() == otp.text.size() && CRYPTO_memcmp(candidate.data(), otp.text.data(), candidate.size()) == 0;
  });
  if (outcome == Outcome::kReplay) {
    s.emu().counters().Add("oath.replays");
    throw Refusal(err::kReplayDetected);
  }
  if (outcome != Outcome::kMatch) {
    s.emu().counters().Add("oath.refusals");
    throw Refusal(err::kOperationFailed);
  }
  s.emu().counters().Add("oath.accepted");
  reply.Ok(SealBlob(key, t));
}

void HandleBlobResync(Session& s, const Request& req, ReplyWriter& reply) {
  ByteReader in(req.body);
  const std::string name = ReadKeyName(in, kShortName);
  WipedText first{ReadOtp(in, kResyncOtpField)};
  WipedText second{ReadOtp(in, kResyncOtpField)};
  const std::vector<uint8_t> key = MasterKey(s, name);
  TokenState t = OpenBlob(key, in.Rest());
  if (!Resync(t, NowSeconds(), first.text, second.text)) {
    s.emu().counters().Add("oath.refusals");
    throw Refusal(err::kOperationFailed);
  }
  s.emu().counters().Add("oath.resyncs");
  reply.Ok(SealBlob(key, t));
}

void HandleNextOtp(Session& s, const Request& req, ReplyWriter& reply) {
  ByteReader in(req.body);
  const std::string name = ReadKeyName(in, kLongName);
  in.U8();  // the room the client has: it cuts the text itself
  const std::vector<uint8_t> key = MasterKey(s, name);
  TokenState t = OpenBlob(key, in.Rest());
  WipedText otp{NextOtp(t, NowSeconds())};
  std::vector<uint8_t> out(otp.text.begin(), otp.text.end());
  out.push_back(0);
  reply.Ok(out);
  crypto::Cleanse(out.data(), out.size());
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 70001, .fn = HandleIssue, .name = "oath-issue-blob"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 70002, .fn = HandleCheck, .name = "oath-check-otp"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 70005, .fn = HandleBlobResync, .name = "oath-blob-resync"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 70007, .fn = HandleNextOtp, .name = "oath-next-otp"});

}  // namespace hsmemu::oath
