// Request 17: the challenge/response login (password, password with one-time password, access token; a
// certificate login is a password login on a TLS connection whose client certificate was verified).
#include <array>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/trace.h"
#include "core/ip_filter.h"
#include "core/users.h"
#include "oath/otp.h"

namespace hsmemu {

REGISTER_HSM_OPTION("scheme", "md5", "login challenge scheme: md5 (id 0), sha3 (id -15) or cmac (id -5)");
REGISTER_HSM_OPTION("login-answer", "sid", "answer to a good login: sid ({-13, session id}) or zero ({0, 0})");
REGISTER_HSM_OPTION("max-login-failures", "0",
                    "consecutive failed logins after which a user is blocked (0: never)");

namespace {

using crypto::Block16;

struct LoginSettings {
  int32_t scheme;
  bool answer_zero;
  explicit LoginSettings(Emulator& e) : scheme(LoginScheme(e)), answer_zero(e.Option("login-answer") == "zero") {
    if (!answer_zero && e.Option("login-answer") != "sid") throw std::runtime_error("--login-answer must be sid or zero");
    int64_t n = e.OptionInt("max-login-failures");
    if (n < 0 || n > 255) throw std::runtime_error("--max-login-failures must be 0 to 255");
  }
};

void CheckSettings(Emulator& e) { LoginSettings s(e); }

LoginSettings& Settings(Emulator& e) {
  static LoginSettings s(e);
  return s;
}

// The response R a client computes from its login key K, the challenge and the one-time password.
Block16 PasswordResponse(int32_t scheme, const Block16& k, const Block16& challenge, const std::string& otp) {
  std::vector<uint8_t> b(32 + otp.size());
  std::memcpy(b.data(), k.data(), 16);
  std::memcpy(b.data() + 16, challenge.data(), 16);
  if (!otp.empty()) std::memcpy(b.data() + 32, otp.data(), otp.size());
  Block16 r;
  switch (scheme) {
    case 0:
      r = crypto::Md5(b);
      break;
    case wire::kIdChallengeSha3:
      r = crypto::Sha3_224Prefix(b);
      break;
    default:
      r = crypto::AesCmac(k, b);
      break;
  }
  crypto::Cleanse(b.data(), b.size());
  return r;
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
  // Several tokens may share the id (every token a user issues carries the user's name): the response
  // tells which one answered.
  const std::string id(reinterpret_cast<const char*>(user_field), 16);
  const TokenRecord* found = nullptr;
  for (auto it = emu.state().tokens.lower_bound(id); it != emu.state().tokens.end() && it->first.compare(0, 16, id) == 0;
       ++it) {
    const TokenRecord& t = it->second;
    uint8_t m[48];
    std::memcpy(m, t.token.data(), 32);
    std::memcpy(m + 32, challenge.data(), 16);
    Block16 key;
    std::memcpy(key.data(), t.token.data() + 16, 16);
    Block16 expected = crypto::AesCmac(key, m);
    crypto::Cleanse(m, sizeof m);
    crypto::Cleanse(key.data(), key.size());
    if (crypto::EqualConstTime(expected, response)) found = &t;
  }
  if (found == nullptr) return out;
  const TokenRecord& t = *found;
  if (t.ExpiredAt(NowSeconds())) {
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
                       const std::string& name, const Block16& challenge, const std::string& address,
                       const std::string* client_certificate, bool certificate_from_ca) {
  Outcome out;
  std::unique_lock lock(emu.state().mutex());
  auto it = emu.state().users.find(name);
  if (it == emu.state().users.end()) return out;
  UserRecord& u = it->second;
  if (u.blocked) {
    out.code = err::kUserBlocked;
    return out;
  }
  if (!UserAddressAllowed(emu, u.name, address)) return out;
  // On a certificate connection the certificate must be the one bound to the user or, for a user without
  // one, a certificate of the configured CA.
  if (client_certificate != nullptr &&
      (u.certificate.empty() ? !certificate_from_ca : *client_certificate != u.certificate)) {
    return out;
  }
  Block16 r;
  bool match = false;
  bool replay = false;
  // A key kept under another scheme (a state folder of an instance with another --scheme) cannot answer
  // this instance's challenge: such a user logs in again once the password is set anew.
  if (u.can_log_in && u.key_scheme == scheme) {
    if (!with_otp) {
      // A user with an OATH token logs in with its one-time password: the password alone is not enough.
      r = PasswordResponse(scheme, u.login_key, challenge, "");
      match = !u.oath.present && crypto::EqualConstTime(r, response);
    } else if (u.oath.present) {
      // The token's generator stands in for the list of one-time passwords.
      oath::TokenState t = oath::FromUser(u.oath);
      const oath::Outcome outcome = oath::Check(t, NowSeconds(), [&](const std::string& otp) {
        r = PasswordResponse(scheme, u.login_key, challenge, otp);
        return crypto::EqualConstTime(r, response);
      });
      match = outcome == oath::Outcome::kMatch;
      replay = outcome == oath::Outcome::kReplay;
      if (match) oath::ToUser(t, &u.oath);
    } else {
      for (size_t i = 0; i < u.otps.size() && !match; ++i) {
        r = PasswordResponse(scheme, u.login_key, challenge, u.otps[i]);
        if (crypto::EqualConstTime(r, response)) {
          match = true;
          u.used_otps.push_back(u.otps[i]);
          u.otps.erase(u.otps.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      for (size_t i = 0; i < u.used_otps.size() && !match && !replay; ++i) {
        r = PasswordResponse(scheme, u.login_key, challenge, u.used_otps[i]);
        replay = crypto::EqualConstTime(r, response);
      }
    }
  }
  if (replay) {
    out.code = err::kReplayDetected;
    return out;
  }
  if (!match) {
    ++u.failures;
    uint8_t threshold = GetPolicy(emu)[0];
    if (threshold > 0 && u.failures >= threshold) u.blocked = true;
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
    const std::string* certificate = s.client_certificate() ? &s.client_certificate_der() : nullptr;
    out = VerifyPassword(emu, scheme, (type & 0x8000) != 0, response, name, c16, s.peer_address(), certificate,
                         s.client_certificate_from_ca());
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
