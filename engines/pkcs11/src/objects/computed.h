// Attributes the provider answers itself instead of the metadata: fixed answers, the object's bytes, an
// EC key's public point, a key's length, a certificate's dates and check value.
#pragma once

#include "cryptoki.h"
#include "object.h"
#include "session.h"

#include <span>
#include <vector>

namespace qelvop11 {

// True for the attributes answered here.
bool IsComputedAttribute(CK_ATTRIBUTE_TYPE type);

// Answers one computed attribute of an object of session `session_handle` (Cryptoki's rule for the entry:
// length, value, CK_UNAVAILABLE_INFORMATION with the reason). The caller holds the session's lock.
CK_RV GetComputedAttribute(CK_SESSION_HANDLE session_handle, P11Session &session, CK_OBJECT_HANDLE handle,
                           P11Object &object, CK_ATTRIBUTE &attribute);

// Answers a whole template (C_GetAttributeValue): every entry is answered; the result is CKR_OK, or the
// weightiest failure among the entries (CKR_ATTRIBUTE_SENSITIVE, then CKR_ATTRIBUTE_TYPE_INVALID, then
// CKR_BUFFER_TOO_SMALL, then any other).
CK_RV GetP11Attributes(CK_SESSION_HANDLE session_handle, P11Session &session, CK_OBJECT_HANDLE handle,
                       P11Object &object, std::span<CK_ATTRIBUTE> attributes);

// The public key of a key pair or public-key object in DER (SubjectPublicKeyInfo, or RSAPublicKey for RSA):
// a public-key object's own bytes, a key pair's public export. The library's code.
int32_t PublicKeyDer(P11Session &session, CK_OBJECT_HANDLE handle, P11Object &object, std::vector<uint8_t> *der);

// The bytes of a data, certificate or public-key object, read once from the HSM; the library's code.
int32_t ReadObjectValue(P11Session &session, P11Object &object, std::vector<uint8_t> *value);

}  // namespace qelvop11
