// Attribute mapping between Cryptoki templates and object metadata.
#include "attributes.h"

#include "log.h"
#include "qelvo_common/hex.h"

#include <openssl/evp.h>

#include <cstring>

namespace qelvop11 {
namespace {

// Pairs a type with the text the log shows for it; the table has no effect on which attributes are
// accepted.
struct AttributeName {
  CK_ATTRIBUTE_TYPE type;
  const char *name;
};

// The # operator takes the argument unexpanded, so the text is the constant's name and not its
// number.
#define ROW(name) {name, #name}
// Searched from the top, so where two names share one value the earlier row is the one shown:
// CKA_EC_PARAMS is logged as CKA_ECDSA_PARAMS, its older name in the standard.
constexpr AttributeName kAttributeNames[] = {
    ROW(CKA_CLASS),
    ROW(CKA_TOKEN),
    ROW(CKA_PRIVATE),
    ROW(CKA_LABEL),
    ROW(CKA_APPLICATION),
    ROW(CKA_VALUE),
    ROW(CKA_OBJECT_ID),
    ROW(CKA_CERTIFICATE_TYPE),
    ROW(CKA_ISSUER),
    ROW(CKA_SERIAL_NUMBER),
    ROW(CKA_AC_ISSUER),
    ROW(CKA_OWNER),
    ROW(CKA_ATTR_TYPES),
    ROW(CKA_TRUSTED),
    ROW(CKA_CERTIFICATE_CATEGORY),
    ROW(CKA_JAVA_MIDP_SECURITY_DOMAIN),
    ROW(CKA_URL),
    ROW(CKA_HASH_OF_SUBJECT_PUBLIC_KEY),
    ROW(CKA_HASH_OF_ISSUER_PUBLIC_KEY),
    ROW(CKA_NAME_HASH_ALGORITHM),
    ROW(CKA_CHECK_VALUE),
    ROW(CKA_KEY_TYPE),
    ROW(CKA_SUBJECT),
    ROW(CKA_ID),
    ROW(CKA_SENSITIVE),
    ROW(CKA_ENCRYPT),
    ROW(CKA_DECRYPT),
    ROW(CKA_WRAP),
    ROW(CKA_UNWRAP),
    ROW(CKA_SIGN),
    ROW(CKA_SIGN_RECOVER),
    ROW(CKA_VERIFY),
    ROW(CKA_VERIFY_RECOVER),
    ROW(CKA_DERIVE),
    ROW(CKA_START_DATE),
    ROW(CKA_END_DATE),
    ROW(CKA_MODULUS),
    ROW(CKA_MODULUS_BITS),
    ROW(CKA_PUBLIC_EXPONENT),
    ROW(CKA_PRIVATE_EXPONENT),
    ROW(CKA_PRIME_1),
    ROW(CKA_PRIME_2),
    ROW(CKA_EXPONENT_1),
    ROW(CKA_EXPONENT_2),
    ROW(CKA_COEFFICIENT),
    ROW(CKA_PUBLIC_KEY_INFO),
    ROW(CKA_PRIME),
    ROW(CKA_SUBPRIME),
    ROW(CKA_BASE),
    ROW(CKA_PRIME_BITS),
    {0x134, "CKA_SUBPRIME_BITS"},
    ROW(CKA_SUB_PRIME_BITS),
    ROW(CKA_VALUE_BITS),
    ROW(CKA_VALUE_LEN),
    ROW(CKA_EXTRACTABLE),
    ROW(CKA_LOCAL),
    ROW(CKA_NEVER_EXTRACTABLE),
    ROW(CKA_ALWAYS_SENSITIVE),
    ROW(CKA_KEY_GEN_MECHANISM),
    ROW(CKA_MODIFIABLE),
    ROW(CKA_COPYABLE),
    ROW(CKA_DESTROYABLE),
    ROW(CKA_ECDSA_PARAMS),
    ROW(CKA_EC_PARAMS),
    ROW(CKA_EC_POINT),
    ROW(CKA_SECONDARY_AUTH),
    ROW(CKA_AUTH_PIN_FLAGS),
    ROW(CKA_ALWAYS_AUTHENTICATE),
    ROW(CKA_WRAP_WITH_TRUSTED),
    ROW(CKA_OTP_FORMAT),
    ROW(CKA_OTP_LENGTH),
    ROW(CKA_OTP_TIME_INTERVAL),
    ROW(CKA_OTP_USER_FRIENDLY_MODE),
    ROW(CKA_OTP_CHALLENGE_REQUIREMENT),
    ROW(CKA_OTP_TIME_REQUIREMENT),
    ROW(CKA_OTP_COUNTER_REQUIREMENT),
    ROW(CKA_OTP_PIN_REQUIREMENT),
    ROW(CKA_OTP_USER_IDENTIFIER),
    ROW(CKA_OTP_SERVICE_IDENTIFIER),
    ROW(CKA_OTP_SERVICE_LOGO),
    ROW(CKA_OTP_SERVICE_LOGO_TYPE),
    ROW(CKA_OTP_COUNTER),
    ROW(CKA_OTP_TIME),
    ROW(CKA_GOSTR3410_PARAMS),
    ROW(CKA_GOSTR3411_PARAMS),
    ROW(CKA_GOST28147_PARAMS),
    ROW(CKA_HW_FEATURE_TYPE),
    ROW(CKA_RESET_ON_INIT),
    ROW(CKA_HAS_RESET),
    ROW(CKA_PIXEL_X),
    ROW(CKA_PIXEL_Y),
    ROW(CKA_RESOLUTION),
    ROW(CKA_CHAR_ROWS),
    ROW(CKA_CHAR_COLUMNS),
    ROW(CKA_COLOR),
    ROW(CKA_BITS_PER_PIXEL),
    ROW(CKA_CHAR_SETS),
    ROW(CKA_ENCODING_METHODS),
    ROW(CKA_MIME_TYPES),
    ROW(CKA_MECHANISM_TYPE),
    ROW(CKA_REQUIRED_CMS_ATTRIBUTES),
    ROW(CKA_DEFAULT_CMS_ATTRIBUTES),
    ROW(CKA_SUPPORTED_CMS_ATTRIBUTES),
    ROW(CKA_WRAP_TEMPLATE),
    ROW(CKA_UNWRAP_TEMPLATE),
    ROW(CKA_DERIVE_TEMPLATE),
    ROW(CKA_ALLOWED_MECHANISMS),
    ROW(CKA_VENDOR_DEFINED),
};
#undef ROW

// Pairs a Cryptoki attribute with the metadata option that stores it. No row may use option 0,
// which Attr2MetadataOption returns for an attribute without a row.
struct OptionRow {
  CK_ATTRIBUTE_TYPE type;
  uint32_t option;
};

// Decides which attributes can be set, read and shown in the log. Adding a row also lets
// LogDebugAttribute print the attribute's value, so secret parts must stay out. CKA_VALUE has no
// row: P11Attributes2HSMObjMetadata handles it apart, as a digest.
constexpr OptionRow kOptions[] = {
    {CKA_CLASS, OBJ_META_CKA_CLASS},
    {CKA_TOKEN, OBJ_META_CKA_TOKEN},
    {CKA_PRIVATE, OBJ_META_CKA_PRIVATE},
    {CKA_LABEL, OBJ_META_CKA_LABEL},
    {CKA_APPLICATION, OBJ_META_CKA_APPLICATION},
    {CKA_OBJECT_ID, OBJ_META_CKA_OBJECT_ID},
    {CKA_CERTIFICATE_TYPE, OBJ_META_CKA_CERTIFICATE_TYPE},
    {CKA_ISSUER, OBJ_META_CKA_ISSUER},
    {CKA_SERIAL_NUMBER, OBJ_META_CKA_SN},
    {CKA_TRUSTED, OBJ_META_CKA_TRUSTED},
    {CKA_CERTIFICATE_CATEGORY, OBJ_META_CKA_CERT_CATEGORY},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, OBJ_META_CKA_JMIDP_SEC_DOMAIN},
    {CKA_KEY_TYPE, OBJ_META_CKA_KEY_TYPE},
    {CKA_SUBJECT, OBJ_META_CKA_SUBJECT},
    {CKA_ID, OBJ_META_CKA_ID},
    {CKA_SENSITIVE, OBJ_META_CKA_SENSITIVE},
    {CKA_ENCRYPT, OBJ_META_CKA_ENCRYPT},
    {CKA_DECRYPT, OBJ_META_CKA_DECRYPT},
    {CKA_WRAP, OBJ_META_CKA_WRAP},
    {CKA_UNWRAP, OBJ_META_CKA_UNWRAP},
    {CKA_SIGN, OBJ_META_CKA_SIGN},
    {CKA_SIGN_RECOVER, OBJ_META_CKA_SIGN_RECOVER},
    {CKA_VERIFY, OBJ_META_CKA_VERIFY},
    {CKA_VERIFY_RECOVER, OBJ_META_CKA_VERIFY_RECOVER},
    {CKA_DERIVE, OBJ_META_CKA_DERIVE},
    {CKA_MODULUS, OBJ_META_CKA_MODULUS},
    {CKA_MODULUS_BITS, OBJ_META_CKA_MODULUS_BITS},
    {CKA_PUBLIC_EXPONENT, OBJ_META_CKA_PUBLIC_EXPONENT},
    {CKA_PUBLIC_KEY_INFO, OBJ_META_CKA_PUBLIC_KEY_INFO},
    {CKA_EXTRACTABLE, OBJ_META_CKA_EXTRACTABLE},
    {CKA_LOCAL, OBJ_META_CKA_LOCAL},
    {CKA_NEVER_EXTRACTABLE, OBJ_META_CKA_NEVER_EXTRACTABLE},
    {CKA_KEY_GEN_MECHANISM, OBJ_META_CKA_KEY_GEN_MECHANISM},
    {CKA_MODIFIABLE, OBJ_META_CKA_MODIFIABLE},
    {CKA_EC_PARAMS, OBJ_META_CKA_EC_PARAMS},
    {CKA_WRAP_WITH_TRUSTED, OBJ_META_CKA_WRAP_WITH_TRUSTED},
};

// The value type the metadata keeps an option as (MNG_OBJ_META_TYPE_*), 0 when unknown.
int32_t OptionType(uint32_t option) {
  OBJ_META_ATTRIBUTE row{};
  uint32_t len = sizeof row;
  // A failed query and a description shorter than the struct both count as unknown, since `type`
  // might not have been filled in. Callers then take their default branch and answer
  // CKR_ATTRIBUTE_TYPE_INVALID.
  if (DGetObjMetadataTypeInfo(option, &row, &len) != 0 || len < sizeof row) return 0;
  return row.type;
}

// Gives 0 to 15 for a digit in either case, -1 for any other character, so the caller can test
// both halves of a byte by sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Never returns null, so the result can go straight to a %s in a log line.
const char *GetP11AttributeName(CK_ATTRIBUTE_TYPE type) {
  for (const auto &row : kAttributeNames) {
    if (row.type == type) return row.name;
  }
  return "NOT DEFINED";
}

// The setting, reading and logging of attributes all go through this lookup, so they agree on what
// is supported.
uint32_t Attr2MetadataOption(CK_ATTRIBUTE_TYPE type) {
  for (const auto &row : kOptions) {
    if (row.type == type) return row.option;
  }
  return 0;
}

// Names the attributes that are bytes in Cryptoki but hex text in the metadata. Writing, reading
// and logging all ask here; if they disagreed, a CKA_ID would be stored as hex and handed back as
// hex digits. It matters only for options of string type.
bool IsByteArrayAttr(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_OBJECT_ID:
    case CKA_ISSUER:
    case CKA_SERIAL_NUMBER:
    case CKA_SUBJECT:
    case CKA_ID:
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PUBLIC_KEY_INFO:
    case CKA_EC_PARAMS:
      return true;
    default:
      return false;
  }
}

