// What the cryptographic functions share: operation keys, hashes, lengths and the answers to library
// codes.
#pragma once

#include "attributes.h"
#include "cryptoki.h"
#include "object.h"
#include "session.h"

#include <functional>
#include <memory>
#include <span>

namespace qelvop11 {

// A copy of the key of an object for one operation, acting on the session's HSM session (the object's
// own key on that session is opened once and kept). CKR_KEY_HANDLE_INVALID when the handle names no key.
CK_RV OperationKey(P11Session &session, CK_OBJECT_HANDLE handle, std::shared_ptr<P11Object> *object, HKEYCTX *copy);

// The key's alg_id and length in bytes (RSA: the modulus), read from the handle; 0 when unknown.
uint32_t KeyAlgId(HKEYCTX key);
uint32_t KeyLength(HKEYCTX key);

// The operation's hash, made on first use on the session's HSM session (HMAC ids take the key).
int32_t EnsureHash(P11Session &session, Operation &op);

// A call of the library made again once, on a new HSM session, when it met a dropped connection and the
// operation has sent nothing that the old connection kept. `redo` prepares the operation again (a new
// key copy, a new hash) before the second call. The library's code.
int32_t WithRetry(P11Session &session, Operation &op, const std::function<int32_t()> &call);

// A verification's library code as a Cryptoki result (the signature refusals as CKR_SIGNATURE_INVALID).
CK_RV LibVerifyRet2P11Ret(int32_t code);

// An operation whose state was on a connection that is gone: ends it (CKR_DEVICE_REMOVED).
CK_RV LostAnswer(Operation &op);

// Puts `n` bytes into an output buffer by Cryptoki's rule: a null buffer receives the length (CKR_OK), a
// short one the length and CKR_BUFFER_TOO_SMALL.
CK_RV PutOutput(const uint8_t *data, size_t n, CK_BYTE_PTR out, CK_ULONG_PTR out_len);

// Overwrites secret bytes before they are released.
void Wipe(std::vector<uint8_t> &bytes);

}  // namespace qelvop11
