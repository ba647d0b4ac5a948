// What the key and object screens ask of one HSM object: its algorithm id and flags, its check value,
// its association, and the one-line summary shown after a key is made or brought in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvolib.h"

namespace kelcon {

// The object's alg_id; the library's code on failure. Prints nothing.
int32_t GetObjectAlgId(HSESSIONCTX session, const char* name, uint32_t* alg_id);
// Reads the requested values (null pointers are not asked for), in this order: alg_id, temporary
// (DKP_TEMPORARY_KEY), read lock, encrypted, blocked. A failure prints "Error accessing key." with the
// library's message and is returned.
int32_t GetKeyInfo(HSESSIONCTX session, const char* name, uint32_t* alg_id, uint32_t* temporary = nullptr,
                   uint32_t* read_lock = nullptr, uint32_t* encrypted = nullptr, uint32_t* blocked = nullptr);
// 0 when the object can be opened (the handle is released at once), else the library's code.
int32_t KeyExists(HSESSIONCTX session, const char* name);
// The session a key handle was opened on, or null.
HSESSIONCTX GetKeySession(HKEYCTX key);

// "Key <name> : <type>, <bits> bits, [not] exportable, [not] encrypted" and a blank line.
void PrintKeySummary(HKEYCTX key, const char* name);

// The key's check value: the first three bytes of one zero block encrypted in ECB without padding (the
// key handle's mode and padding are changed for it).
int32_t KeyCheckValue(HKEYCTX key, uint8_t kcv[3]);

// The object's association (metadata HSM_ASSOCIATE, the name of its private key) into `out` (`size`
// bytes, NUL-terminated; empty when the object has none). 0 or the library's code.
int32_t GetObjAssociation(HSESSIONCTX session, const char* name, char* out, size_t size);

// "CA: <issuing CA>, SN: <serial>" of a certificate of the payment system; the library's code on
// failure (printed with "Error accessing key.").
int32_t PrintCertCaSerial(const uint8_t* certificate, uint32_t length);

}  // namespace kelcon
