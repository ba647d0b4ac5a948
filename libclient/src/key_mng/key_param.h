// Key parameters that ask the HSM, shared by DGetKeyParam and DSetKeyParam.
#pragma once

#include <cstdint>

#include "key_mng/key_ctx.h"

namespace qelvo {

// Object block state (request 514). `op`: kBlockOpBlock, kBlockOpUnblock or kBlockOpQuery (then
// *blocked receives 1 or 0).
constexpr int kBlockOpBlock = 1;
constexpr int kBlockOpUnblock = 0;
constexpr int kBlockOpQuery = 2;
int32_t KeyBlockState(KEY_CTX *key, int op, uint32_t *blocked);

// SP 800-57 information of the key's object (request 64).
int32_t KeySp80057Info(KEY_CTX *key, SP80057_INFO *info);

// DKP_MAP_VALUE: the map object's value (request 35) into `data` (*data_len at least 74, else
// D_MORE_DATA with 74).
int32_t KeyMapValue(KEY_CTX *key, void *data, uint32_t *data_len);

// DKP_PUB_KEY_EXP: the RSA key's public exponent in a DAlloc block.
int32_t KeyPublicExponent(KEY_CTX *key, RSA_PUB_KEY_EXP *record);

// DKP_CERT_X509_INFO: the certificate information of a certificate object. `data_len` is the
// caller's length (unchanged on return).
int32_t KeyCertX509Info(KEY_CTX *key, void *data, uint32_t data_len);

}  // namespace qelvo
