// Wrapping and unwrapping of key bytes under a key-encryption key (KEK) held in the HSM: the ciphers
// of request 42 (key export and import under a KEK).
//
// Forms (written down in docs/emulator.md, "Key transfer"):
//   symmetric KEK (DES, 3DES, AES): plain encryption of the bytes with the KEK in its mode (1 ECB,
//     2 CBC with the IV's first block-size bytes) and padding (0 none, 1 PKCS #5, 2 zeros);
//   RSA KEK: RSAES-PKCS1-v1_5 (padding 4) or RSAES-OAEP with SHA-1 and MGF1-SHA-1 (padding 3).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

#include "objects/store.h"

namespace hsmemu::keyxfer {

namespace code = ::hsmemu::err;

// Padding byte of request 42.
namespace pad {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kPkcs5 = 1;
inline constexpr uint8_t kZeros = 2;
inline constexpr uint8_t kOaep = 3;
inline constexpr uint8_t kPkcs1 = 4;
}  // namespace pad

// Mode byte of request 42 for symmetric KEKs.
inline constexpr uint8_t kModeEcb = 1;
inline constexpr uint8_t kModeCbc = 2;

struct SymmetricWrap {
  uint8_t mode = kModeCbc;
  uint8_t padding = pad::kPkcs5;
  std::span<const uint8_t> iv;  // the 32-byte IV field; a CBC KEK takes its first block-size bytes
};

// True for the KEK kinds of each family (DES, 3DES, AES; RSA key pairs and RSA public-key objects).
bool IsSymmetricKek(const objects::Object& kek);
bool IsRsaKek(const objects::Object& kek);

// Encryption and decryption with a symmetric KEK. Throws Refusal: 5008 for a mode other than ECB or
// CBC, 5554 for a padding other than none, PKCS #5 or zeros, 5021 for unpadded data that is not a
// whole number of blocks; decryption: 5308 when the data cannot be decrypted, 5557 when the padding
// does not check.
std::vector<uint8_t> SymmetricEncrypt(const objects::Object& kek, const SymmetricWrap& how,
                                      std::span<const uint8_t> data);
std::vector<uint8_t> SymmetricDecrypt(const objects::Object& kek, const SymmetricWrap& how,
                                      std::span<const uint8_t> data);

// Encryption with an RSA KEK's public key and decryption with its private key (padding 3 or 4; other
// values 5554). Too much data for the modulus: 5558; a block that does not decrypt: 5308.
std::vector<uint8_t> RsaEncrypt(EVP_PKEY* kek, uint8_t padding, std::span<const uint8_t> data);
std::vector<uint8_t> RsaDecrypt(EVP_PKEY* kek, uint8_t padding, std::span<const uint8_t> data);

}  // namespace hsmemu::keyxfer
