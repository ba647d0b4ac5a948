// Mechanism tables and algorithm mapping, with C_GetMechanismList and C_GetMechanismInfo.
#include "mechanisms.h"

#include "entry.h"

#include <array>

namespace qelvop11 {
namespace {

// SHA-3 HMAC mechanisms (Cryptoki 3.0; the platform's 2.40 header has no names for them).
constexpr CK_MECHANISM_TYPE kSha3_256Hmac = 0x2B1;
// The SHA-3 values serve IsHmacMechanism. They have no row in kMechanisms, so they are not listed
// and C_GetMechanismInfo answers CKR_MECHANISM_INVALID for them.
constexpr CK_MECHANISM_TYPE kSha3_224Hmac = 0x2B6;
constexpr CK_MECHANISM_TYPE kSha3_384Hmac = 0x2C1;
constexpr CK_MECHANISM_TYPE kSha3_512Hmac = 0x2D1;

// Each of these sets carries CKF_HW, directly or through the set it builds on, so a row that uses
// one reports the mechanism as done in hardware.
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kCipherWrap = kCipher | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kDigest = CKF_HW | CKF_DIGEST;
constexpr CK_FLAGS kHmac = kSignVerify | CKF_GENERATE;
constexpr CK_FLAGS kKeyGen = CKF_HW | CKF_GENERATE;
constexpr CK_FLAGS kPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;

// Used as a format string by C_GetMechanismInfo with the mechanism type as its single argument, so
// it must hold exactly one %lu. Five rows share this text and the printed number tells them apart.
constexpr const char *kHashRsaText = "type = %lu CKM_MD5_RSA_PKCS to CKM_SHA512_RSA_PKCS";
constexpr const char *kEcdsaText =
    "type = %lu CKM_ECDSA | CKM_ECDSA_SHA1 | CKM_ECDSA_SHA256 | CKM_ECDSA_SHA384 | CKM_ECDSA_SHA512";

// In the order of C_GetMechanismList.
constexpr MechanismRow kMechanisms[] = {
    {CKM_SHA_1_HMAC, 20, 20, kHmac, "type = %lu CKM_SHA_1_HMAC"},
    {CKM_MD5_HMAC, 16, 16, kHmac, "type = %lu CKM_MD5_HMAC"},
    {CKM_SHA224_HMAC, 28, 28, kHmac, "type = %lu CKM_SHA224_HMAC"},
    {CKM_SHA256_HMAC, 32, 32, kHmac, "type = %lu CKM_SHA256_HMAC"},
    {CKM_SHA384_HMAC, 48, 48, kHmac, "type = %lu CKM_SHA384_HMAC"},
    {CKM_SHA512_HMAC, 64, 64, kHmac, "type = %lu CKM_SHA512_HMAC"},
    {CKM_RC4, 16, 16, kCipher, "type = %lu CKM_RC4"},
    {CKM_DES3_ECB_ENCRYPT_DATA, 16, 24, CKF_HW | CKF_DERIVE, "type = %lu CKM_DES3_ECB_ENCRYPT_DATA"},
    {CKM_DES_ECB, 8, 8, kCipher, "type = %lu CKM_DES"},
    {CKM_DES_CBC, 8, 8, kCipher, "type = %lu CKM_DES"},
    {CKM_DES_CBC_PAD, 8, 8, kCipher, "type = %lu CKM_DES"},
    {CKM_DES3_ECB, 16, 24, kCipherWrap, "type = %lu CKM_DES3"},
    {CKM_DES3_CBC, 16, 24, kCipherWrap, "type = %lu CKM_DES3"},
    {CKM_DES3_CBC_PAD, 16, 24, kCipherWrap, "type = %lu CKM_DES3"},
    {CKM_AES_ECB, 16, 32, kCipherWrap, "type = %lu CKM_AES"},
    {CKM_AES_CBC, 16, 32, kCipherWrap, "type = %lu CKM_AES"},
    {CKM_AES_CBC_PAD, 16, 32, kCipherWrap, "type = %lu CKM_AES"},
    {CKM_MD5, 16, 16, kDigest, "type = %lu CKM_MD5"},
    {CKM_SHA_1, 20, 20, kDigest, "type = %lu CKM_SHA_1"},
    {CKM_SHA256, 32, 32, kDigest, "type = %lu CKM_SHA256"},
    {CKM_SHA384, 48, 48, kDigest, "type = %lu CKM_SHA384"},
    {CKM_SHA512, 64, 64, kDigest, "type = %lu CKM_SHA512"},
    {CKM_RSA_PKCS, 512, 4096, kSignVerify | CKF_WRAP | CKF_UNWRAP, "type = %lu CKM_RSA_PKCS"},
    {CKM_DES3_KEY_GEN, 16, 24, kKeyGen, "type = %lu CKM_DES3_KEY_GEN"},
    {CKM_DES_KEY_GEN, 8, 8, kKeyGen, "type = %lu CKM_DES_KEY_GEN"},
    {CKM_RC4_KEY_GEN, 16, 16, kKeyGen, "type = %lu CKM_RC4_KEY_GEN"},
    {CKM_AES_KEY_GEN, 16, 32, kKeyGen, "type = %lu CKM_AES_KEY_GEN"},
    {CKM_GENERIC_SECRET_KEY_GEN, 16, 64, kKeyGen, "type = %lu CKM_GENERIC_SECRET_KEY_GEN"},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, kPairGen, "type = %lu CKM_RSA_PKCS_KEY_PAIR_GEN"},
    {CKM_RSA_X_509, 512, 4096, kSignVerify | CKF_WRAP | CKF_UNWRAP | kCipher, "type = %lu CKM_RSA_X_509"},
    {CKM_EC_KEY_PAIR_GEN, 112, 521, kPairGen, "type = %lu CKM_EC_KEY_PAIR_GEN"},
    // RSA key sizes in bits, as for CKM_RSA_PKCS: clients refuse keys outside the range given here.
    {CKM_MD5_RSA_PKCS, 512, 4096, kSignVerify, kHashRsaText},
    {CKM_SHA1_RSA_PKCS, 512, 4096, kSignVerify, kHashRsaText},
    {CKM_SHA256_RSA_PKCS, 512, 4096, kSignVerify, kHashRsaText},
    {CKM_SHA384_RSA_PKCS, 512, 4096, kSignVerify, kHashRsaText},
    {CKM_SHA512_RSA_PKCS, 512, 4096, kSignVerify, kHashRsaText},
    {CKM_ECDSA, 112, 521, kSignVerify, kEcdsaText},
    {CKM_ECDSA_SHA1, 112, 521, kSignVerify, kEcdsaText},
    {CKM_ECDSA_SHA256, 112, 521, kSignVerify, kEcdsaText},
    {CKM_ECDSA_SHA384, 112, 521, kSignVerify, kEcdsaText},
    {CKM_ECDSA_SHA512, 112, 521, kSignVerify, kEcdsaText},
};
// Stops the build when a row is added or dropped without a change here; the header states the same
// count.
static_assert(std::size(kMechanisms) == 41);

// Copies the type column at compile time, so the list and the information rows come from one table
// and cannot drift apart. Entry i of the list is row i of kMechanisms.
constexpr std::array<CK_MECHANISM_TYPE, std::size(kMechanisms)> MakeList() {
  std::array<CK_MECHANISM_TYPE, std::size(kMechanisms)> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = kMechanisms[i].type;
  return out;
}
// Has static storage, so the span that MechanismList returns stays valid for as long as the
// library is loaded.
constexpr auto kMechanismList = MakeList();

// One table serves RsaAlgId, GenerationAlgId and IsAsymmetricAlgId, so a new row makes a size
// known to all three. It is separate from the range in kMechanisms: 8192 has an id here, while the
// reported maximum is 4096.
struct RsaSize {
  CK_ULONG bits;
  uint32_t alg_id;
};
constexpr RsaSize kRsaSizes[] = {
    {512, ALG_RSA_512},   {1024, ALG_RSA_1024}, {1152, ALG_RSA_1152}, {1408, ALG_RSA_1408},
    {1984, ALG_RSA_1984}, {2048, ALG_RSA_2048}, {2304, ALG_RSA_2304}, {2560, ALG_RSA_2560},
    {2816, ALG_RSA_2816}, {3072, ALG_RSA_3072}, {4096, ALG_RSA_4096}, {8192, ALG_RSA_8192},
};

// Matches the exact size and does not round: 1024 gives ALG_RSA_1024, but 3000 or 0 gives
// ALG_RSA_2048. A caller cannot tell the fallback from a real request for 2048.
uint32_t RsaAlgId(CK_ULONG bits) {
  for (const auto &row : kRsaSizes) {
    if (row.bits == bits) return row.alg_id;
  }
  return ALG_RSA_2048;
}

// Generic secrets are HMAC keys whose digest has the key's length.
uint32_t HmacAlgIdByLength(CK_ULONG bytes) {
  // Lengths are in bytes: 32 is the SHA-256 digest and gives ALG_HMAC_SHA2_256. A length that is
  // no listed digest size, such as 24, gives 0.
  switch (bytes) {
    case 16: return ALG_HMAC_MD5;
    case 20: return ALG_HMAC_SHA1;
    case 28: return ALG_HMAC_SHA2_224;
    case 32: return ALG_HMAC_SHA2_256;
    case 48: return ALG_HMAC_SHA2_384;
    case 64: return ALG_HMAC_SHA2_512;
    default: return 0;
  }
}

// Lengths other than 16 and 24, 0 included, give AES 256.
uint32_t AesAlgId(CK_ULONG bytes) {
  return bytes == 16 ? ALG_AES_128 : bytes == 24 ? ALG_AES_192 : ALG_AES_256;
}

}  // namespace

