// The two attribute lists that give each option its JSON key and value type: the object attributes
// and the HSM's PKCS #11 token information.
#include <cstddef>
#include <cstring>

#include "export_helpers.h"
#include "log.h"
#include "qx_p11/meta_internal.h"

namespace qelvo {
namespace {

// Callers walk the lists as arrays of these rows: their layout is the platform's natural one.
static_assert(offsetof(OBJ_META_ATTRIBUTE, option) == 0);
static_assert(offsetof(OBJ_META_ATTRIBUTE, key_name) == 8);
// Eight bytes lie between key_name and type, the width of a 64-bit pointer. A build that lays the
// row out differently stops here and never hands callers rows they would misread.
static_assert(offsetof(OBJ_META_ATTRIBUTE, type) == 16);

constexpr int32_t kULong = MNG_OBJ_META_TYPE_ULONG;
constexpr int32_t kString = MNG_OBJ_META_TYPE_STRING;
// A value of this type is kept as a JSON integer but read as a single byte, 0 or 1 (see
// GetMetadataAttribute).
constexpr int32_t kIntBool = MNG_OBJ_META_TYPE_INT_BOOL;

// In this order: callers walk the list as it is handed out.
const OBJ_META_ATTRIBUTE kObjMetaAttributes[OBJ_META_ATTRIBUTE_COUNT] = {
    {1, "CKA_KEY_TYPE", kULong},
    {2, "CKA_CLASS", kULong},
    {3, "CKA_EXTRACTABLE", kIntBool},
    {4, "CKA_SENSITIVE", kIntBool},
    {5, "CKA_NEVER_EXTRACTABLE", kIntBool},
    {6, "CKA_LOCAL", kIntBool},
    {7, "CKA_CERTIFICATE_TYPE", kULong},
    {8, "CKA_MODULUS", kString},
    {9, "CKA_PUBLIC_EXPONENT", kString},
    {10, "CKA_PUBLIC_KEY_INFO", kString},
    {11, "CKA_EC_PARAMS", kString},
    {12, "CKA_SUBJECT", kString},
    {13, "CKA_ISSUER", kString},
    {14, "CKA_SN", kString},
    {15, "CKA_TOKEN", kIntBool},
    {16, "CKA_MODIFIABLE", kIntBool},
    {25, "CKA_MODULUS_BITS", kULong},
    {26, "CKA_PRIVATE", kIntBool},
    {17, "CKA_DERIVE", kIntBool},
    {18, "CKA_WRAP", kIntBool},
    {19, "CKA_UNWRAP", kIntBool},
    {20, "CKA_SIGN", kIntBool},
    {21, "CKA_VERIFY", kIntBool},
    {22, "CKA_ENCRYPT", kIntBool},
    {23, "CKA_DECRYPT", kIntBool},
    {24, "CKA_OBJECT_ID", kString},
    {502, "HSM_OBJ_VERSION", kULong},
    {503, "HSM_OBJ_TYPE", kULong},
    {504, "HSM_OBJ_ATTR", kULong},
    {505, "HSM_OBJ_LEN", kULong},
    {506, "HSM_OBJ_ID", kString},
    {507, "HSM_OBJ_PVALUE", kString},
    {27, "CKA_LABEL", kString},
    {28, "CKA_ID", kString},
    {36, "CKA_SIGN_RECOVER", kIntBool},
    {37, "CKA_VERIFY_RECOVER", kIntBool},
    {29, "CKA_APPLICATION", kString},
    {30, "CKA_TRUSTED", kIntBool},
    {31, "CKA_JMIDP_SEC_DOMAIN", kULong},
    {32, "CKA_CERT_CATEGORY", kULong},
    {33, "CKA_KEY_GEN_MECHANISM", kULong},
    {34, "CKA_WRAP_WITH_TRUSTED", kIntBool},
    {35, "HSM_ASSOCIATE", kString},
};

// Options start again at 1, so a number means something only together with its list: 6 is "label"
// here and "CKA_LOCAL" among the object attributes. Keep the count in step with the rows: too many
// rows do not compile, while too few leave zeroed rows with a null key.
const HSM_P11_ATTRIBUTE kHsmP11Attributes[HSM_P11_ATTRIBUTE_COUNT] = {
    {1, "slotDescription", kString},  {2, "manufacturerID", kString},    {3, "slotFlags", kULong},
    {4, "hardwareVersion", kString},  {5, "firmwareVersion", kString},   {6, "label", kString},
    {7, "model", kString},            {8, "serialNumber", kString},      {9, "tokenFlags", kULong},
    {10, "utcTime", kString},         {11, "MaxSessionCount", kULong},   {12, "SessionCount", kULong},
    {13, "MaxRwSessionCount", kULong}, {14, "RwSessionCount", kULong},   {15, "MaxPinLen", kULong},
    {16, "MinPinLen", kULong},        {17, "TotalPublicMemory", kULong}, {18, "FreePublicMemory", kULong},
    {19, "TotalPrivateMemory", kULong}, {20, "FreePrivateMemory", kULong}, {21, "SVMK_fingerprint", kString},
};

// Serves both lists, which works only because the two row names stand for the same type. The
// result points into the static list, so it stays valid and must not be freed.
template <size_t N>
const OBJ_META_ATTRIBUTE *FindIn(const OBJ_META_ATTRIBUTE (&rows)[N], uint32_t option) {
  // A plain scan, because the rows are not sorted by option: in the object list 25 and 26 stand
  // before 17.
  for (const OBJ_META_ATTRIBUTE &row : rows)
    if (static_cast<uint32_t>(row.option) == option) return &row;
  return nullptr;
}

}  // namespace

const OBJ_META_ATTRIBUTE *FindObjMetaAttribute(uint32_t option) { return FindIn(kObjMetaAttributes, option); }
const HSM_P11_ATTRIBUTE *FindHsmP11Attribute(uint32_t option) { return FindIn(kHsmP11Attributes, option); }

}  // namespace qelvo

