// Display names and sizes of algorithm ids as the console's key and object screens show them.
#pragma once

#include <cstdint>

namespace kelcon {

// The display name of an algorithm id or object kind ("aes128", "rsa2048 pub", "x.509" ...); "invalid"
// for an id the console does not know. The text is static.
const char* AlgIdToName(uint32_t alg_id);
// Key size in bits (eight times the key length in bytes; 3DES counts its parity bits, so 3des168 is
// 192); 0 for objects that are not keys.
uint32_t GetAlgKeyBits(uint32_t alg_id);
// Keys that the signature test signs without a hash: EdDSA keys (private and public) and id 354.
bool IsEdOrAlg354(uint32_t alg_id);
// An X.509 certificate object.
bool IsCertificateType(uint32_t alg_id);

// The rows of the name table, in order (tests look at its shape).
struct AlgNameRow {
  uint32_t id;
  const char* name;
};
int AlgNameRowCount();
const AlgNameRow* AlgNameRows();

}  // namespace kelcon