std::span<const CK_MECHANISM_TYPE> MechanismList() { return kMechanismList; }

// The pointer leads into the static table, so the caller must not free it. A null result means the
// mechanism is not offered.
const MechanismRow *FindMechanism(CK_MECHANISM_TYPE type) {
  for (const auto &row : kMechanisms) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

namespace {

struct SignHashRow {
  CK_MECHANISM_TYPE mechanism;
  uint32_t hash;
  const char *log_text;
};

// A nonzero hash does not mean that the mechanism hashes its input: CKM_RSA_PKCS, CKM_RSA_X_509
// and CKM_ECDSA sign what they are given, yet have an id here. The HMAC rows give the keyed ids,
// not the bare digests. The table also knows mechanisms that kMechanisms does not list, such as
// CKM_SHA224.
constexpr SignHashRow kSignHashes[] = {
    {CKM_RSA_PKCS, ALG_SHA1, "Algorithm: CKM_RSA_PKCS"},
    {CKM_RSA_X_509, ALG_SHA1, "Algorithm: CKM_RSA_X_509 (RAW MODE)"},
    {CKM_MD5_RSA_PKCS, ALG_MD5, "Algorithm: MD5"},
    {CKM_MD5, ALG_MD5, "Algorithm: MD5"},
    {CKM_SHA1_RSA_PKCS, ALG_SHA1, "Algorithm: SHA-1"},
    {CKM_SHA_1, ALG_SHA1, "Algorithm: SHA-1"},
    {CKM_ECDSA_SHA1, ALG_SHA1, "Algorithm: SHA-1"},
    {CKM_SHA256_RSA_PKCS, ALG_SHA2_256, "Algorithm: SHA256"},
    {CKM_SHA256, ALG_SHA2_256, "Algorithm: SHA256"},
    {CKM_ECDSA_SHA256, ALG_SHA2_256, "Algorithm: SHA256"},
    {CKM_SHA384_RSA_PKCS, ALG_SHA2_384, "Algorithm: SHA348"},
    {CKM_SHA384, ALG_SHA2_384, "Algorithm: SHA348"},
    {CKM_ECDSA_SHA384, ALG_SHA2_384, "Algorithm: SHA348"},
    {CKM_SHA512_RSA_PKCS, ALG_SHA2_512, "Algorithm: SHA512"},
    {CKM_SHA512, ALG_SHA2_512, "Algorithm: SHA512"},
    {CKM_ECDSA_SHA512, ALG_SHA2_512, "Algorithm: SHA512"},
    {CKM_SHA224_RSA_PKCS, ALG_SHA2_224, "Algorithm: SHA224"},
    {CKM_SHA224, ALG_SHA2_224, "Algorithm: SHA224"},
    {CKM_ECDSA_SHA224, ALG_SHA2_224, "Algorithm: SHA224"},
    {CKM_MD5_HMAC, ALG_HMAC_MD5, "Algorithm: HMAC MD5"},
    {CKM_SHA_1_HMAC, ALG_HMAC_SHA1, "Algorithm: HMAC SHA-1"},
    {CKM_SHA256_HMAC, ALG_HMAC_SHA2_256, "Algorithm: HMAC SHA256"},
    {CKM_SHA224_HMAC, ALG_HMAC_SHA2_224, "Algorithm: HMAC SHA224"},
    {CKM_SHA384_HMAC, ALG_HMAC_SHA2_384, "Algorithm: HMAC SHA348"},
    {CKM_SHA512_HMAC, ALG_HMAC_SHA2_512, "Algorithm: HMAC SHA512"},
    {CKM_ECDSA, ALG_SHA2_512, "Algorithm: CKM_ECDSA"},
};

// The generation id of a mechanism and length, with the words the log gives it.
uint32_t GenerationAlgId(CK_MECHANISM_TYPE mechanism, CK_ULONG key_length, const char **text) {
  // key_length is in bits for RSA and in bytes for the other mechanisms that look at it. The text
  // is a format string that may use the length once.
  switch (mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
      // Walks the table itself instead of calling RsaAlgId, because the text has to tell a match
      // from the default: 3072 logs its own size, 3000 logs the default and gives ALG_RSA_2048.
      for (const auto &row : kRsaSizes) {
        if (row.bits == key_length) {
          *text = "Algorithm: RSA %lu";
          return row.alg_id;
        }
      }
      *text = "Algorithm: (default)RSA 2048";
      return ALG_RSA_2048;
    case CKM_RC4_KEY_GEN: *text = "Algorithm: ARC4"; return ALG_ARC4;
    case CKM_DES_KEY_GEN: *text = "Algorithm: DES"; return ALG_DES;
    case CKM_DES2_KEY_GEN: *text = "Algorithm: 3DES 112"; return ALG_3DES_112;
    case CKM_DES3_KEY_GEN:
      // 16 bytes is the two-key form. Other lengths give the three-key form: 24 as asked for, and
      // 0 or 20 as the logged default.
      if (key_length == 16) {
        *text = "Algorithm: 3DES 112";
        return ALG_3DES_112;
      }
      *text = key_length == 24 ? "Algorithm: 3DES 168" : "Algorithm: 3DES 168 (default)";
      return ALG_3DES_168;
    case CKM_GENERIC_SECRET_KEY_GEN:
      switch (key_length) {
        case 16: *text = "Algorithm: HMAC MD5"; return ALG_HMAC_MD5;
        case 20: *text = "Algorithm: HMAC SHA1"; return ALG_HMAC_SHA1;
        case 28: *text = "Algorithm: HMAC SHA-224"; return ALG_HMAC_SHA2_224;
        case 32: *text = "Algorithm: HMAC SHA-256"; return ALG_HMAC_SHA2_256;
        case 48: *text = "Algorithm: HMAC SHA-384"; return ALG_HMAC_SHA2_384;
        case 64: *text = "Algorithm: HMAC SHA-512"; return ALG_HMAC_SHA2_512;
        // A length that fits no digest still gets an id here: 24 gives ALG_HMAC_SHA1, where
        // HmacAlgIdByLength gives 0.
        default: *text = "Algorithm: Generic(HMAC-SHA1)"; return ALG_HMAC_SHA1;
      }
    // The length plays no part: this mechanism gives the same curve whatever key_length is.
    case CKM_EC_KEY_PAIR_GEN: *text = "Algorithm: (default) RSA ECC SECP521R1"; return ALG_ECC_SECP521R1;
    case CKM_AES_KEY_GEN:
      switch (key_length) {
        case 16: *text = "Algorithm: AES 128"; return ALG_AES_128;
        case 24: *text = "Algorithm: AES 192"; return ALG_AES_192;
        case 32: *text = "Algorithm: AES 256"; return ALG_AES_256;
        default: *text = "Algorithm: AES 256 (default)"; return ALG_AES_256;
      }
    // The null text tells CalculateAlgId to leave out the trace line, and 0 tells its caller that
    // there is no such generation mechanism.
    default: *text = nullptr; return 0;
  }
}

}  // namespace

uint32_t Mech2SignVerifyAlgId(CK_MECHANISM_TYPE mechanism) {
  constexpr const char *kTag = "Mech2SignVerifyAlgId";
  for (const auto &row : kSignHashes) {
    if (row.mechanism == mechanism) {
      Log(kLogTrace, kTag, "%s", row.log_text);
      return row.hash;
    }
  }
  // An unknown mechanism is logged as an error but comes back as a plain 0, so the caller has to
  // test for it.
  Log(kLogError, kTag, "Algorithm not recognized: %lu", mechanism);
  return 0;
}

uint32_t CalculateAlgId(CK_MECHANISM_TYPE mechanism, CK_ULONG key_length) {
  constexpr const char *kTag = "CalculateAlgId";
  const char *text = nullptr;
  const uint32_t id = GenerationAlgId(mechanism, key_length, &text);
  // The text is null for an unknown mechanism, and a null format string must not reach Log.
  if (text != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is one of the fixed texts in GenerationAlgId. Those without %lu simply leave
    // key_length unused, which printf-style formatting allows.
    Log(kLogTrace, kTag, text, key_length);
#pragma GCC diagnostic pop
  }
  LogResult(kTag, "%d", static_cast<int>(id));
  return id;
}

// Differs from CalculateAlgId in its fallbacks: an unmatched generic secret length gives 0 here,
// so an object made without a mechanism gets no assumed HMAC. The RSA and AES lengths still fall
// back to 2048 and 256 bits.
uint32_t KeyType2AlgId(CK_KEY_TYPE key_type, CK_ULONG key_length) {
  switch (key_type) {
    case CKK_RSA: return RsaAlgId(key_length);
    // The length is not used. This is the first id of the curve range in IsAsymmetricAlgId, so it
    // marks the key as EC without telling its curve.
    case CKK_EC: return ALG_ECC_SECP112R1;
    case CKK_GENERIC_SECRET: return HmacAlgIdByLength(key_length);
    case CKK_RC4: return ALG_ARC4;
    case CKK_DES: return ALG_DES;
    case CKK_DES2: return ALG_3DES_112;
    // The length is not looked at, since two-key triple DES has a key type of its own, CKK_DES2.
    case CKK_DES3: return ALG_3DES_168;
    case CKK_AES: return AesAlgId(key_length);
    default: return 0;
  }
}

bool IsHmacMechanism(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD5_HMAC:
    case CKM_SHA_1_HMAC:
    case CKM_SHA256_HMAC:
    case CKM_SHA224_HMAC:
    case CKM_SHA384_HMAC:
    case CKM_SHA512_HMAC:
    case kSha3_256Hmac:
    case kSha3_224Hmac:
    case kSha3_384Hmac:
    case kSha3_512Hmac: return true;
    default: return false;
  }
}