std::string P11Buff2HexString(std::span<const uint8_t> bytes) {
  // One character more than the digits, as room for the terminator, and dropped again below. No
  // bytes give an empty text.
  std::string text(2 * bytes.size() + 1, '\0');
  qelvo::BytesToHex(bytes.data(), bytes.size(), text.data());
  text.pop_back();
  return text;
}

// The reverse of P11Buff2HexString, taking digits in either case. An empty text succeeds with no
// bytes. After a false result `bytes` must not be used: it may hold its old content or the part
// converted before a bad digit.
bool HexString2P11Buff(std::string_view text, std::string &bytes) {
  // A stored text may carry its terminator: it ends at the first NUL.
  text = text.substr(0, std::min(text.size(), text.find('\0')));
  // Tested after the cut at the NUL, so a terminator does not make a good text odd. It also keeps
  // text[i + 1] in range below.
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]);
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "F1" gives 15 << 4 | 1, which is 241.
    bytes += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Applies SHA-1 to the value and then to the 20 raw bytes of the first digest, not to their hex
// form. The result has 40 hex digits whatever the size of the value, and must match the HSM's
// digest exactly for a search by value to find anything.
std::string GenHSM_OBJ_PVALUE(std::span<const uint8_t> value) {
  LogEntry("GenHSM_OBJ_PVALUE", "Data: %p DataLen: %lu CK_HANDLEValue: %p", static_cast<const void *>(value.data()),
           static_cast<unsigned long>(value.size()), static_cast<void *>(nullptr));
  uint8_t first[20];
  uint8_t second[20];
  EVP_Digest(value.data(), value.size(), first, nullptr, EVP_sha1(), nullptr);
  EVP_Digest(first, sizeof first, second, nullptr, EVP_sha1(), nullptr);
  return P11Buff2HexString(second);
}

