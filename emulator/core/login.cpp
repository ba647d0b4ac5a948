// Request 17: the challenge/response login (password, password with one-time password, access token; a
// certificate login is a password login on a TLS connection whose client certificate was verified).
#include <array>
#include <cstring>
#include <vector>

#include "core/crypto.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/trace.h"

namespace hsmemu {

REGISTER_HSM_OPTION("scheme", "md5", "login challenge scheme: md5 (id 0), sha3 (id -15) or cmac (id -5)");
REGISTER_HSM_OPTION("login-answer", "sid", "answer to a good login: sid ({-13, session id}) or zero ({0, 0})");
REGISTER_HSM_OPTION("max-login-failures", "0",
                    "consecutive failed logins after which a user is blocked (0: never)");

namespace {

using crypto::Block16;

int32_t SchemeId(const std::string& name) {
  if (name == "md5" || name == "0") return 0;
  if (name == "sha3" || name == "sha3-224" || name == "-15") return wire::kIdChallengeSha3;
  if (name == "cmac" || name == "aes-cmac" || name == "-5") return wire::kIdChallengeCmac;
  throw std::runtime_error("--scheme must be md5, sha3 or cmac");
}

struct LoginSettings {
  int32_t scheme;
  bool answer_zero;
  int64_t max_failures;
  explicit LoginSettings(Emulator& e)
      : scheme(SchemeId(e.Option("scheme"))),
        answer_zero(e.Option("login-answer") == "zero"),
        max_failures(e.OptionInt("max-login-failures")) {
    if (!answer_zero && e.Option("login-answer") != "sid") throw std::runtime_error("--login-answer must be sid or zero");
  }
};

void CheckSettings(Emulator& e) { LoginSettings s(e); }

LoginSettings& Settings(Emulator& e) {
  static LoginSettings s(e);
  return s;
}

// The response R a client computes for the password P (16 bytes), the challenge and the one-time password.
bool PasswordResponse(int32_t scheme, const Block16& p, const Block16& challenge, const std::string& otp, Block16* r) {
  std::vector<uint8_t> b(32 + otp.size());
  Block16 k;
  switch (scheme) {
    case 0:
      k = crypto::Md5(p);
      break;
    case wire::kIdChallengeSha3:
      k = crypto::Sha3_224Prefix(p);
      break;
    case wire::kIdChallengeCmac: {
      Block16 zeros{};
      k = crypto::AesCmac(p, zeros);
      break;
    }
    default:
      return false;
  }
  std::memcpy(b.data(), k.data(), 16);
  std::memcpy(b.data() + 16, challenge.data(), 16);
  if (!otp.empty()) std::memcpy(b.data() + 32, otp.data(), otp.size());
  switch (scheme) {
    case 0:
      *r = crypto::Md5(b);
      break;
    case wire::kIdChallengeSha3:
      *r = crypto::Sha3_224Prefix(b);
      break;
    default:
      *r = crypto::AesCmac(k, b);
      break;
  }
  crypto::Cleanse(b.data(), b.size());
  crypto::Cleanse(k.data(), k.size());
  return true;
}

// The password as the 16 bytes a client sends: zero-padded. A password of more than 16 bytes cannot be typed
// into a login and never matches.
bool PasswordBlock(const std::string& password, Block16* p) {
  if (password.size() > 16) return false;
  p->fill(0);
  std::memcpy(p->data(), password.data(), password.size());
  return true;
}

struct Outcome {
  int32_t code = err::kAccessDenied;  // 0 for success
  LoginKind kind = LoginKind::kNone;
  std::string user;
  uint32_t mask = 0;
  bool must_change = false;
};

Outcome VerifyToken(Emulator& emu, const Block16& response, const uint8_t* user_field, const Block16& challenge) {
  Outcome out;
  std::shared_lock lock(emu.state().mutex());
  auto it = emu.state().tokens.find(std::string(reinterpret_cast<const char*>(user_field), 16));
  if (it == emu.state().tokens.end()) return out;
  const TokenRecord& t = it->second;
  uint8_t m[48];
  std::memcpy(m, t.token.data(), 32);
  std::memcpy(m + 32, challenge.data(), 16);
  Block16 key;
  std::memcpy(key.data(), t.token.data() + 16, 16);
  Block16 expected = crypto::AesCmac(key, m);
  crypto::Cleanse(m, sizeof m);
  crypto::Cleanse(key.data(), key.size());
  if (!crypto::EqualConstTime(expected, response)) return out;
  if (t.expired) {
    out.code = err::kPasswordExpired;
    return out;
  }
  out.code = 0;
  out.kind = LoginKind::kToken;
  out.user = t.user;
  out.mask = t.mask;
  return out;
}

Outcome VerifyPassword(Emulator& emu, int32_t scheme, bool with_otp, const Block16& response,
                       const std::string& name, const Block16& challenge) {
  Outcome out;
  auto& settings = Settings(emu);
  std::unique_lock lock(emu.state().mutex());
  auto it = emu.state().users.find(name);
  if (it == emu.state().users.end()) return out;
  UserRecord& u = it->second;
  if (u.blocked) {
    out.code = err::kUserBlocked;
    return out;
  }
  Block16 p, r;
  bool match = false;
  bool replay = false;
  if (PasswordBlock(u.password, &p)) {
    if (!with_otp) {
      match = PasswordResponse(scheme, p, challenge, "", &r) && crypto::EqualConstTime(r, response);
    } else {
      for (size_t i = 0; i < u.otps.size() && !match; ++i) {
        if (PasswordResponse(scheme, p, challenge, u.otps[i], &r) && crypto::EqualConstTime(r, response)) {
          match = true;
          u.used_otps.push_back(u.otps[i]);
          u.otps.erase(u.otps.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      for (size_t i = 0; i < u.used_otps.size() && !match && !replay; ++i) {
        replay = PasswordResponse(scheme, p, challenge, u.used_otps[i], &r) && crypto::EqualConstTime(r, response);
      }
    }
    crypto::Cleanse(p.data(), p.size());
  }
  if (replay) {
    out.code = err::kReplayDetected;
    return out;
  }
  if (!match) {
    ++u.failures;
    if (settings.max_failures > 0 && u.failures >= static_cast<uint64_t>(settings.max_failures)) u.blocked = true;
    return out;
  }
  u.failures = 0;
  out.code = 0;
  out.kind = with_otp ? LoginKind::kOneTimePassword : LoginKind::kPassword;
  out.user = u.name;
  out.mask = u.mask;
  out.must_change = u.must_change;
  return out;
}

void HandleLogin(Session& s, const Request&, ReplyWriter& reply) {
  Emulator& emu = s.emu();
  if (s.logged_in()) throw Refusal(err::kInvalidOperation);
  auto& settings = Settings(emu);
  int32_t scheme = settings.scheme;
  size_t challenge_len = 16;
  Faults& f = emu.faults();
  if (f.any()) {
    if (auto id = f.Take("challenge-id")) scheme = static_cast<int32_t>(*id);
    if (auto n = f.Take("challenge-len"); n && *n >= 0 && *n <= 4096) challenge_len = static_cast<size_t>(*n);
  }
  std::vector<uint8_t> challenge(challenge_len);
  crypto::RandomBytes(challenge);
  if (!reply.Raw(scheme, static_cast<int32_t>(challenge.size()), challenge)) return;

  uint8_t answer[32];
  if (!s.ReadExact(answer, sizeof answer)) {
    s.CloseAfterReply();
    return;
  }
  Block16 response, c16{};
  std::memcpy(response.data(), answer, 16);
  if (!challenge.empty()) std::memcpy(c16.data(), challenge.data(), std::min<size_t>(16, challenge.size()));
  const uint8_t* user_field = answer + 16;
  size_t name_len = 0;
  while (name_len < 16 && user_field[name_len] != 0) ++name_len;
  std::string name(reinterpret_cast<const char*>(user_field), name_len);

  uint16_t type = s.session_type();
  Outcome out;
  if ((type & 0x4000) != 0) {
    out = VerifyToken(emu, response, user_field, c16);
  } else {
    out = VerifyPassword(emu, scheme, (type & 0x8000) != 0, response, name, c16);
  }
  crypto::Cleanse(answer, sizeof answer);

  if (f.any()) {
    if (auto code = f.Take("login-refusal")) out.code = static_cast<int32_t>(*code);
    if (auto id = f.Take("login-final-id")) {
      emu.counters().Add("login_failures");
      reply.Raw(static_cast<int32_t>(*id), 0, {});
      return;
    }
  }
  if (out.code != 0) {
    emu.counters().Add("login_failures");
    Trace("connection %llu: login refused with %d", static_cast<unsigned long long>(s.number()), out.code);
    reply.Error(out.code);
    return;
  }
  uint32_t sid = emu.NextSessionId();
  s.SetLogin(out.kind, out.user, out.mask, out.must_change, sid);
  emu.counters().Add("logins");
  switch (out.kind) {
    case LoginKind::kOneTimePassword: emu.counters().Add("logins.otp"); break;
    case LoginKind::kToken: emu.counters().Add("logins.token"); break;
    default: emu.counters().Add("logins.password"); break;
  }
  if (s.client_certificate()) emu.counters().Add("logins.certificate");
  if (out.must_change) {
    emu.counters().Add("logins.must_change");
    reply.Error(err::kPasswordExpired);
    return;
  }
  if (settings.answer_zero) {
    reply.Ok();
  } else {
    reply.Value(static_cast<int32_t>(sid));
  }
}

}  // namespace

// Checked at start so that a bad --scheme stops the program instead of the first login.
REGISTER_HSM_MODULE("login", CheckSettings, nullptr);

REGISTER_HSM_HANDLER_SPEC({.opcode = wire::kOpLogin, .fn = HandleLogin, .name = "login", .body = NoBody,
                           .flags = kAnonymousAllowed | kDuringPasswordChange});

}  // namespace hsmemu
