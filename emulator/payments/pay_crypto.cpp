// Card-payment primitives on OpenSSL's triple DES (see pay_crypto.h).
#include "payments/pay_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "core/errors.h"
#include "core/registry.h"

namespace hsmemu::pay {
namespace {

// The 24-byte three-key form of a DES-family key: K1 K1 K1, K1 K2 K1 or K1 K2 K3.
std::array<uint8_t, 24> ThreeKeyForm(std::span<const uint8_t> key) {
  if (!IsDesKeyLength(key.size())) throw Refusal(err::kInvalidKey);
  std::array<uint8_t, 24> k{};
  for (size_t i = 0; i < 24; ++i) {
    size_t part = i / 8;
    // The source part goes back to 0 for an 8-byte key and for the last third of a 16-byte key.
    // For a 16-byte key, i = 17 gives part 2 and from 0, so k[17] is key[1]. With 24 bytes, each
    // part maps to itself.
    size_t from = key.size() == 8 ? 0 : (key.size() == 16 && part == 2 ? 0 : part);
    k[i] = key[from * 8 + i % 8];
  }
  return k;
}

// The ECB and CBC functions below all end here. Padding is off, so data must be whole blocks and
// the result is as long as the input.
Bytes Cipher(std::span<const uint8_t> key, std::span<const uint8_t> data, bool encrypt, bool cbc) {
  if (data.size() % 8 != 0) throw Refusal(err::kInvalidPayload);
  std::array<uint8_t, 24> k = ThreeKeyForm(key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const uint8_t iv[8] = {};
  // The extra block is room for what an EVP update may write beyond the input length. The resize
  // at the end trims the buffer to the bytes produced.
  Bytes out(data.size() + 8);
  int n = 0;
  int tail = 0;
  // The chain stops at the first failing step, so a null context is never used. Padding has to be
  // off before the update: otherwise encryption would append a block and decryption would try to
  // strip one.
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), nullptr, k.data(),
                                     cbc ? iv : nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
  // The expanded key is wiped before ok is tested, so the failure path clears it too.
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) throw Refusal(err::kOperationFailed);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Block FirstBlock(const Bytes& b) { return ToBlock(b); }

// Digits of a text packed two to a byte after padding it on the right with F to 16 digits.
Block PackDigits16(std::string_view digits) {
  std::string d(digits.substr(0, 16));
  // A 12-digit PAN gets FFFF at the end, while a 19-digit one has already been cut to its first 16
  // digits.
  d.resize(16, 'F');
  return ToBlock(PackHex(d));
}

// The PAN field of ISO 9564 formats 0 and 3: 0000 and the 12 digits left of the check digit.
Block PanField(std::string_view pan) {
  CheckPan(pan);
  std::string digits = "0000" + std::string(pan.substr(pan.size() - 13, 12));
  return ToBlock(PackHex(digits));
}

// Nibbles count from the left, high half first: if byte 0 is 0x4F, nibble 0 is 4 and nibble 1 is
// 15. The index must stay below 16.
int Nibble(const Block& b, size_t i) { return (i % 2 == 0) ? b[i / 2] >> 4 : b[i / 2] & 0x0F; }

// The left half serves as a single DES key and the right half is XORed in before and after the
// encryption. DUKPT calls this twice per counter bit, once for each half of the next key.
Block NonReversibleKeyGen(std::span<const uint8_t> key16, const Block& data) {
  Block left = ToBlock(key16.subspan(0, 8));
  Block right = ToBlock(key16.subspan(8, 8));
  return Xor(DesEncrypt(left, Xor(data, right)), right);
}

constexpr uint8_t kDukptMask[16] = {0xC0, 0xC0, 0xC0, 0xC0, 0, 0, 0, 0, 0xC0, 0xC0, 0xC0, 0xC0, 0, 0, 0, 0};

}  // namespace

bool IsDesKeyLength(size_t n) { return n == 8 || n == 16 || n == 24; }

Block DesEncrypt(std::span<const uint8_t> key, const Block& in) { return FirstBlock(Cipher(key, in, true, false)); }
Block DesDecrypt(std::span<const uint8_t> key, const Block& in) { return FirstBlock(Cipher(key, in, false, false)); }
Bytes EcbEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> data) { return Cipher(key, data, true, false); }
Bytes EcbDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> data) { return Cipher(key, data, false, false); }
Bytes CbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> data) { return Cipher(key, data, true, true); }
Block CheckValue(std::span<const uint8_t> key) { return DesEncrypt(key, Block{}); }