// The range test works because Cryptoki numbers the ECDSA mechanisms consecutively from CKM_ECDSA
// to CKM_ECDSA_SHA512. CKM_ECDSA_SHA224 lies inside it and counts too, although kMechanisms has no
// row for it.
bool IsEcdsaMechanism(CK_MECHANISM_TYPE mechanism) { return mechanism >= CKM_ECDSA && mechanism <= CKM_ECDSA_SHA512; }

// The two curve tests rely on the numeric order of the library's ids, so a curve numbered outside
// both ranges needs a test of its own. RSA ids are looked up one by one in kRsaSizes.
bool IsAsymmetricAlgId(uint32_t alg_id) {
  if (alg_id >= ALG_ECC_SECP112R1 && alg_id <= ALG_ECC_BRAINPOOL_P512T1) return true;
  if (alg_id >= ALG_EC_ED25519 && alg_id <= ALG_EC_X448) return true;
  for (const auto &row : kRsaSizes) {
    if (row.alg_id == alg_id) return true;
  }
  return false;
}

bool IsPublicKeyAlgId(uint32_t alg_id) {
  // The flag is taken off before the lookup because the ranges and the RSA table hold ids without
  // it. An id lacking the flag gives false, and so does the flag on an id that is not asymmetric.
  return (alg_id & ALG_PUBLIC_KEY_FLAG) != 0 && IsAsymmetricAlgId(alg_id & ~ALG_PUBLIC_KEY_FLAG);
}

}  // namespace qelvop11

