// The provider's algorithm tables.
#include "alg_tables.h"

#include "qelvo_common/alg.h"

#include <array>
#include <cstring>

namespace qelvocsp {

// Translates CryptoAPI algorithm, padding and mode values to the client library's and back through
// plain switch statements, and serves the rows of two enumeration tables. Functions that return an
// id use 0 for an input without a counterpart; those with an out pointer return false and leave
// its target untouched. The algorithm directions are not exact inverses: CALG_RC2 maps to
// ALG_3DES_112, which comes back as CALG_3DES_112. The sole stored data is a pair of arrays,
// expanded from one constant table at first use and read-only afterwards.
uint32_t rsa_bits_to_library(uint32_t bits) {
  switch (bits) {
    case 512: return ALG_RSA_512;
    case 1024: return ALG_RSA_1024;
    case 2048: return ALG_RSA_2048;
    case 2560: return ALG_RSA_2560;
    case 3072: return ALG_RSA_3072;
    case 4096: return ALG_RSA_4096;
    default: return 0;
  }
}

// The size matters just for RSA and for the unsized CALG_AES; the other cases ignore it, so
// (CALG_RC2, 40) still gives ALG_3DES_112.
uint32_t alg_to_library(ALG_ID alg, uint32_t bits) {
  switch (alg) {
    case CALG_DES: return ALG_DES;
    case CALG_RC2:  // handled as 3DES with two keys, as the provider always has
    case CALG_3DES_112: return ALG_3DES_112;
    case CALG_3DES: return ALG_3DES_168;
    case CALG_DESX: return ALG_DESX;
    case CALG_AES_128: return ALG_AES_128;
    case CALG_AES_192: return ALG_AES_192;
    case CALG_AES_256: return ALG_AES_256;
    // Sizes other than 128 and 192 end up as AES-256, also the 1 that the blob import passes
    // because a symmetric blob header carries no bit length.
    case CALG_AES: return bits == 128 ? ALG_AES_128 : bits == 192 ? ALG_AES_192 : ALG_AES_256;
    case CALG_RC4: return ALG_ARC4;
    case CALG_RSA_KEYX:
    case CALG_RSA_SIGN:
    // The key specs are the small integers 1 and 2, which equal no CALG_ value, so they can share
    // the switch.
    case AT_KEYEXCHANGE:
    case AT_SIGNATURE: return rsa_bits_to_library(bits);
    default: return 0;
  }
}

ALG_ID alg_from_library(uint32_t id, uint32_t key_spec) {
  // RSA ids are settled first because the switch below has no case for them.
  if (qelvo::IsRsaAlg(id)) return key_spec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
  switch (id) {
    case ALG_DES: return CALG_DES;
    case ALG_3DES_112: return CALG_3DES_112;
    case ALG_3DES_168: return CALG_3DES;
    case ALG_AES_128: return CALG_AES_128;
    case ALG_AES_192: return CALG_AES_192;
    case ALG_AES_256: return CALG_AES_256;
    case ALG_ARC4: return CALG_RC4;
    case ALG_DESX: return CALG_DESX;
    default: return 0;
  }
}

uint32_t rsa_public_id(uint32_t id) { return qelvo::IsRsaAlg(id) ? (id | ALG_PUBLIC_KEY_FLAG) : 0; }

// Whatever is not RSA counts as symmetric, including 0 and hash ids, so the caller has to know
// beforehand that the id is a key's.
KeyClass key_class(uint32_t id) {
  if (qelvo::IsRsaAlg(id)) return KeyClass::kPrivateRsa;
  if (qelvo::IsRsaPublicAlg(id)) return KeyClass::kPublicRsa;
  return KeyClass::kSymmetric;
}

uint32_t hash_to_library(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return ALG_MD5;
    case CALG_SHA1: return ALG_SHA1;
    case CALG_SSL3_SHAMD5: return ALG_SSL3_SHA_MD5;
    case CALG_SHA_256: return ALG_SHA2_256;
    case CALG_SHA_384: return ALG_SHA2_384;
    case CALG_SHA_512: return ALG_SHA2_512;
    default: return 0;
  }
}

ALG_ID hash_from_library(uint32_t id) {
  switch (id) {
    case ALG_MD5: return CALG_MD5;
    case ALG_SHA1: return CALG_SHA1;
    case ALG_SSL3_SHA_MD5: return CALG_SSL3_SHAMD5;
    case ALG_SHA2_256: return CALG_SHA_256;
    case ALG_SHA2_384: return CALG_SHA_384;
    case ALG_SHA2_512: return CALG_SHA_512;
    default: return 0;
  }
}

// DES keys carry one parity bit in each byte: 8 bytes are 64 bits with parity and 56 without, 16
// bytes 128 and 112, 24 bytes 192 and 168. The other ciphers ignore with_parity.
uint32_t key_bits(uint32_t id, bool with_parity) {
  switch (id) {
    case ALG_DES: return with_parity ? 64 : 56;
    case ALG_3DES_112: return with_parity ? 128 : 112;
    case ALG_3DES_168:
    case ALG_DESX: return with_parity ? 192 : 168;
    case ALG_AES_128:
    case ALG_ARC4: return 128;
    case ALG_AES_192: return 192;
    case ALG_AES_256: return 256;
    default: return 0;
  }
}

