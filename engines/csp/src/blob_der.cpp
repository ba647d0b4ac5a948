// DER of the library's RSA key forms.
#include "blob_der.h"

#include <string.h>

namespace qelvocsp {
namespace {

// Reads and writes the small part of DER that RSA keys need: a SEQUENCE of INTEGERs with definite
// lengths. The parsers move one pointer through the input, and each header read proves that its
// content lies within the enclosing bounds before a byte of it is used. The builders collect the
// INTEGERs first and then wrap them, since the outer length must be known before it is written.
// RsaNumbers carries the values between the two and has to be wiped by its user.
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kInteger = 0x02;

// Reads one tag and its length; the content must lie within the bytes left.
bool ReadHeader(const uint8_t *&p, const uint8_t *end, uint8_t tag, size_t *len) {
  if (end - p < 2 || p[0] != tag) return false;
  size_t n = p[1];
  p += 2;
  if (n & 0x80) {
    // Long form: the low seven bits count the length bytes, so 82 01 01 means 257. A count of 0 is
    // the indefinite form, which DER forbids; the limit of 3 keeps n below 2^24.
    size_t count = n & 0x7F;
    if (count == 0 || count > 3 || static_cast<size_t>(end - p) < count) return false;
    n = 0;
    for (size_t i = 0; i < count; ++i) n = (n << 8) | *p++;
  }
  // Comparing with the bytes left, not computing p + n, avoids forming a pointer past the buffer.
  if (static_cast<size_t>(end - p) < n) return false;
  *len = n;
  return true;
}

bool ReadInteger(const uint8_t *&p, const uint8_t *end, std::vector<uint8_t> *out) {
  size_t n = 0;
  if (!ReadHeader(p, end, kInteger, &n) || n == 0) return false;
  if (p[0] & 0x80) return false;  // negative: no key number is
  const uint8_t *first = p, *stop = p + n;
  while (first < stop && *first == 0) ++first;
  // 02 02 00 80 yields {0x80}, and 02 01 00 yields an empty vector, which is how zero is
  // represented.
  out->assign(first, stop);
  p = stop;
  return true;
}

// Writes the shortest form for lengths up to 0xFFFF, which n must not exceed: 127 is 7F, 128 is 81
// 80, 256 is 82 01 00.
void PutLength(std::vector<uint8_t> &out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
}

void PutInteger(std::vector<uint8_t> &out, const std::vector<uint8_t> &value, bool leading_zero) {
  out.push_back(kInteger);
  // A set top bit would make the INTEGER negative, and an empty value would have no content:
  // {0x80} becomes 02 02 00 80, zero becomes 02 01 00.
  const bool pad = leading_zero || value.empty() || (value[0] & 0x80) != 0;
  PutLength(out, value.size() + (pad ? 1 : 0));
  if (pad) out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
}

std::vector<uint8_t> Sequence(const std::vector<uint8_t> &content) {
  std::vector<uint8_t> out{kSequence};
  PutLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

void WipeVector(std::vector<uint8_t> &v) {
  // Clearing a vector leaves its bytes in memory, so they are overwritten first, with a call the
  // compiler may not drop.
  if (!v.empty()) explicit_bzero(v.data(), v.size());
  v.clear();
}

}  // namespace

void RsaNumbers::Wipe() {
  for (auto *v : {&modulus, &public_exponent, &private_exponent, &prime1, &prime2, &exponent1, &exponent2,
                  &coefficient}) {
    WipeVector(*v);
  }
}

bool ParseRsaPublicDer(const uint8_t *der, size_t len, RsaNumbers *out, size_t *used) {
  const uint8_t *p = der, *end = der + len;
  size_t n = 0;
  if (!ReadHeader(p, end, kSequence, &n)) return false;
  const uint8_t *stop = p + n;
  // Nothing may follow the exponent inside the SEQUENCE, while bytes after the SEQUENCE are left
  // to the caller through *used.
  if (!ReadInteger(p, stop, &out->modulus) || !ReadInteger(p, stop, &out->public_exponent) || p != stop) return false;
  *used = static_cast<size_t>(stop - der);
  return !out->modulus.empty();
}

bool ParseRsaPrivateDer(const uint8_t *der, size_t len, RsaNumbers *out) {
  const uint8_t *p = der, *end = der + len;
  size_t n = 0;
  if (!ReadHeader(p, end, kSequence, &n) || p + n != end) return false;
  std::vector<uint8_t> version;
  // The calls run in PKCS #1 field order and stop at the first failure; an empty version stands
  // for the required 0.
  bool ok = ReadInteger(p, end, &version) && version.empty() && ReadInteger(p, end, &out->modulus) &&
            ReadInteger(p, end, &out->public_exponent) && ReadInteger(p, end, &out->private_exponent) &&
            ReadInteger(p, end, &out->prime1) && ReadInteger(p, end, &out->prime2) &&
            ReadInteger(p, end, &out->exponent1) && ReadInteger(p, end, &out->exponent2) &&
            ReadInteger(p, end, &out->coefficient) && p == end && !out->modulus.empty();
  // This also drops numbers that an earlier parse had put into the same struct.
  if (!ok) out->Wipe();
  return ok;
}

std::vector<uint8_t> BuildRsaPublicDer(const std::vector<uint8_t> &modulus, const std::vector<uint8_t> &exponent) {
  std::vector<uint8_t> content;
  PutInteger(content, modulus, true);
  // The exponent bypasses PutInteger, so its leading zero bytes, or their absence, are the
  // caller's choice.
  content.push_back(kInteger);
  PutLength(content, exponent.size());
  content.insert(content.end(), exponent.begin(), exponent.end());
  return Sequence(content);
}

std::vector<uint8_t> BuildRsaPrivateDer(const RsaNumbers &n) {
  std::vector<uint8_t> content;
  PutInteger(content, {}, false);  // version 0: INTEGER 00
  for (const auto *v : {&n.modulus, &n.public_exponent, &n.private_exponent, &n.prime1, &n.prime2, &n.exponent1,
                        &n.exponent2, &n.coefficient}) {
    PutInteger(content, *v, false);
  }
  std::vector<uint8_t> der = Sequence(content);
  // The scratch copy holds the whole private key; the returned vector does too, and wiping that
  // one falls to the caller.
  WipeVector(content);
  return der;
}

}  // namespace qelvocsp