using namespace qelvop11;

extern "C" CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  constexpr const char *kTag = "C_GetMechanismList";
  return Guarded(kTag, [&] {
    // pulCount is tested here because the entry is logged before the null check below.
    LogEntry(kTag, "slotID: %lu MechanismList: %p Count: %lu", slotID, static_cast<void *>(pMechanismList),
             pulCount != nullptr ? *pulCount : 0UL);
    if (CK_RV rv = EnterSlot(kTag, slotID); rv != CKR_OK) return rv;
    if (pulCount == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    auto list = MechanismList();
    CK_RV rv = CKR_OK;
    if (pMechanismList != nullptr) {
      // The count is in entries, not bytes. With room for 40 nothing is copied and the result is
      // CKR_BUFFER_TOO_SMALL; with 41 or more the whole list is copied. In both cases, and for a
      // null list, the count comes back as 41, so a client can ask for the size first.
      if (*pulCount < list.size()) {
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        std::copy(list.begin(), list.end(), pMechanismList);
      }
    }
    *pulCount = list.size();
    return LogReturn(kTag, rv);
  });
}

extern "C" CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  constexpr const char *kTag = "C_GetMechanismInfo";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "slotID: %lu type: %lu Info: %p", slotID, type, static_cast<void *>(pInfo));
    if (CK_RV rv = EnterSlot(kTag, slotID); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    // pInfo is not touched until a row is found, so a refused mechanism leaves the caller's
    // structure as it was.
    const MechanismRow *row = FindMechanism(type);
    if (row == nullptr) {
      Log(kLogError, kTag, "Invalid mechanism: %lu", type);
      return LogReturn(kTag, CKR_MECHANISM_INVALID);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Each log_text holds one %lu, which matches the type passed here.
    Log(kLogTrace, kTag, row->log_text, type);
#pragma GCC diagnostic pop
    // The sizes are passed on in the row's own unit: CKM_AES_CBC reports 16 to 32 bytes,
    // CKM_RSA_PKCS 512 to 4096 bits.
    pInfo->ulMinKeySize = row->min_key_size;
    pInfo->ulMaxKeySize = row->max_key_size;
    pInfo->flags = row->flags;
    return LogReturn(kTag, CKR_OK, "MinKeySize: %lu  MaxKeySize: %lu  Flags: %lu", pInfo->ulMinKeySize,
                     pInfo->ulMaxKeySize, pInfo->flags);
  });
}