bool block_length(uint32_t id, uint32_t *bytes) {
  // RSA keys of every size the library has, private and public: the modulus length.
  if (qelvo::IsRsaAlg(id) || qelvo::IsRsaPublicAlg(id)) {
    *bytes = qelvo::GetRsaModulusLength(id);
    return true;
  }
  switch (id) {
    case ALG_DES: case ALG_3DES_112: case ALG_3DES_168: case ALG_DESX: *bytes = 8; return true;
    case ALG_AES_128: case ALG_AES_192: case ALG_AES_256: case ALG_HMAC_MD5: *bytes = 16; return true;
    // A stream cipher has no block: the answer is true with 0, so a caller must test for 0 before
    // dividing or rounding by it.
    case ALG_ARC4: *bytes = 0; return true;
    // The HMAC entries give the digest length, not the hash's inner block: SHA-512 gives 512 / 8 =
    // 64 and SHA-1 gives 160 / 8 = 20.
    case ALG_HMAC_SHA2_512: *bytes = 64; return true;
    case ALG_HMAC_SHA1: *bytes = 20; return true;
    case ALG_HMAC_SHA2_256: *bytes = 32; return true;
    case ALG_HMAC_SHA2_384: *bytes = 48; return true;
    default: return false;
  }
}

uint32_t iv_length(ALG_ID alg) {
  return alg == CALG_AES_128 || alg == CALG_AES_192 || alg == CALG_AES_256 ? 16 : 8;
}

// The two sides number paddings differently: ZERO_PADDING is 3 in CryptoAPI and 2 here, so a raw
// value must not be passed through.
bool padding_to_library(DWORD padding, uint32_t *library) {
  switch (padding) {
    case 0: *library = 0; return true;
    case PKCS5_PADDING: *library = 1; return true;
    case ZERO_PADDING: *library = 2; return true;
    default: return false;
  }
}

bool padding_from_library(uint32_t library, DWORD *padding) {
  switch (library) {
    case 0: *padding = 0; return true;
    case 1: *padding = PKCS5_PADDING; return true;
    case 2: *padding = ZERO_PADDING; return true;
    default: return false;
  }
}

// CryptoAPI has CBC as 1 and ECB as 2, the reverse of the library's numbers; an unmapped value
// would silently select the other mode.
bool mode_to_library(DWORD mode, uint32_t *library) {
  switch (mode) {
    case CRYPT_MODE_CBC: *library = 2; return true;
    case CRYPT_MODE_ECB: *library = 1; return true;
    default: return false;
  }
}

bool mode_from_library(uint32_t library, DWORD *mode) {
  switch (library) {
    case 2: *mode = CRYPT_MODE_CBC; return true;
    case 1: *mode = CRYPT_MODE_ECB; return true;
    default: return false;
  }
}

namespace {

struct Row {
  ALG_ID alg;
  DWORD bits, min_bits, max_bits, protocols;
  const char *name;
};

// Keep the row count equal to kEnumAlgRows: a shorter list would still compile and leave a null
// name for strlen in the Tables constructor.
constexpr Row kRows[kEnumAlgRows] = {
    {CALG_MD5, 128, 128, 128, 0x20, "MD5"},
    {CALG_SHA1, 160, 160, 160, 0x20, "SHA-1"},
    {CALG_SHA_256, 256, 256, 256, 0x20, "SHA-256"},
    {CALG_SHA_384, 384, 384, 384, 0x20, "SHA-384"},
    {CALG_SHA_512, 512, 512, 512, 0x20, "SHA-512"},
    {CALG_SSL3_SHAMD5, 288, 288, 288, 0x1C, "SSL3 SHAMD5"},
    {CALG_RSA_SIGN, 1024, 512, 4096, 0x36, "RSA SIGN"},
    {CALG_RSA_KEYX, 1024, 512, 4096, 0x36, "RSA KEYX"},
    {CALG_DES, 56, 56, 56, 0, "DES"},
    {CALG_3DES_112, 112, 112, 112, 0, "3DES-EDE"},
    {CALG_3DES, 168, 168, 168, 0, "3DES-EDE"},
    {CALG_RC4, 128, 128, 128, 0, "CALG_RC4"},
    {CALG_AES_128, 128, 128, 128, 0, "AES-128"},
    {CALG_AES_192, 192, 192, 192, 0, "AES-192"},
    {CALG_AES_256, 256, 256, 256, 0, "AES-256"},
    {CALG_RC2, 112, 112, 112, 0, "CALG_RC2"},
};

struct Tables {
  std::array<PROV_ENUMALGS, kEnumAlgRows> plain{};
  std::array<PROV_ENUMALGS_EX, kEnumAlgRows> ex{};
  Tables() {
    for (int i = 0; i < kEnumAlgRows; ++i) {
      const Row &r = kRows[i];
      DWORD len = static_cast<DWORD>(std::strlen(r.name) + 1);  // lengths count the NUL
      plain[i] = {r.alg, r.bits, len, {}};
      // The copy includes the NUL and is not bounded here, so a name must fit the 20 bytes of
      // szName; the longest, "SSL3 SHAMD5", takes 12.
      std::memcpy(plain[i].szName, r.name, len);
      ex[i] = {r.alg, r.bits, r.min_bits, r.max_bits, r.protocols, len, {}, len, {}};
      std::memcpy(ex[i].szName, r.name, len);
      std::memcpy(ex[i].szLongName, r.name, len);
    }
  }
};

// The static is built on the first call, with thread-safe initialisation, and lives until the
// process ends, so references to its rows stay valid.
const Tables &TheTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

// The index is not checked: it must lie in 0 to kEnumAlgRows - 1.
const PROV_ENUMALGS &enum_alg_row(int row) { return TheTables().plain[row]; }
const PROV_ENUMALGS_EX &enum_alg_ex_row(int row) { return TheTables().ex[row]; }

}  // namespace qelvocsp
