// Object metadata inside the library: the handle cell, the search context and the routines that the
// metadata exports share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json/json.h"
#include "qelvolib.h"
#include "session.h"

// The cell behind an object-metadata handle: one JSON object, or none after a failed replacement.
struct OBJ_META_CTX_ {
  qelvo::JsonObject *object = nullptr;
};

// One open search (request 55): its session and whether the end-of-list reply has arrived.
struct META_SEARCH_CTX_ {
  SESSION_CTX *session = nullptr;
  bool done = false;
};

namespace qelvo {

// Largest metadata text accepted from the HSM for one object.
constexpr uint32_t kMaxMetadataJson = OBJ_META_MAX_JSON_LEN;

// The two attribute lists: the row of `option`, or null.
const OBJ_META_ATTRIBUTE *FindObjMetaAttribute(uint32_t option);
const HSM_P11_ATTRIBUTE *FindHsmP11Attribute(uint32_t option);

// Compact JSON text of the handle's object into a buffer the caller releases with
// JsonBufferReserve(buffer, 0). 0, D_INVALID_CONTEXT (null handle) or D_JSON_PARSE_ERROR.
int32_t CsonObject2JsonString(const OBJ_META_CTX *meta, JsonBuffer *buffer);
// Parses `length` bytes of JSON text into the handle, replacing its object. On failure the handle
// holds no object and the result is D_JSON_PARSE_ERROR.
int32_t JsonString2CsonObject(const char *text, size_t length, OBJ_META_CTX *meta);
// A new handle holding the parsed text; null with the code in *rv on failure.
OBJ_META_CTX *NewMetaCtxFromJsonString(const char *text, size_t length, int32_t *rv);

}  // namespace qelvo
