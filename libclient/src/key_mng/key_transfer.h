// Key transfer internals shared by export, import and derivation: the KEK request (42) and the plain
// import (19).
#pragma once

#include <cstdint>

#include "key_mng/key_ctx.h"

namespace qelvo {

// Directions of request 42.
constexpr uint8_t kKekWrap = 1;
constexpr uint8_t kKekUnwrap = 2;
// Paddings of request 42 (0 none, 1 PKCS #5, 2 zeros for symmetric KEKs).
constexpr uint8_t kKekPaddingOaep = 3;
constexpr uint8_t kKekPaddingPkcs1 = 4;
// Algorithm field of a wrap: the key as PKCS #8 PrivateKeyInfo.
constexpr int32_t kKekAlgPkcs8 = -33;
// Largest IV the request carries.
constexpr uint32_t kKekIvMax = 32;

// How a KEK is applied: its mode, padding and IV (symmetric KEKs) or mode 0 and an RSA padding.
struct KekSetup {
  uint8_t mode = 0;
  uint8_t padding = 0;
  const uint8_t *iv = nullptr;
  uint32_t iv_len = 0;
};
// The setup of a KEK handle: a symmetric KEK's mode, padding and IV, an RSA KEK's padding.
KekSetup KekSetupOf(const KEY_CTX *kek);

// Request 42 {42, 143 + trailing_len}: direction, the KEK's setup and object id, the key's object id,
// the algorithm field and attributes, then the trailing data as a second piece. A non-empty reply
// payload comes back in a DAlloc block (*out, *out_len; null and 0 otherwise). Codes: 1013 for a
// padding outside 0..4, 1011 for an IV over 32 bytes or trailing data too long, 1001 for a missing
// object id, 1035 for one that does not fit its field, 3003 for a reply id other than 0, or the
// transport's or HSM's code.
int32_t Mod_Core_Kek_Wrap_Obj(SESSION_CTX *session, uint8_t direction, const KekSetup &setup, const char *kek_id,
                              const char *key_id, int32_t alg_field, uint32_t attributes, const uint8_t *trailing,
                              uint32_t trailing_len, uint8_t **out, uint32_t *out_len);

// Plain import (request 19) of `len` key bytes under `key_id` (null: an invented temporary name) as
// `alg_id` with the attributes `flags`; DES-family keys get odd parity first. Ids -34 to -31 (a
// private-key blob of any type) take the kind the HSM stored. An object made for a handle that then
// fails is removed again.
int32_t ImportUnwrappedKey(SESSION_CTX *session, const char *key_id, uint32_t alg_id, uint32_t flags,
                           const uint8_t *bytes, uint32_t len, KEY_CTX **out);

// DES keys: every byte gets odd parity (its lowest bit set so that the byte has an odd number of
// ones); the 16 weak and semi-weak DES keys (of 8 bytes, parity bits ignored).
void SetOddParity(uint8_t *bytes, size_t len);
bool IsWeakDesKey(const uint8_t key8[8]);

// RSA modulus and exponent (big-endian) -> PKCS #1 RSAPublicKey DER, output-buffer pattern (a short
// output gives 1011). 1015 for parts that make no key.
int32_t RSAPubKeyParts2DER(const RSA_PUB_KEY_PARTS *parts, uint8_t *der, uint32_t *der_len);

}  // namespace qelvo
