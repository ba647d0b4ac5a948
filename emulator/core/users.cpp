/*
 * Derives login keys from passwords, keeps the password policy and edits users and tokens for
 * start options and control commands. Specs and command arguments are parsed and checked into
 * local records, which then go into the maps of State under its mutex, exclusive for changes and
 * shared for reads. The policy lives in a State extension with a mutex of its own. Passwords are
 * reduced to a key on the way in, so later checks derive the key again and compare.
 */
#include "core/users.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/emulator.h"
#include "core/errors.h"
#include "core/hex.h"
#include "core/registry_internal.h"
#include "core/reply.h"

namespace hsmemu {

REGISTER_HSM_OPTION("master-user", "master", "the user that can never be removed");

// Accepts a scheme by name or by number and throws on anything else. SetPassword calls it for each
// password, so the result is stored with the user and later checks use that stored scheme.
int32_t LoginScheme(Emulator& emu) {
  const std::string& name = emu.Option("scheme");
  if (name == "md5" || name == "0") return 0;
  if (name == "sha3" || name == "sha3-224" || name == "-15") return wire::kIdChallengeSha3;
  if (name == "cmac" || name == "aes-cmac" || name == "-5") return wire::kIdChallengeCmac;
  throw std::runtime_error("--scheme must be md5, sha3 or cmac");
}

// `p` is the password padded with zeros to 16 bytes. An unknown scheme returns false and leaves
// *key as it was.
bool LoginKey(int32_t scheme, const crypto::Block16& p, crypto::Block16* key) {
  switch (scheme) {
    case 0:
      *key = crypto::Md5(p);
      return true;
    case wire::kIdChallengeSha3:
      *key = crypto::Sha3_224Prefix(p);
      return true;
    case wire::kIdChallengeCmac: {
      // The CMAC is computed from the padded password and a block of 16 zero bytes.
      crypto::Block16 zeros{};
      *key = crypto::AesCmac(p, zeros);
      return true;
    }
    default:
      return false;
  }
}

namespace {

// The key a login under `scheme` proves for `password`; false when the password cannot be typed into a login.
bool KeyOf(int32_t scheme, std::string_view password, crypto::Block16* key) {
  // Longer passwords are refused rather than cut: cutting would make two passwords with the same
  // first 16 bytes interchangeable.
  if (password.size() > 16) return false;
  crypto::Block16 p{};
  std::memcpy(p.data(), password.data(), password.size());
  bool ok = LoginKey(scheme, p, key);
  // Wipes the padded copy of the password once the key is derived.
  crypto::Cleanse(p.data(), p.size());
  return ok;
}

}  // namespace

// Replaces scheme, key and `can_log_in` together, as they only make sense as a set. With a 20-byte
// password KeyOf fails, so the user exists but PasswordMatches refuses every password. Takes no
// lock: the caller must own the record or hold the state mutex.
void SetPassword(Emulator& emu, UserRecord& u, std::string_view password) {
  u.key_scheme = LoginScheme(emu);
  u.can_log_in = KeyOf(u.key_scheme, password, &u.login_key);
  if (!u.can_log_in) u.login_key.fill(0);
}

// Tests `can_log_in` first, since the zeroed key of such a record stands for no password. The key
// is derived with the record's own scheme, and the comparison takes the same time wherever the
// bytes differ.
bool PasswordMatches(const UserRecord& u, std::string_view password) {
  crypto::Block16 k;
  bool ok = u.can_log_in && KeyOf(u.key_scheme, password, &k) && crypto::EqualConstTime(k, u.login_key);
  crypto::Cleanse(k.data(), k.size());
  return ok;
}

const std::string& MasterUser(Emulator& emu) { return emu.Option("master-user"); }

// ----- password policy

namespace {

// `bytes` holds valid values only once `initialised` is set, so reach it through Policy(), which
// sees to that.
struct PolicyState {
  std::mutex mutex;
  bool initialised = false;
  PasswordPolicy bytes{};
};

// Byte 2 must be zero. Byte 3, the minimum length, is 0 for none or 8 to 16. Bytes 4 to 6 are the
// least numbers of special, upper-case and lower-case characters, and together must fit in 16: 6,
// 6 and 5 make 17 and are refused. The sum is done in int, so it cannot wrap.
bool PolicyValid(const PasswordPolicy& p) {
  if (p[2] != 0) return false;
  if (p[3] != 0 && (p[3] < 8 || p[3] > 16)) return false;
  return p[4] + p[5] + p[6] <= 16;
}

// Fills in the defaults on first use, under the lock. It releases the mutex before returning and
// callers take it again, so never call this with that mutex held: it is not recursive.
PolicyState& Policy(Emulator& emu) {
  auto& st = emu.state().Extension<PolicyState>();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (!st.initialised) {
    // The emulator starts without a policy except the blocking threshold of --max-login-failures.
    int64_t n = emu.OptionInt("max-login-failures");
    // Byte 0 is a single byte, so a threshold of 300 becomes 255 and a negative one 0.
    st.bytes[0] = static_cast<uint8_t>(std::clamp<int64_t>(n, 0, 255));
    st.initialised = true;
  }
  return st;
}

}  // namespace

// Returns a copy, so the caller can evaluate one consistent policy without holding the lock.
PasswordPolicy GetPolicy(Emulator& emu) {
  auto& st = Policy(emu);
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.bytes;
}

// An invalid policy changes nothing. Going through Policy() first matters: otherwise the first
// later read would overwrite the new bytes with the defaults.
bool SetPolicy(Emulator& emu, const PasswordPolicy& policy) {
  if (!PolicyValid(policy)) return false;
  auto& st = Policy(emu);
  std::lock_guard<std::mutex> lock(st.mutex);
  st.bytes = policy;
  return true;
}

// Returns 0 when the password is acceptable. Digits count towards the length only. With a minimum
// length of 8 and one character of each class required, "Abcdef1!" passes with 8 characters, 1
// special, 1 upper and 5 lower.
int32_t CheckNewPassword(Emulator& emu, std::string_view password, size_t max_length) {
  if (password.empty() || password.size() > max_length) return err::kPasswordPolicy;
  PasswordPolicy p = GetPolicy(emu);
  size_t special = 0, upper = 0, lower = 0;
  // The unsigned type matters: the ctype functions are undefined for negative values, which a
  // plain char above 127 can be.
  for (unsigned char c : password) {
    if (std::isupper(c)) {
      ++upper;
    } else if (std::islower(c)) {
      ++lower;
    } else if (!std::isdigit(c)) {
      ++special;
    }
  }
  if (password.size() < p[3] || special < p[4] || upper < p[5] || lower < p[6]) return err::kPasswordPolicy;
  return 0;
}

// Returns the reason for refusing the name, or an empty string when it is fine, so that options
// and commands can each report it in their own way.
std::string CheckUserName(const std::string& name) {
  if (name.empty()) return "empty user name";
  if (name.size() > kMaxUserName) return "user name longer than 16 characters";
  if (name.find('\0') != std::string::npos) return "user name with a NUL";
  // "/" splits "owner/object" names, so it cannot be part of a user name.
  if (name.find('/') != std::string::npos) return "user name with a /";
  return "";
}

namespace {

// Keeps empty fields, because their position has meaning: "a::b" gives "a", "" and "b". Empty text
// gives one empty field.
std::vector<std::string> SplitColons(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Exactly `n` bytes of hex into `out`.
bool FromHex(const std::string& text, uint8_t* out, size_t n) {
  std::vector<uint8_t> bytes;
  // The length is checked before copying, so `out` is neither overrun nor partly written on
  // failure.
  if (!hex::Decode(text, &bytes) || bytes.size() != n) return false;
  std::copy(bytes.begin(), bytes.end(), out);
  return true;
}

// Parsed as 64 bits so that 0xFFFFFFFF fits, while -1 and larger values are refused instead of
// wrapping.
uint32_t ParseMask(const std::string& s) {
  int64_t v = ParseInt(s);
  if (v < 0 || v > 0xFFFFFFFFLL) throw ControlError("mask out of range");
  return static_cast<uint32_t>(v);
}

bool ParseBool(const std::string& s) {
  if (s == "1" || s == "true" || s == "yes") return true;
  if (s == "0" || s == "false" || s == "no") return false;
  throw ControlError("not a boolean: " + s);
}

// A NUL would vanish in the zero padding of KeyOf: "ab" and "ab" followed by a NUL would give the
// same key. Lengths from 17 to 64 are allowed here although such a password cannot log in.
void CheckPassword(const std::string& p) {
  if (p.size() > kMaxPassword) throw ControlError("password longer than 64 bytes");
  if (p.find('\0') != std::string::npos) throw ControlError("password with a NUL");
}

}  // namespace

// Builds a record without adding it to the state. Fields are split before they are
// percent-decoded, so a name or password can hold a colon written as %3A.
UserRecord ParseUserSpec(Emulator& emu, const std::string& spec) {
  auto f = SplitColons(spec);
  if (f.size() < 2 || f.size() > 4) throw std::runtime_error("--user needs NAME:PASSWORD[:MASK[:FLAGS]]");
  UserRecord u;
  u.name = PercentDecode(f[0]);
  std::string password = PercentDecode(f[1]);
  if (auto why = CheckUserName(u.name); !why.empty()) throw std::runtime_error("--user: " + why);
  CheckPassword(password);
  SetPassword(emu, u, password);
  // A missing or empty mask grants all bits, so "bob:pw::blocked" sets a flag without naming a
  // mask.
  u.mask = f.size() > 2 && !f[2].empty() ? ParseMask(f[2]) : 0xFFFFFFFFu;
  if (f.size() > 3) {
    size_t start = 0;
    // Walks the comma list. For "blocked,must-change" the first comma is at 7, so the next flag
    // starts at 8. Empty flags are skipped, which also covers an empty field.
    while (start <= f[3].size()) {
      size_t c = f[3].find(',', start);
      std::string flag = f[3].substr(start, c == std::string::npos ? std::string::npos : c - start);
      if (flag == "blocked") {
        u.blocked = true;
      } else if (flag == "must-change") {
        u.must_change = true;
      } else if (!flag.empty()) {
        throw std::runtime_error("--user: unknown flag " + flag);
      }
      if (c == std::string::npos) break;
      start = c + 1;
    }
  }
  return u;
}

// Like ParseUserSpec, returns a record that is not yet stored. The user name is not looked up, and
// `expires` stays -1, so only the flag can make this token expired.
TokenRecord ParseTokenSpec(const std::string& spec) {
  auto f = SplitColons(spec);
  if (f.empty() || f.size() > 4) throw std::runtime_error("--token needs HEX64[:MASK[:USER[:expired]]]");
  TokenRecord t;
  if (!FromHex(f[0], t.token.data(), t.token.size())) throw std::runtime_error("a token is 64 hex digits");
  t.mask = f.size() > 1 && !f[1].empty() ? ParseMask(f[1]) : 0xFFFFFFFFu;
  if (f.size() > 2) t.user = PercentDecode(f[2]);
  if (f.size() > 3) {
    if (f[3] != "expired") throw std::runtime_error("--token: the fourth field can only be 'expired'");
    t.expired = true;
  }
  return t;
}

// The length is passed explicitly because token bytes may be zero, and a C string would end there.
std::string TokenKey(const TokenRecord& t) { return std::string(reinterpret_cast<const char*>(t.token.data()), t.token.size()); }

// ----- control commands

namespace {

// Changes only the fields that were given. A bad value throws midway with earlier fields already
// set, so callers pass a record that is not yet in the map. It takes no state lock, so user-set
// may call it while holding one.
void ApplyUserFields(Emulator& emu, UserRecord& u, const ControlArgs& args) {
  if (args.Has("password")) {
    std::string password = args.Get("password");
    CheckPassword(password);
    SetPassword(emu, u, password);
  }
  if (args.Has("pa-state")) u.partition_state = static_cast<uint32_t>(args.GetInt("pa-state", 1));
  if (args.Has("mask")) u.mask = ParseMask(args.Get("mask"));
  if (args.Has("blocked")) u.blocked = ParseBool(args.Get("blocked"));
  if (args.Has("must-change")) u.must_change = ParseBool(args.Get("must-change"));
  if (args.Has("failures")) u.failures = static_cast<uint32_t>(args.GetInt("failures", 0));
}

ControlResult CtlUserAdd(Emulator& emu, const ControlArgs& args) {
  auto pos = args.Positional();
  if (pos.size() != 2) throw ControlError("user-add NAME PASSWORD [mask=M] [blocked=0|1] [must-change=0|1]");
  UserRecord u;
  u.name = pos[0];
  // Set before the optional fields, since a record's own default mask is 0.
  u.mask = 0xFFFFFFFFu;
  if (auto why = CheckUserName(u.name); !why.empty()) return ControlResult::Error(why);
  CheckPassword(pos[1]);
  SetPassword(emu, u, pos[1]);
  ApplyUserFields(emu, u, args);
  std::unique_lock lock(emu.state().mutex());
  // emplace both tests and inserts under the exclusive lock, so of two simultaneous adds of one
  // name only one succeeds.
  if (!emu.state().users.emplace(u.name, u).second) return ControlResult::Error("user exists");
  return ControlResult::Ok();
}

ControlResult CtlUserSet(Emulator& emu, const ControlArgs& args) {
  auto pos = args.Positional();
  if (pos.size() != 1) throw ControlError("user-set NAME [password=P] [mask=M] [blocked=0|1] [must-change=0|1] [failures=N] [pa-state=N]");
  std::unique_lock lock(emu.state().mutex());
  auto it = emu.state().users.find(pos[0]);
  if (it == emu.state().users.end()) return ControlResult::Error("no such user");
  // Works on a copy: if a later argument is malformed, the exception leaves the stored user
  // untouched.
  UserRecord copy = it->second;
  ApplyUserFields(emu, copy, args);
  it->second = std::move(copy);
  return ControlResult::Ok();
}

// The lock is held until the reply text is built, because `u` refers into the map. One-time
// passwords are reported by number only.
ControlResult CtlUserGet(Emulator& emu, const ControlArgs& args) {
  std::shared_lock lock(emu.state().mutex());
  auto it = emu.state().users.find(args.Arg(0));
  if (it == emu.state().users.end()) return ControlResult::Error("no such user");
  const UserRecord& u = it->second;
  char mask[16];
  std::snprintf(mask, sizeof mask, "0x%08X", u.mask);
  return ControlResult::Ok("mask=" + std::string(mask) + " blocked=" + (u.blocked ? "1" : "0") +
                           " must-change=" + (u.must_change ? "1" : "0") + " failures=" + std::to_string(u.failures) +
                           " otps=" + std::to_string(u.otps.size()) + " certificate=" +
                           (u.certificate.empty() ? "0" : "1") + " pa-state=" + std::to_string(u.partition_state) +
                           " oath=" + (u.oath.present ? "1" : "0") +
                           " oath-factor=" + std::to_string(u.oath.moving_factor) + " oath-t0=" + std::to_string(u.oath.t0));
}

// The password is not kept, so tests ask whether a password is the user's.
ControlResult CtlUserCheck(Emulator& emu, const ControlArgs& args) {
  // A shared lock is enough: a mismatch here does not raise the user's failure count.
  std::shared_lock lock(emu.state().mutex());
  auto it = emu.state().users.find(args.Arg(0));
  if (it == emu.state().users.end()) return ControlResult::Error("no such user");
  return ControlResult::Ok(PasswordMatches(it->second, args.Arg(1)) ? "match" : "mismatch");
}

// Removes the user record only; tokens that name this user stay in their map.
ControlResult CtlUserDel(Emulator& emu, const ControlArgs& args) {
  std::unique_lock lock(emu.state().mutex());
  if (emu.state().users.erase(args.Arg(0)) == 0) return ControlResult::Error("no such user");
  return ControlResult::Ok();
}

ControlResult CtlUsers(Emulator& emu, const ControlArgs&) {
  std::shared_lock lock(emu.state().mutex());
  std::string out;
  // Names come out in the map's sorted order. With no users the text is empty.
  for (auto& [name, u] : emu.state().users) out += (out.empty() ? "" : " ") + PercentEncode(name);
  return ControlResult::Ok(out);
}

ControlResult CtlOtpAdd(Emulator& emu, const ControlArgs& args) {
  std::string otp = args.Arg(1);
  if (otp.empty() || otp.size() > 100) return ControlResult::Error("a one-time password has 1 to 100 bytes");
  std::unique_lock lock(emu.state().mutex());
  auto it = emu.state().users.find(args.Arg(0));
  if (it == emu.state().users.end()) return ControlResult::Error("no such user");
  // Appends without looking for duplicates, so a value added twice is held twice.
  it->second.otps.push_back(otp);
  return ControlResult::Ok();
}

// A token spec of a control command into *out; a malformed one gives the command's error reply.
std::optional<ControlResult> ParseTokenArg(const std::string& spec, TokenRecord* out) {
  try {
    *out = ParseTokenSpec(spec);
  } catch (const std::runtime_error& e) {
    return ControlResult::Error(e.what());
  }
  return std::nullopt;
}

// Rebuilds a spec string so that command and option share one parser. The mask is written in
// decimal, and the user name is encoded because ParseTokenSpec decodes it.
ControlResult CtlTokenAdd(Emulator& emu, const ControlArgs& args) {
  std::string spec = args.Arg(0) + ":" + std::to_string(args.GetInt("mask", 0xFFFFFFFFLL)) + ":" +
                     PercentEncode(args.Get("user")) + (args.Get("expired") == "1" ? ":expired" : "");
  TokenRecord t;
  if (auto error = ParseTokenArg(spec, &t)) return *error;
  std::unique_lock lock(emu.state().mutex());
  // Assignment replaces a token with the same 32 bytes, mask and user included, whereas user-add
  // refuses an existing name.
  emu.state().tokens[TokenKey(t)] = t;
  return ControlResult::Ok();
}

ControlResult CtlTokenSet(Emulator& emu, const ControlArgs& args) {
  // Serves only to check the hex and form the map key; its mask and user are not used.
  TokenRecord probe;
  if (auto error = ParseTokenArg(args.Arg(0), &probe)) return *error;
  std::unique_lock lock(emu.state().mutex());
  auto it = emu.state().tokens.find(TokenKey(probe));
  if (it == emu.state().tokens.end() || it->second.token != probe.token) return ControlResult::Error("no such token");
  if (args.Has("expired")) it->second.expired = ParseBool(args.Get("expired"));
  if (args.Has("mask")) it->second.mask = ParseMask(args.Get("mask"));
  return ControlResult::Ok();
}

ControlResult CtlTokenDel(Emulator& emu, const ControlArgs& args) {
  TokenRecord probe;
  if (auto error = ParseTokenArg(args.Arg(0), &probe)) return *error;
  std::unique_lock lock(emu.state().mutex());
  // Deletes by all 32 bytes, so other tokens with the same 16 id bytes remain.
  if (emu.state().tokens.erase(TokenKey(probe)) == 0) return ControlResult::Error("no such token");
  return ControlResult::Ok();
}

}  // namespace

REGISTER_HSM_CONTROL("user-add", CtlUserAdd,
                     "user-add NAME PASSWORD [mask=M] [blocked=0|1] [must-change=0|1] (mask defaults to 0xFFFFFFFF)");
REGISTER_HSM_CONTROL("user-set", CtlUserSet,
                     "user-set NAME [password=P] [mask=M] [blocked=0|1] [must-change=0|1] [failures=N] [pa-state=N]");
REGISTER_HSM_CONTROL("user-get", CtlUserGet,
                     "user-get NAME -> OK mask=0xMMMMMMMM blocked=0|1 must-change=0|1 failures=N otps=N certificate=0|1 "
                     "pa-state=N oath=0|1 oath-factor=N oath-t0=T");
REGISTER_HSM_CONTROL("user-check", CtlUserCheck, "user-check NAME PASSWORD -> OK match|mismatch");
REGISTER_HSM_CONTROL("user-del", CtlUserDel, "user-del NAME");
REGISTER_HSM_CONTROL("users", CtlUsers, "users -> OK NAME ...");
REGISTER_HSM_CONTROL("otp-add", CtlOtpAdd, "otp-add NAME OTP: one more one-time password the user may log in with once");
REGISTER_HSM_CONTROL("token-add", CtlTokenAdd, "token-add HEX64 [mask=M] [user=NAME] [expired=0|1]");
REGISTER_HSM_CONTROL("token-set", CtlTokenSet, "token-set HEX64 [mask=M] [expired=0|1]");
REGISTER_HSM_CONTROL("token-del", CtlTokenDel, "token-del HEX64");

}  // namespace hsmemu
