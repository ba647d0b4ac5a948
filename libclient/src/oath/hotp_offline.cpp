// HOTP (RFC 4226) computed on the caller's machine from a seed the caller holds, with the options of the
// reference implementation: an appended check digit and a fixed truncation offset.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "export_helpers.h"
#include "log.h"
#include "oath/oath_internal.h"

namespace qelvo {

namespace {

constexpr uint32_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
constexpr uint32_t kDoubled[] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};

}  // namespace

uint32_t HotpChecksumDigit(uint64_t number, int32_t count) {
  uint32_t total = 0;
  bool twice = true;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t d = static_cast<uint32_t>(number % 10);
    number /= 10;
    if (twice) d = kDoubled[d];
    total += d;
    twice = !twice;
  }
  const uint32_t r = total % 10;
  return r == 0 ? 0 : 10 - r;
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DGenerateHOTPOffline(const uint8_t *secret, uint32_t secret_len, uint64_t moving_factor,
                                             int32_t code_digits, int32_t add_check_sum, int32_t trunk_off,
                                             char *result) {
  LogWithSession(kLogDebug, __func__, __FILE_NAME__, __LINE__, nullptr, nullptr, kPosEntry, 0, false,
                 "secret_ptr=%p secret_len=%u moving_factor=%llu code_digits=%d add_check_sum=%d trunk_off=%d "
                 "result_ptr=%p",
                 static_cast<const void *>(secret), secret_len, static_cast<unsigned long long>(moving_factor),
                 code_digits, add_check_sum, trunk_off, static_cast<void *>(result));
  auto done = [&](int32_t rv) {
    LogWithSession(kLogDebug, __func__, __FILE_NAME__, __LINE__, nullptr, nullptr, kPosExit, rv, false, "rv=void");
    return rv;
  };
  if (result) result[0] = '\0';
  // A null pointer or a negative length has no value to give: refused rather than read.
  if (!result || (!secret && secret_len != 0) || code_digits < 0) {
    QLOG_ERROR(nullptr, "Invalid parameter.", D_INVALID_PARAM, nullptr);
    return done(D_INVALID_PARAM);
  }
  if (code_digits > 8) code_digits = 8;

  uint8_t counter[8];
  for (int i = 7; i >= 0; --i, moving_factor >>= 8) counter[i] = static_cast<uint8_t>(moving_factor);
  static const uint8_t kEmpty = 0;
  uint8_t h[EVP_MAX_MD_SIZE];
  unsigned h_len = 0;
  if (!HMAC(EVP_sha1(), secret ? secret : &kEmpty, static_cast<int>(secret_len), counter, sizeof counter, h, &h_len) ||
      h_len != 20) {
    QLOG_ERROR(nullptr, "HMAC-SHA-1 failed.", D_INTERNAL_ERROR, nullptr);
    return done(D_INTERNAL_ERROR);
  }
  const int offset = trunk_off >= 0 && trunk_off < 16 ? trunk_off : (h[19] & 0x0F);
  const uint32_t binary = (static_cast<uint32_t>(h[offset] & 0x7F) << 24) | (static_cast<uint32_t>(h[offset + 1]) << 16) |
                          (static_cast<uint32_t>(h[offset + 2]) << 8) | h[offset + 3];
  Wipe(h, sizeof h);
  uint64_t otp = binary % kPowersOfTen[code_digits];
  int length = code_digits;
  if (add_check_sum != 0) {
    otp = otp * 10 + HotpChecksumDigit(otp, code_digits);
    ++length;
  }
  char text[24];
  int n = snprintf(text, sizeof text, "%" PRIu64, otp);
  // Left-padded with zeros to the length; a value of 0 digits is the text "0", as "%u" writes it.
  const int pad = length > n ? length - n : 0;
  memset(result, '0', static_cast<size_t>(pad));
  memcpy(result + pad, text, static_cast<size_t>(n) + 1);
  Wipe(text, sizeof text);
  return done(0);
}