// Turns the library's codes into the attribute errors Cryptoki has for a template, so an
// application can tell a wrong type from a wrong value or a read-only one. The general rule in
// rv.h would make them all CKR_GENERAL_ERROR if they are positive.
CK_RV SetObjMetadata(HOBJMETACTX meta, uint32_t option, const void *data, uint32_t len) {
  constexpr const char *kTag = "SetObjMetadata";
  LogEntry(kTag, "MetaData: %p Option: %lu Data: %p DatLen: %lu", static_cast<void *>(meta),
           static_cast<unsigned long>(option), data, static_cast<unsigned long>(len));
  int32_t code = DSetObjMetadata(meta, option, data, len, 0);
  switch (code) {
    case 0: return CKR_OK;
    case D_INVALID_PARAM:
      Log(kLogError, kTag, "Failed set object metadata attribute(value type is invalid).");
      return CKR_ATTRIBUTE_TYPE_INVALID;
    case D_BAD_DATA:
      Log(kLogError, kTag, "Failed set object metadata attribute(value is invalid).");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    case D_ERR_CANNOT_CHANGE_OEM_JSON:
      Log(kLogError, kTag, "Failed set object metadata attribute(type is read only).");
      return CKR_ATTRIBUTE_READ_ONLY;
    // Only here is the library's own code logged, since the cases above already say what went
    // wrong.
    default:
      LogLibError(kTag, code, "Failed set object metadata attribute.");
      return CKR_GENERAL_ERROR;
  }
}

