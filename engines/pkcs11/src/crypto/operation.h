// The cryptographic operations a session carries: one digest, and one each of encryption, decryption,
// signing and verification, at a time.
//
// An operation works on a copy of its key made for it (its parameters set for the operation) and, when
// it hashes, on a hash of the client library; both act on the session's HSM session. A hash is made when
// the first data comes (making one sends nothing). Hash-and-sign mechanisms (RSA PKCS #1 and ECDSA with a
// hash) hash the data in this process instead, and the HSM receives only the value, with the request
// that signs it. When the HSM session is replaced by a new connection, an operation that has sent nothing
// yet goes on there; one whose data already reached the old connection cannot, and its next call ends it
// with CKR_DEVICE_REMOVED.
#pragma once

#include "cryptoki.h"
#include "qelvo_common/local_digest.h"

#include <cstdint>
#include <vector>

namespace qelvop11 {

struct Operation {
  bool active = false;
  bool sent = false;  // data reached the HSM on the current connection
  bool lost = false;  // the connection that holds its state is gone
  CK_MECHANISM_TYPE mechanism = 0;
  CK_OBJECT_HANDLE object = 0;
  HKEYCTX key = nullptr;    // the operation's copy of the key
  HHASHCTX hash = nullptr;  // made on first use
  qelvo::LocalDigest digest;  // hash-and-sign mechanisms: begun at the first data
  uint32_t hash_alg = 0;    // the hash (or HMAC) id, 0 when the operation does not hash
  uint32_t key_alg = 0;     // the key's alg_id
  uint32_t flags = 0;       // DEncrypt/DDecrypt flags, or the ECDSA signature form
  int kind = 0;             // the family of the mechanism (each function family numbers its own)
  uint32_t length = 0;      // the key's length in bytes (RSA: the modulus; EC: the field)
  // Symmetric ciphers: the key's parameters (to make the copy again) and the bytes held back.
  uint32_t mode = 0;
  uint32_t padding = 0;
  std::vector<uint8_t> iv;
  size_t block = 0;
  std::vector<uint8_t> held;
  // Raw RSA verification: the public key (DER) checked locally.
  std::vector<uint8_t> public_key;
};

// Ends an operation: destroys its hash and its key copy (never the HSM object) and clears it.
void EndOperation(Operation &op);

}  // namespace qelvop11
