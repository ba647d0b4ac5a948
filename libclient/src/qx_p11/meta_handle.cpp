// Object-metadata handles in memory: creation and release, typed reads and writes of single
// attributes, and the whole set as JSON text.
#include <cstring>

#include "export_helpers.h"
#include "log.h"
#include "qx_p11/meta_internal.h"

namespace qelvo {
namespace {

// Keeps the attributes of an object in a heap handle that owns one JSON object. An option number
// is looked up in a static list, whose row gives the JSON key and the type that decide how bytes
// are converted in either direction. A handle is created first, then filled attribute by attribute
// or from JSON text, and finally destroyed. Its JSON object can be null after a text was refused,
// so the routines that use it test for that. Failures are logged and returned as codes.
int32_t NullHandle() {
  QLOG_ERROR(nullptr, "Invalid context handle. Cannot be NULL.", D_INVALID_CONTEXT, nullptr);
  return D_INVALID_CONTEXT;
}

int32_t UnknownOption(uint32_t option) {
  QLOG_ERROR(nullptr, "Invalid parameter. Invalid option.", D_INVALID_PARAM, "option=%u", option);
  return D_INVALID_PARAM;
}

// Logs the cause with its key and then the general failure. The fixed return code lets PutValue
// return this call directly.
int32_t SetFailed(const char *msg, const char *key, JsonRc rc) {
  QLOG_ERROR(nullptr, msg, D_JSON_SET_VALUE_ERROR, "json_key_name=\"%s\" json_error_str=\"%s\"", key,
             JsonRcName(rc));
  QLOG_ERROR(nullptr, "Failed to update object context metadata.", D_JSON_SET_VALUE_ERROR, nullptr);
  return D_JSON_SET_VALUE_ERROR;
}

// Stores `value` under `key`, or gives D_JSON_SET_VALUE_ERROR (the value is released).
int32_t PutValue(OBJ_META_CTX *meta, const char *key, JsonValue *value, const char *create_msg) {
  // The setters pass the result of the JsonValueNew calls without testing it, so a failed creation
  // is caught here and logged with create_msg.
  if (value == nullptr) return SetFailed(create_msg, key, kJsonAllocError);
  // The handle has no object after JsonString2CsonObject refused a text. The value would then have
  // no owner, so it is released before the error is returned.
  if (meta->object == nullptr) {
    JsonValueFree(value);
    return SetFailed("Failed to set value.", key, kJsonArgError);
  }
  // Ownership of the value passes to the object when this succeeds, so the value may be freed only
  // on the failure path.
  JsonRc rc = JsonObjectSet(meta->object, key, value);
  if (rc != kJsonOk) {
    JsonValueFree(value);
    return SetFailed("Failed to set value.", key, rc);
  }
  return 0;
}

// Logs the caller's length before replacing it with the expected one. It serves the fixed-size
// types, so a length that is too large ends here as well: 8 for a ULONG gives D_MORE_DATA and 4.
int32_t LengthFails(uint32_t *data_len, uint32_t expected, const char *msg) {
  QLOG_ERROR(nullptr, msg, D_MORE_DATA, "data_len=%u expected_data_len=%zu", *data_len, static_cast<size_t>(expected));
  *data_len = expected;
  return D_MORE_DATA;
}

int32_t NotFound(const char *key) {
  QLOG_ERROR(nullptr, "Value not found.", D_JSON_VALUE_NOT_FOUND, "json_key_name=\"%s\"", key);
  return D_JSON_VALUE_NOT_FOUND;
}

int32_t WrongType(const char *msg) {
  QLOG_ERROR(nullptr, msg, D_JSON_PARSE_WRONG_TYPE_ERROR, nullptr);
  return D_JSON_PARSE_WRONG_TYPE_ERROR;
}

}  // namespace

// One routine for DGetObjMetadata and DGetHSMP11InfoAttr over the row each list gives.
static int32_t GetMetadataAttribute(OBJ_META_CTX *meta, const OBJ_META_ATTRIBUTE *row, uint32_t option, void *data,
                             uint32_t *data_len) {
  // The handle is tested before the row, so a bad handle together with an unknown option gives
  // D_INVALID_CONTEXT. The exports pass on the finder's result untested, and it can be null.
  if (meta == nullptr || meta->object == nullptr) return NullHandle();
  if (row == nullptr) return UnknownOption(option);
  if (data_len == nullptr) {
    QLOG_ERROR(nullptr, "Invalid parameter. Length cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  // A null value is not an error yet. The fixed-size types answer a size query even when the
  // attribute is absent, while a string has to exist before its length can be told.
  JsonValue *value = JsonObjectGet(meta->object, row->key_name);
  switch (row->type) {
    case MNG_OBJ_META_TYPE_ULONG: {
      if (data == nullptr) {
        *data_len = 4;
        return 0;
      }
      // The length must be exactly 4; a larger buffer is refused too.
      if (*data_len != 4) return LengthFails(data_len, 4, "Invalid option data length(MNG_OBJ_META_TYPE_ULONG).");
      if (value == nullptr) return NotFound(row->key_name);
      if (!JsonValueIsInteger(value)) return WrongType("Wrong data type. Not a integer.");
      // Only the low 32 bits are handed out: a stored 4294967298 (0x100000002) reads as 2. The
      // memcpy below puts no alignment demand on the caller's pointer.
      const uint32_t low = static_cast<uint32_t>(JsonValueGetInteger(value));
      memcpy(data, &low, 4);
      return 0;
    }
    case MNG_OBJ_META_TYPE_STRING: {
      if (value == nullptr) return NotFound(row->key_name);
      // The type is checked before the size: a size answer for a value that cannot be read helps no one.
      if (!JsonValueIsString(value)) return WrongType("Wrong data type. Not a string.");
      JsonString *s = JsonValueGetString(value);
      // This length is all the caller gets: exactly len bytes are copied and no NUL is added.
      const uint32_t len = JsonStringLength(s);
      if (data == nullptr) {
        *data_len = len;
        return 0;
      }
      if (*data_len < len) {
        QLOG_ERROR(nullptr, "More data needed.", D_MORE_DATA, "key_id=\"%s\" out_len=%u expected_out_len=%u",
                   row->key_name, *data_len, len);
        *data_len = len;
        return D_MORE_DATA;
      }
      // An empty string succeeds with length 0 and leaves data untouched.
      if (len > 0) memcpy(data, JsonStringCStr(s), len);
      *data_len = len;
      return 0;
    }
    case MNG_OBJ_META_TYPE_BOOL:
    case MNG_OBJ_META_TYPE_INT_BOOL: {
      // Both types answer with one byte and share the size rules; they differ in the JSON type
      // they expect and in the log text.
      const bool is_bool = row->type == MNG_OBJ_META_TYPE_BOOL;
      if (data == nullptr) {
        *data_len = 1;
        return 0;
      }
      if (*data_len != 1) {
        return LengthFails(data_len, 1,
                           is_bool ? "Invalid option data length(MNG_OBJ_META_TYPE_BOOL)."
                                   : "Invalid option data length(MNG_OBJ_META_TYPE_INT_BOOL).");
      }
      if (value == nullptr) return NotFound(row->key_name);
      uint8_t out = 0;
      if (is_bool) {
        if (!JsonValueIsBool(value)) return WrongType("Wrong data type. Not a bool.");
        out = JsonValueGetBool(value) ? 1 : 0;
      } else {
        if (!JsonValueIsInteger(value)) {
          // The return value is dropped so that the second log line can follow; the code returned
          // below is the same one.
          WrongType("Wrong data type. Not a integer.");
          QLOG_ERROR(nullptr, "Failed to retrieve object context metadata.", D_JSON_PARSE_WRONG_TYPE_ERROR, nullptr);
          return D_JSON_PARSE_WRONG_TYPE_ERROR;
        }
        // Any integer other than 0 reads as 1: a stored 5 gives 1, while the JSON text still shows
        // 5.
        out = JsonValueGetInteger(value) != 0 ? 1 : 0;
      }
      *static_cast<uint8_t *>(data) = out;
      return 0;
    }
    // Reached only by a row whose type has no case above; a new type in the lists needs one here
    // and, for settable attributes, in DSetObjMetadata.
    default:
      QLOG_ERROR(nullptr, "Invalid data type. Data type not recognized.", D_INVALID_TYPE, "data_type=%u",
                 static_cast<uint32_t>(row->type));
      return D_INVALID_TYPE;
  }
}

// Writes the handle's object as JSON text into buffer. On success the caller has to release the
// buffer; on a failed write it is released here.
int32_t CsonObject2JsonString(const OBJ_META_CTX *meta, JsonBuffer *buffer) {
  if (meta == nullptr) return NullHandle();
  if (meta->object == nullptr) {
    QLOG_ERROR(nullptr, "Failed to get object value.", D_JSON_PARSE_ERROR, "json_error_str=\"%s\"",
               JsonRcName(kJsonArgError));
    return D_JSON_PARSE_ERROR;
  }
  JsonRc rc = JsonOutputToBuffer(JsonObjectValue(meta->object), buffer, nullptr);
  if (rc != kJsonOk) {
    QLOG_ERROR(nullptr, "Failed write JSON string to buffer.", D_JSON_PARSE_ERROR, "json_error_str=\"%s\"",
               JsonRcName(rc));
    JsonBufferReserve(buffer, 0);
    return D_JSON_PARSE_ERROR;
  }
  return 0;
}

// Replaces the whole attribute set and merges nothing. The old object is released before the
// parse, so after a failure the handle itself is still valid but holds no object until another
// text is accepted. meta must not be null; the callers see to that.
int32_t JsonString2CsonObject(const char *text, size_t length, OBJ_META_CTX *meta) {
  if (meta->object != nullptr) {
    JsonObjectFree(meta->object);
    meta->object = nullptr;
  }
  JsonValue *top = nullptr;
  JsonParsePosition pos;
  JsonRc rc = JsonParseString(&top, text, length, nullptr, &pos);
  if (rc != kJsonOk) {
    QLOG_ERROR(nullptr, "Failed to parse JSON string.", D_JSON_PARSE_ERROR, "cson_error=%d cson_error_str=%s", rc,
               JsonRcName(rc));
    return D_JSON_PARSE_ERROR;
  }
  // Text can be valid JSON and still be refused: "[1,2]" parses, but its top value is an array and
  // gives no object.
  JsonObject *object = JsonValueGetObject(top);
  if (object == nullptr) {
    QLOG_ERROR(nullptr, "Invalid JASON type. Must be an object.", D_JSON_PARSE_ERROR, nullptr);
    JsonValueFree(top);
    return D_JSON_PARSE_ERROR;
  }
  // The handle now owns the parsed tree, so top is not freed on this path; JsonObjectFree releases
  // it later.
  meta->object = object;
  return 0;
}

// Creates a handle and fills it from text in one step. The caller owns the result and ends it with
// DDestroyObjMetadata; on failure the result is null and *rv holds the reason, so rv itself must
// not be null.
OBJ_META_CTX *NewMetaCtxFromJsonString(const char *text, size_t length, int32_t *rv) {
  OBJ_META_CTX *meta = nullptr;
  *rv = DCreateObjMetadata(&meta, 0);
  if (*rv != 0) {
    QLOG_ERROR(nullptr, "Could not create Json object.", *rv, nullptr);
    return nullptr;
  }
  *rv = JsonString2CsonObject(text, length, meta);
  if (*rv != 0) {
    QLOG_ERROR(nullptr, "Could not create Json object from string.", *rv, nullptr);
    // The handle exists although its text was refused, so it has to be destroyed here or it would
    // leak.
    DDestroyObjMetadata(&meta, 0);
    return nullptr;
  }
  return meta;
}

}  // namespace qelvo

using namespace qelvo;

// Builds a handle with an empty JSON object. *out_meta is written only once both parts exist, so a
// failure leaves the caller's variable as it was.
extern "C" DAPI int32_t DCreateObjMetadata(HOBJMETACTX *out_meta, uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "out_meta_ptr=%p param=%u", static_cast<void *>(out_meta), param);
  if (out_meta == nullptr) return scope.Exit(NullHandle());
  auto *meta = static_cast<OBJ_META_CTX *>(MemAlloc(sizeof(OBJ_META_CTX)));
  if (meta == nullptr) {
    QLOG_ERROR(nullptr, "Can't allocate memory.", D_MEMORY_ALLOC, nullptr);
    return scope.Exit(D_MEMORY_ALLOC);
  }
  // MemAlloc gives raw memory, so the context is constructed in place before its members are used.
  new (meta) OBJ_META_CTX();
  meta->object = JsonNewObject();
  if (meta->object == nullptr) {
    QLOG_ERROR(nullptr, "Could create Json object.", D_JSON_OBJ_CREATE_ERROR, nullptr);
    // No JSON object was made, so the context block is all there is to release.
    SecureFree(meta);
    return scope.Exit(D_JSON_OBJ_CREATE_ERROR);
  }
  *out_meta = meta;
  return scope.Exit(0);
}

// Releases a handle and sets the caller's variable to null. Null input gives 0, so a second call
// with the same variable does nothing; other copies of the handle are left dangling.
extern "C" DAPI int32_t DDestroyObjMetadata(HOBJMETACTX *meta, uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "meta_ptr=%p param=%u", static_cast<void *>(meta), param);
  if (meta == nullptr || *meta == nullptr) return scope.Exit(0);
  // The object goes first, because its pointer is stored in the block that SecureFree releases
  // next.
  if ((*meta)->object != nullptr) JsonObjectFree((*meta)->object);
  SecureFree(*meta);
  *meta = nullptr;
  return scope.Exit(0);
}