Block Xor(const Block& a, const Block& b) {
  Block r;
  for (size_t i = 0; i < 8; ++i) r[i] = a[i] ^ b[i];
  return r;
}

Block ToBlock(std::span<const uint8_t> bytes) {
  Block b{};
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) b[i] = bytes[i];
  return b;
}

void SetOddParity(std::span<uint8_t> key) {
  for (uint8_t& byte : key) {
    // The low bit is dropped first, so parity rests on the upper seven bits alone: 0x06 has two
    // bits set and becomes 0x07, while 0x03 is reduced to 0x02 and stays there.
    uint8_t high = byte & 0xFE;
    byte = static_cast<uint8_t>(high | ((__builtin_popcount(high) & 1) ? 0 : 1));
  }
}

Bytes PadMethod2(std::span<const uint8_t> data) {
  Bytes out(data.begin(), data.end());
  out.push_back(0x80);
  while (out.size() % 8 != 0) out.push_back(0);
  return out;
}

Block MacAlg1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes padded = PadMethod2(data);
  Bytes chain = CbcEncrypt(key.subspan(0, 8), padded);
  // The padding adds at least one byte, so even empty data gives a chain of one block and this
  // offset cannot go below zero.
  Block mac = ToBlock(std::span<const uint8_t>(chain).subspan(chain.size() - 8));
  OPENSSL_cleanse(chain.data(), chain.size());
  return mac;
}

Block MacAlg3(std::span<const uint8_t> key16, std::span<const uint8_t> data) {
  if (key16.size() != 16) throw Refusal(err::kInvalidKey);
  Block m = MacAlg1(key16.subspan(0, 8), data);
  // The size check above keeps both halves in range. If K1 equals K2, the decryption and
  // encryption cancel out and the result equals algorithm 1.
  return DesEncrypt(key16.subspan(0, 8), DesDecrypt(key16.subspan(8, 8), m));
}

// An empty text passes, so callers that need digits to be present must test the length themselves.
bool AllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string HexDigits(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Lower-case digits are accepted as well. An empty text gives an empty result, while an odd count
// or any other character is refused.
Bytes PackHex(std::string_view digits) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (digits.size() % 2 != 0) throw Refusal(err::kInvalidPayload);
  Bytes out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = value(digits[i]);
    int lo = value(digits[i + 1]);
    if (hi < 0 || lo < 0) throw Refusal(err::kInvalidPayload);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Decimalise(const Block& block, std::string_view table) {
  std::string out;
  // A nibble can be as high as 15 and indexes the table directly, so the table needs at least 16
  // characters. With 0123456789012345, nibble B picks index 11, the digit 1.
  for (size_t i = 0; i < 16; ++i) out.push_back(table[static_cast<size_t>(Nibble(block, i))]);
  return out;
}

std::string VisaDecimalise(const Block& block, size_t n) {
  std::string out;
  // The second pass adds digits only if the first found fewer than n. For nibbles F F 1 A B and
  // then no further decimals, n = 3 gives 1 from the first pass and 5, 5 from the second: 155.
  for (size_t i = 0; i < 16 && out.size() < n; ++i)
    if (Nibble(block, i) < 10) out.push_back(static_cast<char>('0' + Nibble(block, i)));
  for (size_t i = 0; i < 16 && out.size() < n; ++i)
    if (Nibble(block, i) >= 10) out.push_back(static_cast<char>('0' + Nibble(block, i) - 10));
  return out;
}

void CheckPan(std::string_view pan) {
  if (pan.size() < 12 || pan.size() > 19 || !AllDigits(pan)) throw Refusal(err::kInvalidPayload);
}

void CheckPin(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 12 || !AllDigits(pin)) throw Refusal(err::kInvalidPayload);
}

bool IsPinBlockFormat(int format) { return format >= 0 && format <= 3; }

