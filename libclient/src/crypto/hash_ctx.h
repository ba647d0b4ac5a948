// HASH_CTX: the record behind a hash handle, and the hash routines the signature, verification and
// encryption code shares.
//
// A hash is computed by the HSM (requests 10 start, 11 continue, 12 end), locally (MD5, SHA-1 and
// SHA-224 when the caller asks for an offline hash), or not at all for the identity function (255),
// which only collects the data so that EdDSA can sign or verify the whole message. HMAC and CMAC are
// HSM hashes with a key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "qelvolib.h"

namespace qelvo {

// Hash states.
constexpr uint8_t kHashCreated = 1;
constexpr uint8_t kHashData = 2;
constexpr uint8_t kHashDone = 3;
// Internal: the HSM ended the context with a malformed answer; the handle can only be destroyed.
constexpr uint8_t kHashBroken = 4;

constexpr uint32_t kHashValueMax = 64;
constexpr uint32_t kIdentityReserve = 2048;  // capacity reserved for the identity buffer at creation
constexpr uint32_t kHashPieceMax = 2048;     // largest data piece of one continue request

// Flags of DCreateHash.
constexpr uint32_t kHashOffline = D_OFFLINE_HASH;

// The data collected by an identity hash, in library memory (released with SecureFree).
struct IdentityBuffer {
  uint8_t *data = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;
};

}  // namespace qelvo

struct HASH_CTX_ {
  SESSION_CTX *session = nullptr;  // null for an offline hash made without a session
  uint8_t alg_id = 0;              // hash 1..11, HMAC 92..101, CMAC 250/251, identity 255
  uint8_t state = qelvo::kHashCreated;
  int16_t context_id = 0;  // the HSM's context, from the reply to request 10
  int32_t hash_size = 0;   // output length; for the identity function the bytes collected
  uint8_t hash_value[qelvo::kHashValueMax] = {};
  KEY_CTX *key = nullptr;  // HMAC or CMAC key (owned by the caller)
  int32_t offline = 0;
  EVP_MD_CTX *local = nullptr;  // the local digest of an offline hash
  bool local_final = false;     // the local digest was finalised into hash_value
  int32_t identity = 0;
  qelvo::IdentityBuffer ident;
};

namespace qelvo {

// The hash's value as DGetHashParam(DHP_HASH_VALUE) gives it (finishing the hash), into `out` of
// `*len` bytes; *len receives the value's size. For identity hashes this is the collected data.
int32_t ReadHashValue(HASH_CTX *hash, uint8_t *out, uint32_t *len);

// Requests of an HSM hash.
int32_t HashStartRemote(HASH_CTX *hash);
int32_t HashContinueRemote(HASH_CTX *hash, const uint8_t *data, uint32_t len);
int32_t HashEndRemote(HASH_CTX *hash);

}  // namespace qelvo
