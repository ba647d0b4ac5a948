/*
 * Computes and checks OATH one-time passwords over a TokenState, which comes either from an
 * encrypted blob (MasterKey, then OpenBlob) or from a user's record (FromUser). Check, Resync and
 * NextOtp turn the moving factor or the clock into a counter and compare or return the HOTP value
 * there. Check and Resync change only the TokenState in memory, so the caller must seal it or copy
 * it back with ToUser for the change to last. A wrong password is a return value; malformed state
 * and impossible times throw Refusal.
 */
#include "oath/otp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

#include "core/crypto.h"
#include "core/errors.h"
#include "objects/kinds.h"
#include "objects/store.h"

namespace hsmemu::oath {

namespace {

// The three copies fill the last 12 of the 160 bytes; OpenBlob is content when one of them reads
// right.
constexpr size_t kMarkerOffsets[] = {148, 152, 156};
constexpr char kMarker[] = "OAT1";

std::vector<unsigned> DigitChoices(const TokenState& t) {
  if (t.digits == 0) return {6, 7, 8};
  return {t.digits};
}

// CRYPTO_memcmp takes the same time wherever the texts differ, but needs equal lengths, hence the
// size test first.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void PutLe(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// AES-CBC with a zero IV and no padding over whole blocks, as the client's encryption requests do it.
std::vector<uint8_t> AesCbc(const std::vector<uint8_t>& key, std::span<const uint8_t> in, bool encrypt) {
  // Any length other than 16 or 24 is taken for 32, so callers must pass a real AES key length, as
  // MasterKey does. With padding off, input that is not whole blocks fails in EVP_CipherFinal_ex.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const uint8_t iv[16] = {};
  std::vector<uint8_t> out(in.size() + 16);
  int n = 0, m = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    throw Refusal(err::kUnknown);
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace

// Declaring the destructor leaves TokenState without an implicit move, so it is copied, and each
// copy wipes its own seed.
TokenState::~TokenState() { crypto::Cleanse(seed.data(), seed.size()); }

std::string Hotp(std::span<const uint8_t> seed, uint64_t counter, unsigned digits) {
  uint8_t msg[8];
  // The counter goes in big-endian, as HOTP wants it, unlike the little-endian fields of the blob.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<uint8_t>(counter);
  uint8_t h[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (HMAC(EVP_sha1(), seed.data(), static_cast<int>(seed.size()), msg, sizeof msg, h, &len) == nullptr || len != 20) {
    throw Refusal(err::kUnknown);
  }
  // The offset is 0 to 15, so off + 3 is at most 18, within the 20 bytes.
  const unsigned off = h[19] & 0x0F;
  const uint64_t bin = (static_cast<uint64_t>(h[off] & 0x7F) << 24) | (static_cast<uint64_t>(h[off + 1]) << 16) |
                       (static_cast<uint64_t>(h[off + 2]) << 8) | h[off + 3];
  crypto::Cleanse(h, sizeof h);
  // 64 bits wide, since 10 digits need 10^10. A bin of 1000042 at 6 digits leaves 42, padded to
  // 000042.
  uint64_t mod = 1;
  for (unsigned i = 0; i < digits; ++i) mod *= 10;
  std::string text = std::to_string(bin % mod);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

uint64_t TimeStep(const TokenState& t, int64_t now) {
  if (t.time_step == 0) throw Refusal(err::kOathTimeStep);
  // A blob can carry any 64-bit t0, so the difference is taken in 128 bits, where it cannot
  // overflow. With t0 = 0 and a step of 30, now = 95 is step 3.
  const __int128 elapsed = static_cast<__int128>(now) - t.t0;
  if (elapsed < 0) throw Refusal(err::kOathEpoch);
  const __int128 step = elapsed / t.time_step;
  if (step >= static_cast<__int128>(kMaxMovingFactor)) throw Refusal(err::kOathEpoch);
  return static_cast<uint64_t>(step);
}

Outcome Check(TokenState& t, int64_t now, const OtpTest& is_otp) {
  if (t.moving_factor >= kMaxMovingFactor) throw Refusal(err::kInvalidPayload);
  uint64_t lo, hi;  // the window, both ends included
  if (t.time_step == 0) {
    lo = t.moving_factor;
    hi = t.moving_factor + kEventWindow - 1;
  } else {
    const uint64_t now_step = TimeStep(t, now);
    lo = now_step >= kTimeWindow ? now_step - kTimeWindow : 0;
    hi = now_step + kTimeWindow;
  }
  const auto digits = DigitChoices(t);
  // Starting no lower than the moving factor keeps used values out even where the time window
  // reaches behind it. An event token at 5 tries 5 to 14; a match at 7 sets 8, which gives up 5
  // and 6 too.
  for (uint64_t c = std::max(lo, t.moving_factor); c <= hi; ++c) {
    for (unsigned d : digits) {
      if (is_otp(Hotp(t.seed, c, d))) {
        t.moving_factor = c + 1;
        return Outcome::kMatch;
      }
    }
  }
  // A value behind the moving factor has been used already: look for it to tell a replay from a mistake.
  const uint64_t back = t.time_step == 0 ? (t.moving_factor >= kEventWindow ? t.moving_factor - kEventWindow : 0) : lo;
  // An event token at 20 looks back over 10 to 19. A time token looks back no further than its
  // window, so older values count as kNoMatch.
  for (uint64_t c = back; c < t.moving_factor && c <= hi; ++c) {
    for (unsigned d : digits) {
      if (is_otp(Hotp(t.seed, c, d))) return Outcome::kReplay;
    }
  }
  return Outcome::kNoMatch;
}

bool Resync(TokenState& t, int64_t now, const std::string& first, const std::string& second) {
  if (t.moving_factor >= kMaxMovingFactor) throw Refusal(err::kInvalidPayload);
  const unsigned digits = t.digits != 0 ? t.digits : static_cast<unsigned>(first.size());
  if (first.size() != digits || second.size() != digits || digits < 6 || digits > 10) return false;
  uint64_t lo = t.moving_factor, hi = t.moving_factor + kResyncWindow;
  uint64_t now_step = 0;
  if (t.time_step != 0) {
    now_step = TimeStep(t, now);
    lo = std::max(t.moving_factor, now_step >= kResyncWindow ? now_step - kResyncWindow : 0);
    hi = now_step + kResyncWindow;
  }
  for (uint64_t c = lo; c <= hi; ++c) {
    if (!SameText(Hotp(t.seed, c, digits), first) || !SameText(Hotp(t.seed, c + 1, digits), second)) continue;
    if (t.time_step != 0) {
      // The token showed step c + 1 at this HSM's step now_step: move T0 so that both count alike.
      const int64_t drift = static_cast<int64_t>(c + 1) - static_cast<int64_t>(now_step);
      int64_t t0 = 0;
      // With a step of 30, now_step 100 and c + 1 = 103, the drift is 3: T0 drops by 90 seconds
      // and now counts as step 103. The local t0 keeps the token unchanged when the subtraction
      // overflows.
      if (__builtin_sub_overflow(t.t0, drift * static_cast<int64_t>(t.time_step), &t0)) throw Refusal(err::kOathDrift);
      t.t0 = t0;
    }
    t.moving_factor = c + 2;
    return true;
  }
  return false;
}

std::string NextOtp(const TokenState& t, int64_t now) {
  if (t.moving_factor >= kMaxMovingFactor) throw Refusal(err::kInvalidPayload);
  uint64_t c = t.moving_factor;
  // A time token whose current step is already used gets the value at the moving factor instead.
  // Nothing is advanced here, so an event token repeats its value until Check or Resync moves the
  // factor.
  if (t.time_step != 0) c = std::max(c, TimeStep(t, now));
  return Hotp(t.seed, c, t.digits != 0 ? t.digits : 6);
}

std::vector<uint8_t> MasterKey(Session& s, const std::string& name) {
  objects::Object key = objects::Store(s).UseForCrypto(s.user(), name);
  const objects::AlgInfo info = objects::LookupAlg(key.alg_id);
  if (info.family != objects::Family::kAes || !key.material || key.material->bytes().size() != info.key_bytes) {
    throw Refusal(err::kInvalidKey);
  }
  return key.material->bytes();
}

void CheckToken(const TokenState& t, int64_t now) {
  if (t.seed.empty() || t.seed.size() > kMaxSeed) throw Refusal(err::kInvalidPayload);
  if (t.digits != 0 && (t.digits < 6 || t.digits > 10)) throw Refusal(err::kInvalidPayload);
  if (t.moving_factor >= kMaxMovingFactor) throw Refusal(err::kInvalidPayload);
  if (t.time_step != 0) TimeStep(t, now);  // T0 not in the future
}

TokenState OpenBlob(const std::vector<uint8_t>& key, std::span<const uint8_t> blob) {
  if (blob.size() != kBlobSize) throw Refusal(err::kInvalidPayload);
  std::vector<uint8_t> clear = AesCbc(key, blob, false);
  bool marked = false;
  for (size_t off : kMarkerOffsets) marked = marked || std::memcmp(clear.data() + off, kMarker, 4) == 0;
  TokenState t;
  const size_t seed_len = clear[0];
  // Without a marker, as after decrypting under the wrong key, the seed stays empty; the test
  // below refuses that once clear has been wiped.
  if (marked && seed_len >= 1 && seed_len <= kMaxSeed) t.seed.assign(clear.begin() + 1, clear.begin() + 1 + seed_len);
  t.moving_factor = GetLe(&clear[129], 8);
  t.digits = clear[137];
  t.time_step = static_cast<uint16_t>(GetLe(&clear[138], 2));
  t.t0 = static_cast<int64_t>(GetLe(&clear[140], 8));
  crypto::Cleanse(clear.data(), clear.size());
  if (t.seed.empty() || t.digits < 6 || t.digits > 10 || t.moving_factor >= kMaxMovingFactor) {
    throw Refusal(err::kInvalidPayload);
  }
  return t;
}

// Writes the fields unchecked: a seed over 128 bytes would run into the moving factor at offset
// 129. A shorter seed leaves zeros behind it.
std::vector<uint8_t> SealBlob(const std::vector<uint8_t>& key, const TokenState& t) {
  std::vector<uint8_t> clear(kBlobSize, 0);
  clear[0] = static_cast<uint8_t>(t.seed.size());
  std::memcpy(&clear[1], t.seed.data(), t.seed.size());
  PutLe(&clear[129], t.moving_factor, 8);
  clear[137] = t.digits;
  PutLe(&clear[138], t.time_step, 2);
  PutLe(&clear[140], static_cast<uint64_t>(t.t0), 8);
  for (size_t off : kMarkerOffsets) std::memcpy(&clear[off], kMarker, 4);
  std::vector<uint8_t> sealed = AesCbc(key, clear, true);
  crypto::Cleanse(clear.data(), clear.size());
  return sealed;
}

TokenState FromUser(const OathToken& u) {
  TokenState t;
  t.seed = u.seed;
  t.moving_factor = u.moving_factor;
  // Zero makes Check try 6, 7 and 8 digits at each counter.
  t.digits = 0;
  t.time_step = u.time_step;
  t.t0 = u.t0;
  return t;
}

// Copies back just the fields that Check and Resync can change.
void ToUser(const TokenState& t, OathToken* u) {
  u->moving_factor = t.moving_factor;
  u->t0 = t.t0;
}

}  // namespace hsmemu::oath