using namespace qelvo;

// Copies the row of one object attribute to the caller, who can ask for the row's size first.
extern "C" DAPI int32_t DGetObjMetadataTypeInfo(uint32_t option, void *data, uint32_t *data_len) {
  if (data_len == nullptr) {
    QLOG_ERROR(nullptr, "Invalid parameter. Length cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  const uint32_t row_size = sizeof(OBJ_META_ATTRIBUTE);
  // A null or short buffer counts as a size query: the size is reported, 0 is returned and data
  // stays untouched. A caller must therefore compare the length, as 0 alone doesn't mean that a
  // row was copied.
  if (data == nullptr || *data_len < row_size) {
    QLOG_DEBUG(nullptr, "Data length must be bigger.", "expected_data_len=%u", row_size);
    *data_len = row_size;
    return 0;
  }
  // The option is looked up only when there is room for a row, so a size query gives 0 for an
  // unknown option too.
  const OBJ_META_ATTRIBUTE *row = FindObjMetaAttribute(option);
  if (row == nullptr) {
    QLOG_ERROR(nullptr, "Invalid parameter. Invalid option.", D_INVALID_PARAM, "option=%u", option);
    return D_INVALID_PARAM;
  }
  // The copy is shallow: key_name in the caller's row still points to the library's own text,
  // which the caller must not free.
  memcpy(data, row, row_size);
  *data_len = row_size;
  return 0;
}

// Hands out the static list itself, not a copy, so the caller must neither free nor change it. The
// list has no end marker; its length comes only through out_len, which may be null.
extern "C" DAPI const OBJ_META_ATTRIBUTE *DGetObjMetadataTypeInfoList(int32_t *out_len) {
  ExportScope scope(QLOG_SITE, nullptr, "out_len=%d", out_len ? *out_len : 0);
  if (out_len != nullptr) *out_len = OBJ_META_ATTRIBUTE_COUNT;
  QLOG_DEBUG(nullptr, nullptr, "obj_meta_attribute_ptr=%p out_len=%d", static_cast<const void *>(kObjMetaAttributes),
             OBJ_META_ATTRIBUTE_COUNT);
  return kObjMetaAttributes;
}

// Works like DGetObjMetadataTypeInfoList for the token information. The options in these rows
// belong to DGetHSMP11InfoAttr, not to DGetObjMetadata.
extern "C" DAPI const HSM_P11_ATTRIBUTE *DGetHSMP11TypeInfoList(int32_t *out_len) {
  ExportScope scope(QLOG_SITE, nullptr, "out_len=%d", out_len ? *out_len : 0);
  if (out_len != nullptr) *out_len = HSM_P11_ATTRIBUTE_COUNT;
  QLOG_DEBUG(nullptr, nullptr, "hsm_p11_attribute_ptr=%p out_len=%d", static_cast<const void *>(kHsmP11Attributes),
             HSM_P11_ATTRIBUTE_COUNT);
  return kHsmP11Attributes;
}
