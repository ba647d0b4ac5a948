// Cryptoki attributes and object metadata: which attribute is kept under which metadata option, how
// values travel (numbers as the platform's CK_ULONG, flags as one byte, byte arrays as upper-case hex
// text), how a search template becomes a metadata set (a CKA_VALUE only as its digest HSM_OBJ_PVALUE),
// and how one template entry is answered.
#pragma once

#include "cryptoki.h"

#include <span>
#include <string>
#include <string_view>

namespace qelvop11 {

// The standard name of an attribute type, or "NOT DEFINED".
const char *GetP11AttributeName(CK_ATTRIBUTE_TYPE type);

// The metadata option an attribute is kept under, 0 when it is not kept in the metadata.
uint32_t Attr2MetadataOption(CK_ATTRIBUTE_TYPE type);
// Byte-array attributes, kept as hex text.
bool IsByteArrayAttr(CK_ATTRIBUTE_TYPE type);

// Upper-case hex text of bytes, and back (either case; an odd length or a non-hex digit gives false).
std::string P11Buff2HexString(std::span<const uint8_t> bytes);
bool HexString2P11Buff(std::string_view text, std::string &bytes);

// HSM_OBJ_PVALUE of a value: the 40 upper-case hex digits of SHA-1(SHA-1(value)).
std::string GenHSM_OBJ_PVALUE(std::span<const uint8_t> value);

// DSetObjMetadata with the library's refusals as Cryptoki results.
CK_RV SetObjMetadata(HOBJMETACTX meta, uint32_t option, const void *data, uint32_t len);
// One template entry into a metadata set, by its option; CKR_ATTRIBUTE_TYPE_INVALID for an attribute
// the metadata does not keep, CKR_ATTRIBUTE_VALUE_INVALID for a value of the wrong size.
CK_RV SetP11Attr2HSMObjMetadata(const CK_ATTRIBUTE &attribute, HOBJMETACTX meta);
// A search template into a metadata set (CKA_VALUE becomes HSM_OBJ_PVALUE).
CK_RV P11Attributes2HSMObjMetadata(std::span<const CK_ATTRIBUTE> attributes, HOBJMETACTX meta);

// Answers one template entry from a metadata set, by Cryptoki's rule: a null value pointer receives the
// length; a short buffer gets CK_UNAVAILABLE_INFORMATION and CKR_BUFFER_TOO_SMALL; an attribute the set
// does not hold gets CK_UNAVAILABLE_INFORMATION and CKR_ATTRIBUTE_TYPE_INVALID. Numbers are CK_ULONG
// (the metadata's 32-bit value widened), flags one byte, texts lose one trailing NUL.
CK_RV GetHSMObjMetadata2P11Attr(HOBJMETACTX meta, CK_ATTRIBUTE &attribute);

// One line of the log with an attribute's type, length and value, for the attributes kept in the
// metadata (byte arrays as hex text); key values and private parts are never among them.
void LogDebugAttribute(const CK_ATTRIBUTE &attribute);

// Puts a value into a template entry by the same rule.
CK_RV PutAttributeValue(CK_ATTRIBUTE &attribute, const void *data, size_t len);
inline CK_RV PutAttributeValue(CK_ATTRIBUTE &attribute, std::string_view bytes) {
  return PutAttributeValue(attribute, bytes.data(), bytes.size());
}
// Marks an entry unavailable and gives `rv`.
inline CK_RV Unavailable(CK_ATTRIBUTE &attribute, CK_RV rv) {
  attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
  return rv;
}

// Template values: a CK_BBOOL (one byte) and a CK_ULONG (its size, or a 4-byte value, widened).
// CKR_ATTRIBUTE_VALUE_INVALID for a missing value or a wrong size.
CK_RV TemplateBool(const CK_ATTRIBUTE &attribute, bool *value);
CK_RV TemplateUlong(const CK_ATTRIBUTE &attribute, CK_ULONG *value);

// The first entry of a template with that type, or null.
const CK_ATTRIBUTE *FindAttribute(std::span<const CK_ATTRIBUTE> attributes, CK_ATTRIBUTE_TYPE type);

// A length from an application (CK_ULONG) as the library's 32-bit length: lengths above 32 bits are
// refused, never cut.
inline bool FitsLibraryLength(CK_ULONG len) { return len <= 0xFFFFFFFFul; }

}  // namespace qelvop11