Block MakePinBlock(int format, std::string_view pin, std::string_view pan) {
  if (!IsPinBlockFormat(format)) throw Refusal(err::kInvalidOperation);
  CheckPin(pin);
  uint8_t random[8];
  if (RAND_bytes(random, sizeof random) != 1) throw Refusal(err::kOperationFailed);
  std::string digits;
  digits.push_back(static_cast<char>('0' + format));
  // The length is one hex digit, so a 12-digit PIN is written as C. CheckPin has already limited
  // the index to 12.
  digits.push_back("0123456789ABC"[pin.size()]);
  digits += pin;
  // A 4-digit PIN leaves ten digits to fill. The first eight use the low halves of the random
  // bytes, and i = 8 and 9 use the high halves of bytes 0 and 1. Format 0 with PIN 1234 gives
  // 041234FFFFFFFFFF.
  for (size_t i = 0; digits.size() < 16; ++i) {
    uint8_t r = random[i % 8] >> ((i / 8) * 4);
    if (format == 1) digits.push_back("0123456789ABCDEF"[r & 15]);
    else if (format == 3) digits.push_back("ABCDEF"[(r & 15) % 6]);
    else digits.push_back('F');
  }
  Block block = ToBlock(PackHex(digits));
  OPENSSL_cleanse(digits.data(), digits.size());
  // The PAN field starts with two zero bytes, so the format and length digits come through the XOR
  // unchanged.
  return (format == 0 || format == 3) ? Xor(block, PanField(pan)) : block;
}

std::string ReadPinBlock(int format, const Block& clear, std::string_view pan) {
  if (!IsPinBlockFormat(format)) throw Refusal(err::kInvalidOperation);
  // XOR with the same PAN field undoes the binding made in MakePinBlock.
  Block b = (format == 0 || format == 3) ? Xor(clear, PanField(pan)) : clear;
  const int len = Nibble(b, 1);
  // This must come before the loops: a length of 4 to 12 keeps every nibble index below 16.
  if (Nibble(b, 0) != format || len < 4 || len > 12) throw Refusal(err::kOperationFailed);
  std::string pin;
  for (int i = 0; i < len; ++i) {
    int d = Nibble(b, static_cast<size_t>(2 + i));
    if (d > 9) throw Refusal(err::kOperationFailed);
    pin.push_back(static_cast<char>('0' + d));
  }
  // Format 1 fill is not tested, because any hex digit may stand there.
  for (size_t i = static_cast<size_t>(2 + len); i < 16; ++i) {
    int f = Nibble(b, i);
    if (((format == 0 || format == 2) && f != 15) || (format == 3 && f < 10)) throw Refusal(err::kOperationFailed);
  }
  return pin;
}

std::string NaturalPin(std::span<const uint8_t> pgk, std::string_view pan, size_t length, std::string_view table) {
  CheckPan(pan);
  // The PIN is taken from the left of the 16 decimalised digits, so a length above 16 still gives
  // only 16.
  return Decimalise(DesEncrypt(pgk, PackDigits16(pan)), table).substr(0, length);
}

std::string PinOffset(std::string_view natural, std::string_view pin) {
  std::string out;
  for (size_t i = 0; i < pin.size() && i < natural.size(); ++i)
    out.push_back(static_cast<char>('0' + (pin[i] - natural[i] + 10) % 10));
  return out;
}

std::string PinFromOffset(std::string_view natural, std::string_view offset) {
  std::string out;
  for (size_t i = 0; i < offset.size() && i < natural.size(); ++i)
    out.push_back(static_cast<char>('0' + (natural[i] - '0' + offset[i] - '0') % 10));
  return out;
}

std::string VisaPvv(std::span<const uint8_t> pvk, std::string_view pan, unsigned pvki, std::string_view pin) {
  CheckPan(pan);
  CheckPin(pin);
  if (pvki > 9) throw Refusal(err::kInvalidPayload);
  // These are 11 + 1 + 4 = 16 digits, exactly one block. PAN 4123456789012345 with index 1 and PIN
  // 1234 gives 4567890123411234. PIN digits after the fourth do not affect the value.
  std::string tsp = std::string(pan.substr(pan.size() - 12, 11)) + static_cast<char>('0' + pvki) +
                    std::string(pin.substr(0, 4));
  Block result = DesEncrypt(pvk, ToBlock(PackHex(tsp)));
  OPENSSL_cleanse(tsp.data(), tsp.size());
  return VisaDecimalise(result, 4);
}

std::string VisaCvv(std::span<const uint8_t> cvk16, std::string_view pan, std::string_view expiry,
                    std::string_view service_code) {
  CheckPan(pan);
  if (cvk16.size() != 16 || expiry.size() != 4 || service_code.size() != 3 || !AllDigits(expiry) ||
      !AllDigits(service_code))
    throw Refusal(cvk16.size() != 16 ? err::kInvalidKey : err::kInvalidPayload);
  std::string data = std::string(pan) + std::string(expiry) + std::string(service_code);
  // The longest input is 19 + 4 + 3 = 26 digits, so this only ever adds zeros and always yields
  // two full blocks.
  data.resize(32, '0');
  Bytes packed = PackHex(data);
  Block b1 = ToBlock(std::span<const uint8_t>(packed).subspan(0, 8));
  Block b2 = ToBlock(std::span<const uint8_t>(packed).subspan(8, 8));
  // The first block is encrypted with single DES under the left half of the key; only the final
  // step uses all 16 bytes as triple DES.
  Block r = Xor(DesEncrypt(cvk16.subspan(0, 8), b1), b2);
  return VisaDecimalise(DesEncrypt(cvk16, r), 3);
}

