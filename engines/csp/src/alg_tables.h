// Translations between CryptoAPI algorithm identifiers and sizes and the client library's `alg_id`s, and the
// two algorithm tables that PP_ENUMALGS and PP_ENUMALGS_EX list.
//
//   uint32_t id = alg_to_library(CALG_RSA_SIGN, 2048);   // 6; 0 when the library has no such key
//   ALG_ID alg = alg_from_library(id, AT_KEYEXCHANGE);   // CALG_RSA_KEYX
#pragma once

#include "qelvocsp/capi.h"

#include <cstdint>

namespace qelvocsp {

// CryptoAPI algorithm (or key spec AT_KEYEXCHANGE / AT_SIGNATURE) and size in bits -> library id; 0 when
// unsupported. RSA sizes are those the library has an id for: 512, 1024, 2048, 2560, 3072 and 4096 bits.
uint32_t alg_to_library(ALG_ID alg, uint32_t bits);
// Library id -> CryptoAPI algorithm; private RSA keys are CALG_RSA_KEYX for key spec 1 and CALG_RSA_SIGN
// otherwise; 0 for ids without one (public-key ids included).
ALG_ID alg_from_library(uint32_t id, uint32_t key_spec);
// RSA size in bits -> library id, 0 when the library has none.
uint32_t rsa_bits_to_library(uint32_t bits);
// The public form of a private RSA id (bit 31 set); 0 for other ids.
uint32_t rsa_public_id(uint32_t id);

enum class KeyClass { kPrivateRsa, kPublicRsa, kSymmetric };
KeyClass key_class(uint32_t id);

// Hash algorithms, both ways; 0 for hashes the provider does not offer.
uint32_t hash_to_library(ALG_ID alg);
ALG_ID hash_from_library(uint32_t id);

// Size in bits of a symmetric key id, with or without the DES parity bits; 0 for other ids.
uint32_t key_bits(uint32_t id, bool with_parity);
// Block length in bytes of a library id; false when it is not known.
bool block_length(uint32_t id, uint32_t *bytes);
// IV length in bytes for KP_IV by the key's CryptoAPI algorithm: 16 for AES, 8 otherwise.
uint32_t iv_length(ALG_ID alg);

// KP_PADDING <-> DKP_PADDING and KP_MODE <-> DKP_MODE; false for values without a counterpart.
bool padding_to_library(DWORD padding, uint32_t *library);
bool padding_from_library(uint32_t library, DWORD *padding);
bool mode_to_library(DWORD mode, uint32_t *library);
bool mode_from_library(uint32_t library, DWORD *mode);

inline constexpr int kEnumAlgRows = 16;
const PROV_ENUMALGS &enum_alg_row(int row);
const PROV_ENUMALGS_EX &enum_alg_ex_row(int row);

}  // namespace qelvocsp
