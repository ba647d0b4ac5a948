// New HSM objects under random names, and the metadata stored beside them. Each maker tries up to three
// names: a name that is taken (D_ERR_OBJ_ALREADY_EXISTS) is replaced by a new one; any other result ends
// the attempts. The caller holds the session record's lock.
#pragma once

#include "cryptoki.h"
#include "meta.h"
#include "session.h"

#include <span>
#include <string>

namespace qelvop11 {

// 14 lower-case hex characters from 7 random bytes of the HSM; the library's code on failure.
int32_t GenerateRndObjName(P11Session &session, std::string *name);

// DGenerateKey / DImportKey / DWriteFile under a new name: the library's code, and on success the name
// (and the key handle, which the caller owns).
int32_t GenerateNamedKey(P11Session &session, uint32_t alg_id, uint32_t flags, HKEYCTX *key, std::string *name);
int32_t ImportNamedKey(P11Session &session, HKEYCTX kek, uint32_t blob_type, uint32_t alg_id, uint32_t flags,
                       std::span<const uint8_t> blob, HKEYCTX *key, std::string *name);
int32_t WriteNamedFile(P11Session &session, std::span<const uint8_t> data, std::string *name);

// Stores `meta` for the object `name` (the HSM merges it into what it keeps) and replaces `meta` with
// the whole set read back, so the object context holds exactly what the HSM stored.
int32_t UpdateKeyMetadata(P11Session &session, const std::string &name, MetaPtr &meta);

}  // namespace qelvop11