// Token information lives in the same kind of handle as object metadata, so one release routine
// serves both.
extern "C" DAPI int32_t DDestroyHSMP11Info(HOBJMETACTX *meta, uint32_t param) { return DDestroyObjMetadata(meta, param); }

// Converts the caller's bytes to the JSON type of the option's row and stores them under its key.
// Options are looked up among the object attributes only.
extern "C" DAPI int32_t DSetObjMetadata(HOBJMETACTX meta, uint32_t option, const void *data, uint32_t data_len,
                                        uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "in_meta_ptr=%p op=%u option_data_ptr=%p option_data_len=%u param=%u",
             static_cast<void *>(meta), option, data, data_len, param);
  if (meta == nullptr) return scope.Exit(NullHandle());
  const OBJ_META_ATTRIBUTE *row = FindObjMetaAttribute(option);
  if (row == nullptr) return scope.Exit(UnknownOption(option));
  const auto *bytes = static_cast<const uint8_t *>(data);
  int32_t rv = 0;
  switch (row->type) {
    case MNG_OBJ_META_TYPE_ULONG:
    case MNG_OBJ_META_TYPE_INT_BOOL: {
      int64_t n = 0;
      // Integers may come in 1, 4 or 8 bytes; a 2-byte value is refused with D_BAD_DATA.
      if (data == nullptr || (data_len != 1 && data_len != 4 && data_len != 8)) {
        QLOG_ERROR(nullptr, "Invalid option data length.", D_BAD_DATA,
                   "data_len=%u min_data_len=%zu max_data_len=%zu", data_len, static_cast<size_t>(1),
                   static_cast<size_t>(8));
        return scope.Exit(D_BAD_DATA);
      }
      if (data_len == 1) {
        n = bytes[0];
      } else if (data_len == 4) {
        // The memcpy allows an unaligned pointer. Going through an unsigned variable keeps four
        // 0xFF bytes as 4294967295 and not -1; the 8-byte form below is taken as signed.
        uint32_t v;
        memcpy(&v, bytes, 4);
        n = v;
      } else {
        memcpy(&n, bytes, 8);
      }
      rv = PutValue(meta, row->key_name, JsonValueNewInteger(n), "Failed to create interger value.");
      break;
    }
    case MNG_OBJ_META_TYPE_STRING:
      // Null data stores an empty string whatever data_len says. Otherwise data_len alone sets the
      // length, so the text needs no NUL.
      rv = PutValue(meta, row->key_name,
                    JsonValueNewString(reinterpret_cast<const char *>(bytes), data ? data_len : 0),
                    "Failed to create string value.");
      break;
    case MNG_OBJ_META_TYPE_BOOL:
      if (data == nullptr || data_len != 1) {
        QLOG_ERROR(nullptr, "Invalid option data length.", D_BAD_DATA, "data_len=%u expected_data_len=%zu", data_len,
                   static_cast<size_t>(1));
        return scope.Exit(D_BAD_DATA);
      }
      // Any byte other than 0 is stored as true.
      rv = PutValue(meta, row->key_name, JsonValueNewBool(bytes[0] != 0), "Failed to create bool value.");
      break;
    default:
      QLOG_ERROR(nullptr, "Invalid data type. Data type not recognized.", D_INVALID_TYPE, "data_type=%u",
                 static_cast<uint32_t>(row->type));
      return scope.Exit(D_INVALID_TYPE);
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGetObjMetadata(HOBJMETACTX meta, uint32_t option, void *data, uint32_t *data_len,
                                        uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "in_meta_ptr=%p op=%u option_data_ptr=%p option_data_len=%u param=%u",
             static_cast<void *>(meta), option, data, data_len ? *data_len : 0, param);
  int32_t rv = GetMetadataAttribute(meta, FindObjMetaAttribute(option), option, data, data_len);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGetHSMP11InfoAttr(HOBJMETACTX meta, uint32_t option, void *data, uint32_t *data_len,
                                           uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "in_meta_ptr=%p op=%u option_data_ptr=%p option_data_len=%u param=%u",
             static_cast<void *>(meta), option, data, data_len ? *data_len : 0, param);
  // The same routine as for DGetObjMetadata, but with the token list: option 6 reads "label" here.
  // An option that is in the list but not in the handle gives D_JSON_VALUE_NOT_FOUND.
  int32_t rv = GetMetadataAttribute(meta, FindHsmP11Attribute(option), option, data, data_len);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DUnsetObjMetadata(HOBJMETACTX meta, uint32_t option, uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "in_meta_ptr=%p op=%u param=%u", static_cast<void *>(meta), option, param);
  if (meta == nullptr) return scope.Exit(NullHandle());
  const OBJ_META_ATTRIBUTE *row = FindObjMetaAttribute(option);
  if (row == nullptr) return scope.Exit(UnknownOption(option));
  // A handle without an object is reported as an argument error, so JsonObjectUnset never sees a
  // null object.
  JsonRc rc = meta->object == nullptr ? kJsonArgError : JsonObjectUnset(meta->object, row->key_name);
  // An attribute that was not set counts as removed, so unsetting it twice gives 0 both times.
  if (rc != kJsonOk && rc != kJsonNotFoundError) {
    QLOG_ERROR(nullptr, "Failed to unset Json value.", D_JSON_UNSET_VALUE_ERROR, "rc_string=\"%s\"", JsonRcName(rc));
    QLOG_ERROR(nullptr, "Failed to unset metadata attribute.", D_JSON_UNSET_VALUE_ERROR, "metadata_attribute=\"%s\"",
               row->key_name);
    return scope.Exit(D_JSON_UNSET_VALUE_ERROR);
  }
  return scope.Exit(0);
}

