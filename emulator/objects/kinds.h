// Object kinds of the HSM's store and the algorithm identifiers that name them on the wire.
//
// The emulator keeps its own table (it shares no protocol code with the client library): every key
// family it can generate, the curve and digest behind each id, and the kinds of non-key objects.
#pragma once

#include <cstdint>
#include <string_view>

namespace hsmemu::objects {

inline constexpr uint32_t kPublicBit = 0x80000000u;

// Key attribute flags as the client sends them.
namespace attr {
inline constexpr uint32_t kExportable = 0x1;
inline constexpr uint32_t kNoCrypto = 0x2;
inline constexpr uint32_t kTemporary = 0x4;
inline constexpr uint32_t kRsaExponent3 = 0x800;
}  // namespace attr

// Non-key object kinds.
namespace kind {
inline constexpr uint32_t kFile = 12;
inline constexpr uint32_t kX509 = 13;
inline constexpr uint32_t kPkcs7 = 14;
inline constexpr uint32_t kCrl = 15;
inline constexpr uint32_t kHotp = 16;
inline constexpr uint32_t kGo3 = 17;
inline constexpr uint32_t kMap = 90;
inline constexpr uint32_t kPkcs11Map = 120;
inline constexpr uint32_t kMapLong = 125;
inline constexpr uint32_t kPubKey = 350;
inline constexpr uint32_t kRsaPubKey = 351;
inline constexpr uint32_t kEccPubKey = 352;
inline constexpr uint32_t kSpkiRsaPubKey = 353;
inline constexpr uint32_t kEdDsaPubKey = 354;
inline constexpr uint32_t kXdhPubKey = 355;
}  // namespace kind

// Sizes of the map records: {int32 type, char id[33]} twice, and the long form with 50-byte ids.
inline constexpr size_t kMapValueSize = 74;
inline constexpr size_t kMapLongValueSize = 108;

enum class Family {
  kNone,
  kDes,      // 1 des, 2 3des112, 3 3des168, 91 desx
  kAes,      // 7, 8, 9
  kArc4,     // 10
  kHmac,     // 92..101
  kRsa,      // RSA key pairs
  kEc,       // EC key pairs on a named curve
  kEdDsa,    // Ed25519, Ed448
  kXdh,      // X25519, X448
  kPublic,   // public-key objects 350..355
  kData,     // files, certificates, maps and every other kind of stored bytes
};

struct AlgInfo {
  Family family = Family::kNone;
  uint32_t key_bytes = 0;       // symmetric and HMAC key length; RSA modulus bytes
  const char* ossl_name = "";   // OpenSSL curve or key-type name, HMAC digest name
};

// What an object id names. Family::kNone for ids that are neither keys nor known object kinds.
inline AlgInfo LookupAlg(uint32_t id) {
  switch (id) {
    case 1: return {Family::kDes, 8, "DES-CBC"};
    case 2: return {Family::kDes, 16, "DES-EDE-CBC"};
    case 3: return {Family::kDes, 24, "DES-EDE3-CBC"};
    case 91: return {Family::kDes, 24, "DESX-CBC"};
    case 7: return {Family::kAes, 16, "AES-128-CBC"};
    case 8: return {Family::kAes, 24, "AES-192-CBC"};
    case 9: return {Family::kAes, 32, "AES-256-CBC"};
    case 10: return {Family::kArc4, 16, "RC4"};
    case 92: return {Family::kHmac, 16, "MD5"};
    case 93: return {Family::kHmac, 20, "SHA1"};
    case 94: return {Family::kHmac, 32, "SHA2-256"};
    case 95: return {Family::kHmac, 48, "SHA2-384"};
    case 96: return {Family::kHmac, 64, "SHA2-512"};
    case 97: return {Family::kHmac, 28, "SHA2-224"};
    case 98: return {Family::kHmac, 28, "SHA3-224"};
    case 99: return {Family::kHmac, 32, "SHA3-256"};
    case 100: return {Family::kHmac, 48, "SHA3-384"};
    case 101: return {Family::kHmac, 64, "SHA3-512"};
    case 4: return {Family::kRsa, 64, "RSA"};
    case 5: return {Family::kRsa, 128, "RSA"};
    case 6: return {Family::kRsa, 256, "RSA"};
    case 11: return {Family::kRsa, 512, "RSA"};
    case 121: return {Family::kRsa, 144, "RSA"};
    case 122: return {Family::kRsa, 176, "RSA"};
    case 123: return {Family::kRsa, 248, "RSA"};
    case 124: return {Family::kRsa, 1024, "RSA"};
    case 126: return {Family::kRsa, 288, "RSA"};
    case 127: return {Family::kRsa, 320, "RSA"};
    case 128: return {Family::kRsa, 352, "RSA"};
    case 129: return {Family::kRsa, 384, "RSA"};
    case 18: return {Family::kEc, 14, "secp112r1"};
    case 19: return {Family::kEc, 14, "secp112r2"};
    case 20: return {Family::kEc, 16, "secp128r1"};
    case 21: return {Family::kEc, 16, "secp128r2"};
    case 22: return {Family::kEc, 20, "secp160k1"};
    case 23: return {Family::kEc, 20, "secp160r1"};
    case 24: return {Family::kEc, 20, "secp160r2"};
    case 25: return {Family::kEc, 24, "secp192k1"};
    case 26: return {Family::kEc, 24, "prime192v1"};
    case 27: return {Family::kEc, 28, "secp224k1"};
    case 28: return {Family::kEc, 28, "secp224r1"};
    case 29: return {Family::kEc, 32, "secp256k1"};
    case 30: return {Family::kEc, 32, "prime256v1"};
    case 31: return {Family::kEc, 48, "secp384r1"};
    case 32: return {Family::kEc, 66, "secp521r1"};
    case 33: return {Family::kEc, 24, "prime192v2"};
    case 34: return {Family::kEc, 24, "prime192v3"};
    case 35: return {Family::kEc, 30, "prime239v1"};
    case 36: return {Family::kEc, 30, "prime239v2"};
    case 37: return {Family::kEc, 30, "prime239v3"};
    case 38: return {Family::kEc, 20, "brainpoolP160r1"};
    case 39: return {Family::kEc, 20, "brainpoolP160t1"};
    case 40: return {Family::kEc, 24, "brainpoolP192r1"};
    case 41: return {Family::kEc, 24, "brainpoolP192t1"};
    case 42: return {Family::kEc, 28, "brainpoolP224r1"};
    case 43: return {Family::kEc, 28, "brainpoolP224t1"};
    case 44: return {Family::kEc, 32, "brainpoolP256r1"};
    case 45: return {Family::kEc, 32, "brainpoolP256t1"};
    case 46: return {Family::kEc, 40, "brainpoolP320r1"};
    case 47: return {Family::kEc, 40, "brainpoolP320t1"};
    case 48: return {Family::kEc, 48, "brainpoolP384r1"};
    case 49: return {Family::kEc, 48, "brainpoolP384t1"};
    case 50: return {Family::kEc, 64, "brainpoolP512r1"};
    case 51: return {Family::kEc, 64, "brainpoolP512t1"};
    case 201: return {Family::kEdDsa, 32, "ED25519"};
    case 202: return {Family::kEdDsa, 56, "ED448"};
    case 203: return {Family::kXdh, 32, "X25519"};
    case 204: return {Family::kXdh, 56, "X448"};
    case kind::kPubKey:
    case kind::kRsaPubKey:
    case kind::kEccPubKey:
    case kind::kSpkiRsaPubKey:
    case kind::kEdDsaPubKey:
    case kind::kXdhPubKey: return {Family::kPublic, 0, ""};
    case kind::kFile:
    case kind::kX509:
    case kind::kPkcs7:
    case kind::kCrl:
    case kind::kHotp:
    case kind::kGo3:
    case kind::kMap:
    case kind::kPkcs11Map:
    case kind::kMapLong: return {Family::kData, 0, ""};
    default: return {};
  }
}

inline bool IsSymmetricFamily(Family f) {
  return f == Family::kDes || f == Family::kAes || f == Family::kArc4 || f == Family::kHmac;
}
inline bool IsKeyPairFamily(Family f) {
  return f == Family::kRsa || f == Family::kEc || f == Family::kEdDsa || f == Family::kXdh;
}
inline bool IsMapKind(uint32_t id) { return id == kind::kMap || id == kind::kMapLong; }

}  // namespace hsmemu::objects