namespace {

// One attribute into a metadata set by its option's value type.
CK_RV SetByType(const CK_ATTRIBUTE &attribute, uint32_t option, HOBJMETACTX meta) {
  const auto *bytes = static_cast<const uint8_t *>(attribute.pValue);
  switch (OptionType(option)) {
    case MNG_OBJ_META_TYPE_STRING: {
      // Byte attributes become hex, so the two bytes 01 AF take four digits. Others are copied by
      // length, because Cryptoki texts carry no terminator.
      std::string text = IsByteArrayAttr(attribute.type)
                             ? P11Buff2HexString({bytes, attribute.ulValueLen})
                             : std::string(reinterpret_cast<const char *>(bytes), attribute.ulValueLen);
      return SetObjMetadata(meta, option, text.data(), static_cast<uint32_t>(text.size()));
    }
    case MNG_OBJ_META_TYPE_ULONG: {
      // TemplateUlong accepts a 4-byte or an 8-byte number, and the metadata gets 64 bits in
      // either case.
      CK_ULONG value = 0;
      if (CK_RV rv = TemplateUlong(attribute, &value); rv != CKR_OK) return rv;
      // CK_UNAVAILABLE_INFORMATION (a mechanism not known, for example) is kept as the metadata's -1.
      int64_t stored = value == CK_UNAVAILABLE_INFORMATION ? -1 : static_cast<int64_t>(value);
      return SetObjMetadata(meta, option, &stored, sizeof stored);
    }
    case MNG_OBJ_META_TYPE_INT_BOOL:
    case MNG_OBJ_META_TYPE_BOOL: {
      bool value = false;
      if (CK_RV rv = TemplateBool(attribute, &value); rv != CKR_OK) return rv;
      // Any nonzero byte counts as true and is stored as 1, so the metadata only ever gets 0 or 1.
      uint8_t flag = value ? 1 : 0;
      return SetObjMetadata(meta, option, &flag, 1);
    }
    default:
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

}  // namespace

// Sets one attribute: finds its option, checks pointer and length, logs the value and leaves the
// conversion to SetByType. CKA_VALUE is refused here, having no option, so templates that may hold
// it go through P11Attributes2HSMObjMetadata.
CK_RV SetP11Attr2HSMObjMetadata(const CK_ATTRIBUTE &attribute, HOBJMETACTX meta) {
  constexpr const char *kTag = "SetP11Attr2HSMObjMetadata";
  LogEntry(kTag, "Attribute: %p MetaData: %p", static_cast<const void *>(&attribute), static_cast<void *>(meta));
  const uint32_t option = Attr2MetadataOption(attribute.type);
  if (option == 0) {
    Log(kLogError, kTag, "Attribute type not recognized. %lu", attribute.type);
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  // A null pointer passes only with length 0. That sets an empty string attribute, while
  // TemplateUlong and TemplateBool still refuse it for numbers and flags.
  if (attribute.ulValueLen != 0 && attribute.pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (!FitsLibraryLength(attribute.ulValueLen)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Comes after the checks, because it builds text from the same pointer and length.
  LogDebugAttribute(attribute);
  CK_RV rv = SetByType(attribute, option, meta);
  if (rv != CKR_OK) Log(kLogError, kTag, "Failed set object metadata attribute. Type: %lu.", attribute.type);
  return rv;
}

// Works through the template in order and stops at the first attribute that fails. Those before it
// stay set in `meta`, so after an error the caller must not use the set as if it were complete. An
// empty template succeeds and changes nothing.
CK_RV P11Attributes2HSMObjMetadata(std::span<const CK_ATTRIBUTE> attributes, HOBJMETACTX meta) {
  constexpr const char *kTag = "P11Attributes2HSMObjMetadata";
  LogEntry(kTag, "Template: %p Count: %lu SearchParams: %p", static_cast<const void *>(attributes.data()),
           static_cast<unsigned long>(attributes.size()), static_cast<void *>(meta));
  for (const CK_ATTRIBUTE &a : attributes) {
    // Shows type, length and pointer but never the value, so it can run for every attribute,
    // CKA_VALUE included.
    Log(kLogTrace, kTag, "Template type: %s (%lu)  len: %lu  pointer: %p", GetP11AttributeName(a.type), a.type,
        a.ulValueLen, a.pValue);
    CK_RV rv = CKR_OK;
    // Must be tested before the general path, which would refuse CKA_VALUE as not recognised.
    if (a.type == CKA_VALUE) {
      // Only the value's digest travels; the HSM holds the same digest of each file and certificate.
      if (a.pValue == nullptr && a.ulValueLen != 0) {
        Log(kLogError, "SetObjMetadataHSM_OBJ_PVALUE", "Failed to generate CK_HANDLE value.");
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
      } else {
        // A value of length 0 is digested too, and sets the digest of no bytes.
        std::string digest = GenHSM_OBJ_PVALUE({static_cast<const uint8_t *>(a.pValue), a.ulValueLen});
        rv = SetObjMetadata(meta, OBJ_META_HSM_OBJ_PVALUE, digest.data(), static_cast<uint32_t>(digest.size()));
        if (rv != CKR_OK) Log(kLogError, "SetObjMetadataHSM_OBJ_PVALUE", "Failed to set CK_HANDLE value.");
      }
      if (rv != CKR_OK) Log(kLogError, kTag, "Failed set object metadata CKA_VALUE attribute. Type: %lu.", a.type);
    } else {
      rv = SetP11Attr2HSMObjMetadata(a, meta);
    }
    if (rv != CKR_OK) {
      Log(kLogError, kTag, "Failed to include template in search params. Template type: %s (%lu)  len: %lu  pointer: %p",
          GetP11AttributeName(a.type), a.type, a.ulValueLen, a.pValue);
      return rv;
    }
  }
  return CKR_OK;
}

// Follows the length rules of C_GetAttributeValue: a null pValue asks for the size, otherwise the
// value is copied and ulValueLen becomes its true length. For a 20-byte value, a 64-byte buffer
// ends with ulValueLen 20, and a 16-byte one gives CKR_BUFFER_TOO_SMALL with nothing copied.
CK_RV PutAttributeValue(CK_ATTRIBUTE &attribute, const void *data, size_t len) {
  if (attribute.pValue == nullptr) {
    attribute.ulValueLen = len;
    return CKR_OK;
  }
  if (attribute.ulValueLen < len) return Unavailable(attribute, CKR_BUFFER_TOO_SMALL);
  // The length test avoids calling memcpy for an empty value, whose `data` may be null.
  if (len != 0) std::memcpy(attribute.pValue, data, len);
  attribute.ulValueLen = len;
  return CKR_OK;
}

namespace {

// One attribute from a metadata set by its option's value type.
CK_RV ReadByType(HOBJMETACTX meta, uint32_t option, CK_ATTRIBUTE &attribute) {
  switch (OptionType(option)) {
    case MNG_OBJ_META_TYPE_STRING: {
      // Two calls: the first, without a buffer, gets the length, and the second fills a string of
      // that size. Only the first tells a missing value, which is CKR_ATTRIBUTE_TYPE_INVALID, from
      // a real failure.
      uint32_t len = 0;
      int32_t code = DGetObjMetadata(meta, option, nullptr, &len, 0);
      if (code == D_JSON_VALUE_NOT_FOUND) return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      if (code != 0) return Unavailable(attribute, CKR_GENERAL_ERROR);
      std::string text(len, '\0');
      if (len != 0 && DGetObjMetadata(meta, option, text.data(), &len, 0) != 0) {
        return Unavailable(attribute, CKR_GENERAL_ERROR);
      }
      // The second call may report a different length from the first, and that one counts.
      text.resize(len);
      if (IsByteArrayAttr(attribute.type)) {
        std::string bytes;
        // A stored text that is not valid hex is answered like a missing attribute, but with an
        // error line of its own.
        if (!HexString2P11Buff(text, bytes)) {
          Log(kLogError, "GetHSMObjMetadata2P11Attr", "Failed to convert hex string to byte.");
          return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
        }
        return PutAttributeValue(attribute, bytes);
      }
      // A text stored with its terminator is shown without it.
      if (!text.empty() && text.back() == '\0') text.pop_back();
      return PutAttributeValue(attribute, text);
    }
    case MNG_OBJ_META_TYPE_ULONG: {
      uint32_t value = 0;
      uint32_t len = sizeof value;
      int32_t code = DGetObjMetadata(meta, option, &value, &len, 0);
      if (code == D_JSON_VALUE_NOT_FOUND) return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      if (code != 0) return Unavailable(attribute, CKR_GENERAL_ERROR);
      // The number is read as 32 bits, where all ones is the low half of the -1 that SetByType
      // stores. Plain widening would show it as 4294967295 instead of CK_UNAVAILABLE_INFORMATION.
      CK_ULONG wide = value == 0xFFFFFFFFu ? CK_UNAVAILABLE_INFORMATION : value;
      return PutAttributeValue(attribute, &wide, sizeof wide);
    }
    case MNG_OBJ_META_TYPE_INT_BOOL:
    case MNG_OBJ_META_TYPE_BOOL: {
      uint8_t flag = 0;
      uint32_t len = sizeof flag;
      int32_t code = DGetObjMetadata(meta, option, &flag, &len, 0);
      if (code == D_JSON_VALUE_NOT_FOUND) return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
      if (code != 0) return Unavailable(attribute, CKR_GENERAL_ERROR);
      // Any nonzero flag becomes CK_TRUE, so applications that compare with CK_TRUE get the answer
      // they expect.
      CK_BBOOL value = flag != 0 ? CK_TRUE : CK_FALSE;
      return PutAttributeValue(attribute, &value, sizeof value);
    }
    default:
      return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
  }
}

}  // namespace

// Fills one attribute of an application's template from the metadata. ReadByType does the work and
// sets the result; the lines after it only choose how that result is logged.
CK_RV GetHSMObjMetadata2P11Attr(HOBJMETACTX meta, CK_ATTRIBUTE &attribute) {
  constexpr const char *kTag = "GetHSMObjMetadata2P11Attr";
  LogEntry(kTag, "Attribute: %p MetaData: %p", static_cast<void *>(&attribute), static_cast<void *>(meta));
  const uint32_t option = Attr2MetadataOption(attribute.type);
  // An attribute the object does not have, or a buffer too small, is the standard's answer, not a fault:
  // those lines are part of the trace.
  if (option == 0) {
    Log(kLogTrace, kTag, "Attribute type not recognized. %lu P11Err: %d", attribute.type,
        static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID));
    return Unavailable(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
  }
  const CK_RV rv = ReadByType(meta, option, attribute);
  if (rv == CKR_BUFFER_TOO_SMALL) Log(kLogTrace, kTag, "Failed get object metadata attribute(more data needed).");
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID) Log(kLogTrace, kTag, "Failed get object metadata attribute(value not found).");
  if (rv == CKR_GENERAL_ERROR) Log(kLogError, kTag, "Failed get object metadata attribute.");
  return rv;
}

// Writes an attribute's value to the trace, in the form its option has in the metadata.
void LogDebugAttribute(const CK_ATTRIBUTE &attribute) {
  constexpr const char *kTag = "LogDebugAttribute";
  // The length test for CK_UNAVAILABLE_INFORMATION matters: it is the largest CK_ULONG, and
  // building a string of that length would fail. LogEnabled is asked before any conversion, so no
  // hex text is built for a line that would be dropped.
  if (attribute.pValue == nullptr || attribute.ulValueLen == 0 || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
      !LogEnabled(kLogTrace)) {
    return;
  }
  const uint32_t option = Attr2MetadataOption(attribute.type);
  if (option == 0) return;  // key values and private parts have none: they are never shown
  const auto *bytes = static_cast<const uint8_t *>(attribute.pValue);
  const char *name = GetP11AttributeName(attribute.type);
  switch (OptionType(option)) {
    case MNG_OBJ_META_TYPE_STRING: {
      // DataLen below is the length of this text, so a 16-byte CKA_ID is logged with DataLen 32.
      const std::string value = IsByteArrayAttr(attribute.type)
                                    ? P11Buff2HexString({bytes, attribute.ulValueLen})
                                    : std::string(reinterpret_cast<const char *>(bytes), attribute.ulValueLen);
      // At most 1020 characters, and "..." for a value of 1024 or more.
      std::string shown = value.substr(0, 1020);
      if (value.size() >= 1024) shown += "...";
      Log(kLogTrace, kTag, "Template type: %s (%lu) DataLen: %lu Data: %s", name, attribute.type,
          static_cast<unsigned long>(value.size()), shown.c_str());
      return;
    }
    case MNG_OBJ_META_TYPE_ULONG:
    case MNG_OBJ_META_TYPE_BOOL:
    case MNG_OBJ_META_TYPE_INT_BOOL:
      // The length alone picks the format: 1 for a flag, 4 or 8 for a number. Other lengths write
      // no line.
      if (attribute.ulValueLen == 1) {
        Log(kLogTrace, kTag, "Template type: %s (%lu) DataLen: %lu Data: %u", name, attribute.type, attribute.ulValueLen,
            static_cast<unsigned>(bytes[0]));
      } else if (attribute.ulValueLen == 4) {
        uint32_t value = 0;
        // Copied rather than read through a cast pointer, since an application's buffer need not
        // be aligned for a number.
        std::memcpy(&value, bytes, sizeof value);
        Log(kLogTrace, kTag, "Template type: %s (%lu) DataLen: %lu Data: %u", name, attribute.type, attribute.ulValueLen,
            value);
      } else if (attribute.ulValueLen == 8) {
        unsigned long long value = 0;
        std::memcpy(&value, bytes, sizeof value);
        Log(kLogTrace, kTag, "Template type: %s (%lu) DataLen: %lu Data: %llu", name, attribute.type,
            attribute.ulValueLen, value);
      }
      return;
    default:
      return;
  }
}

// Strict about the size: a flag passed as a 4-byte integer is refused. `value` is written only on
// success.
CK_RV TemplateBool(const CK_ATTRIBUTE &attribute, bool *value) {
  if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  *value = *static_cast<const CK_BBOOL *>(attribute.pValue) != CK_FALSE;
  return CKR_OK;
}

// Accepts the native 8 bytes and also 4, from callers that pass a 32-bit integer. Other sizes are
// refused and leave `value` as it was.
CK_RV TemplateUlong(const CK_ATTRIBUTE &attribute, CK_ULONG *value) {
  if (attribute.pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (attribute.ulValueLen == sizeof(CK_ULONG)) {
    std::memcpy(value, attribute.pValue, sizeof(CK_ULONG));
    return CKR_OK;
  }
  // Widened with zeros, so a 4-byte 3 becomes 3. Copying 8 bytes here would read past the caller's
  // buffer.
  if (attribute.ulValueLen == sizeof(uint32_t)) {
    uint32_t narrow = 0;
    std::memcpy(&narrow, attribute.pValue, sizeof narrow);
    *value = narrow;
    return CKR_OK;
  }
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

// With duplicates in a template the first one counts. The result points into the caller's array
// and is valid only as long as that is; null means the type is absent.
const CK_ATTRIBUTE *FindAttribute(std::span<const CK_ATTRIBUTE> attributes, CK_ATTRIBUTE_TYPE type) {
  for (const CK_ATTRIBUTE &a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

}  // namespace qelvop11
