// The mechanisms the provider offers and the mapping of mechanisms, key types and key lengths to the
// client library's algorithm identifiers.
#pragma once

#include "cryptoki.h"

#include <span>

namespace qelvop11 {

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG min_key_size;  // bits for RSA and EC, bytes for the others
  CK_ULONG max_key_size;
  CK_FLAGS flags;
  const char *log_text;   // "type = %lu ..."
};

// The 41 mechanisms of C_GetMechanismList, in their order.
std::span<const CK_MECHANISM_TYPE> MechanismList();
// The information row of a mechanism, or null.
const MechanismRow *FindMechanism(CK_MECHANISM_TYPE type);

// Hash id of a signature or verification mechanism (0 when none).
uint32_t Mech2SignVerifyAlgId(CK_MECHANISM_TYPE mechanism);
// Key id for a generation mechanism and key length (0 when none).
uint32_t CalculateAlgId(CK_MECHANISM_TYPE mechanism, CK_ULONG key_length);
// Key id for an object made without a mechanism (0 when none).
uint32_t KeyType2AlgId(CK_KEY_TYPE key_type, CK_ULONG key_length);

bool IsHmacMechanism(CK_MECHANISM_TYPE mechanism);
bool IsEcdsaMechanism(CK_MECHANISM_TYPE mechanism);
bool IsAsymmetricAlgId(uint32_t alg_id);
bool IsPublicKeyAlgId(uint32_t alg_id);

}  // namespace qelvop11