Bytes IccMasterKey(std::span<const uint8_t> imk16, std::string_view pan, std::string_view psn) {
  CheckPan(pan);
  if (psn.size() != 2 || !AllDigits(psn)) throw Refusal(err::kInvalidPayload);
  std::string digits = std::string(pan) + std::string(psn);
  // A 12-digit PAN and its PSN make 14 digits and gain two leading zeros. A 19-digit PAN makes 21,
  // and the first five are dropped below.
  if (digits.size() < 16) digits.insert(0, 16 - digits.size(), '0');
  Block y = ToBlock(PackHex(digits.substr(digits.size() - 16)));
  Block zl = DesEncrypt(imk16, y);
  Block zr = DesEncrypt(imk16, Xor(y, Block{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  Bytes out(zl.begin(), zl.end());
  out.insert(out.end(), zr.begin(), zr.end());
  SetOddParity(out);
  return out;
}

Bytes CommonSessionKey(std::span<const uint8_t> mk16, const Block& r) {
  Block left = r;
  Block right = r;
  // Byte 2 of r is overwritten in both copies, so its original value has no effect on the key.
  left[2] = 0xF0;
  right[2] = 0x0F;
  Block a = DesEncrypt(mk16, left);
  Block b = DesEncrypt(mk16, right);
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  SetOddParity(out);
  return out;
}

Bytes DukptInitialKey(std::span<const uint8_t> bdk16, std::span<const uint8_t> ksn10) {
  if (bdk16.size() != 16 || ksn10.size() != 10) throw Refusal(err::kInvalidKey);
  Block reg = ToBlock(ksn10);
  // The counter has 21 bits: the low five bits of this byte and the two KSN bytes that ToBlock
  // left out. Clearing them gives every counter value of one serial number the same initial key.
  reg[7] &= 0xE0;
  Bytes masked(bdk16.begin(), bdk16.end());
  for (size_t i = 0; i < 16; ++i) masked[i] ^= kDukptMask[i];
  Block left = DesEncrypt(bdk16, reg);
  Block right = DesEncrypt(masked, reg);
  OPENSSL_cleanse(masked.data(), masked.size());
  Bytes out(left.begin(), left.end());
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

Bytes DukptTransactionKey(std::span<const uint8_t> bdk16, std::span<const uint8_t> ksn10) {
  // This call also checks both sizes, so it must come before the KSN is indexed below.
  Bytes key = DukptInitialKey(bdk16, ksn10);
  const uint32_t counter = (static_cast<uint32_t>(ksn10[7] & 0x1F) << 16) | (ksn10[8] << 8) | ksn10[9];
  // The register holds KSN bytes 2 to 9, so reg[5] is KSN byte 7, whose low five bits belong to
  // the counter.
  Block reg = ToBlock(ksn10.subspan(2, 8));
  reg[5] &= 0xE0;
  reg[6] = 0;
  reg[7] = 0;
  // Set bits are added from the highest down, and each one replaces the key. Counter 5 derives
  // with register counter 4, then 5; counter 0 returns the initial key unchanged.
  for (uint32_t bit = 0x100000; bit != 0; bit >>= 1) {
    if ((counter & bit) == 0) continue;
    reg[5] |= static_cast<uint8_t>(bit >> 16);
    reg[6] |= static_cast<uint8_t>(bit >> 8);
    reg[7] |= static_cast<uint8_t>(bit);
    // The right half must be computed before the mask is applied, and the left half after it. Both
    // then overwrite the key completely, so the mask need not be undone.
    Block right = NonReversibleKeyGen(key, reg);
    for (size_t i = 0; i < 16; ++i) key[i] ^= kDukptMask[i];
    Block left = NonReversibleKeyGen(key, reg);
    std::copy(left.begin(), left.end(), key.begin());
    std::copy(right.begin(), right.end(), key.begin() + 8);
  }
  return key;
}

void Cleanse(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace hsmemu::pay
