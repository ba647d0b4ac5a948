// One-time passwords of OATH tokens: HOTP (RFC 4226) and TOTP (RFC 6238) values, the windows in which the
// HSM accepts them, resynchronisation, and the 160-byte token blob that applications keep encrypted under
// a master key of the HSM.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/session.h"
#include "core/state.h"

namespace hsmemu::oath {

// HOTP counters accepted ahead of the moving factor, and time steps accepted either side of the current one.
inline constexpr uint64_t kEventWindow = 10;
inline constexpr uint64_t kTimeWindow = 2;
// Resynchronisation searches this many counters ahead, or time steps either side.
inline constexpr uint64_t kResyncWindow = 1000;
// Moving factors stay below this bound, so that a window never wraps.
inline constexpr uint64_t kMaxMovingFactor = uint64_t{1} << 62;

inline constexpr size_t kMaxSeed = 128;
inline constexpr size_t kBlobSize = 160;

// The state of a token, whether a user's (OathToken) or an application's blob.
struct TokenState {
  std::vector<uint8_t> seed;
  uint64_t moving_factor = 0;
  uint8_t digits = 6;       // 0: any of 6, 7 or 8 (user tokens, whose record carries no length)
  uint16_t time_step = 0;   // 0: event token
  int64_t t0 = 0;
  ~TokenState();
};

// HOTP value of `seed` at `counter` with `digits` decimal digits (dynamic truncation, zero-padded).
std::string Hotp(std::span<const uint8_t> seed, uint64_t counter, unsigned digits);

// The time step of `now` for a time token; Refusal(5550) when `now` lies before T0 or the step would pass
// the moving-factor bound, Refusal(5551) for a time step of 0.
uint64_t TimeStep(const TokenState& t, int64_t now);

enum class Outcome { kNoMatch, kMatch, kReplay };

// Checks a one-time password, given as a predicate that tells whether a candidate text is it. A match in
// the window advances the moving factor past the value matched; a match behind the moving factor (a value
// already used) is a replay and changes nothing.
using OtpTest = std::function<bool(const std::string& candidate)>;
Outcome Check(TokenState& t, int64_t now, const OtpTest& is_otp);

// Resynchronises with two consecutive one-time passwords searched in the wider window. A time token that
// runs ahead or behind has its T0 moved by the drift found, so that later checks use the narrow window again.
// False (nothing changed) when no such pair is found.
bool Resync(TokenState& t, int64_t now, const std::string& first, const std::string& second);

// The token's next one-time password: the value at the moving factor (event token) or at the current time
// step, never one already used (time token).
std::string NextOtp(const TokenState& t, int64_t now);

// ----- blobs: the 160-byte record encrypted with AES-CBC (zero IV, no padding) under a master key

// The master key named in a request: an AES key the caller may use (Refusal 5009 for another kind).
std::vector<uint8_t> MasterKey(Session& s, const std::string& name);
// Decrypts and checks a blob (Refusal 5021 when it is not 160 bytes, no marker reads "OAT1" or a field is
// out of range).
TokenState OpenBlob(const std::vector<uint8_t>& key, std::span<const uint8_t> blob);
std::vector<uint8_t> SealBlob(const std::vector<uint8_t>& key, const TokenState& t);
// Checks the fields of a token about to be sealed or stored (Refusal 5021, 5550, 5551).
void CheckToken(const TokenState& t, int64_t now);

// A user's token as a TokenState and back.
TokenState FromUser(const OathToken& u);
void ToUser(const TokenState& t, OathToken* u);

}  // namespace hsmemu::oath