// Writes the attribute set into a temporary buffer and copies that to the caller. The text is
// produced again on every call, including one that only asks for the length.
extern "C" DAPI int32_t DGetObjMetadataJson(HOBJMETACTX meta, char *data, uint32_t *data_len, uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "in_meta_ptr=%p data_ptr=%p data_len_ptr=%p param=%u", static_cast<void *>(meta),
             static_cast<void *>(data), static_cast<void *>(data_len), param);
  if (meta == nullptr) return scope.Exit(NullHandle());
  if (data_len == nullptr) {
    QLOG_ERROR(nullptr, "Invalid parameter. Length cannot be NULL.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  JsonBuffer buffer;
  int32_t rv = CsonObject2JsonString(meta, &buffer);
  // No release is needed on this path, because CsonObject2JsonString has already given back the
  // buffer of a failed write.
  if (rv != 0) {
    QLOG_ERROR(nullptr, "Failed to recover Json string.", rv, nullptr);
    return scope.Exit(rv);
  }
  // The length is reported in 32 bits. Without this test, a text of 4294967296 bytes would be cut
  // to a length of 0.
  if (buffer.used > UINT32_MAX) {
    rv = D_JSON_PARSE_ERROR;
  } else {
    rv = CopyOut(nullptr, buffer.bytes, static_cast<uint32_t>(buffer.used), data, data_len);
  }
  // Both branches come through here, so the buffer is released whether or not the copy succeeded.
  JsonBufferReserve(&buffer, 0);
  return scope.Exit(rv);
}

// Replaces every attribute in the handle with the content of the text. Keys are not compared with
// the attribute list, so an unknown key is kept and appears in the JSON output, though no option
// can read it. After a refused text, DGetObjMetadata gives D_INVALID_CONTEXT until another text is
// accepted.
extern "C" DAPI int32_t DSetObjMetadataJson(HOBJMETACTX meta, const char *data, uint32_t data_len, uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "in_meta_ptr=%p data_ptr=%p data_len=%u param=%u", static_cast<void *>(meta),
             static_cast<const void *>(data), data_len, param);
  if (meta == nullptr) return scope.Exit(NullHandle());
  int32_t rv = JsonString2CsonObject(data, data_len, meta);
  if (rv != 0) QLOG_ERROR(nullptr, "Could not create Json object from string.", rv, nullptr);
  return scope.Exit(rv);
}
