// Flags, SP 800-57 life cycle, type-dependent part and certificate contents of an HSM object.
#include "objects/key_details.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "console_io.h"
#include "options.h"
#include "qelvo_common/alg.h"
#include "qelvo_common/hex.h"
#include "shared/alg_names.h"
#include "shared/key_info.h"

namespace kelcon {

namespace {

// Prints an HSM object's attributes as right-aligned label and value lines. The routines that take
// an object name open a handle, read parameters through it, print them, and let the handle's
// destructor release it on every return path. The object's algorithm id decides which
// type-dependent part is shown, and a certificate is exported and decoded from the handle already
// open. Library failures are printed where they occur and their code is returned, so a caller need
// not report them again.
constexpr const char* kAccessError = "Error accessing key.";

// A handle on the named object for the length of one routine.
class OpenKey {
 public:
  OpenKey(HSESSIONCTX session, const char* name) { rv_ = DGetUserKey(session, name, 0, &key_); }
  ~OpenKey() { DDestroyKey(&key_, 0); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  int32_t result() const { return rv_; }
  HKEYCTX get() const { return key_; }

 private:
  HKEYCTX key_ = nullptr;
  int32_t rv_ = 0;
};

// The length goes in as the buffer's size, four bytes, and is passed by address because the
// library call may write to it.
int32_t GetU32(HKEYCTX key, uint32_t param, uint32_t* value) {
  uint32_t len = sizeof *value;
  return DGetKeyParam(key, param, value, &len, 0);
}

// Returns the code it prints, so a caller can report and leave in one statement.
int32_t Failed(int32_t rv) {
  PrintLibError(kAccessError, rv);
  return rv;
}

// "%<width>s%s\n": a right-aligned label and its value.
void Line(int width, const char* label, const char* value, bool blank_after = false) {
  std::printf("%*s%s\n%s", width, label, value, blank_after ? "\n" : "");
}

// The length is in bytes: 256 is shown as 2048 bits.
void BitsLine(int width, const char* label, uint32_t length) {
  std::printf("%*s%d bits\n", width, label, static_cast<int>(length * 8));
}

// strnlen stops at the first zero byte or at the field's end, so a field filled to its last byte
// without a terminator is not read past its end.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// A one-line name ("/C=BR/O=Org/CN=Name"): the label, then one part per line under it.
void PrintNameParts(const char* label, const char* name) {
  std::printf("%29s", label);
  std::string text = name;
  bool first = true;
  size_t start = 0;
  // For "/C=BR/O=Org" the first pass finds the slash at 0 and an empty part, the second takes
  // "C=BR" from 1 to 5, and the third starts at 6, finds no further slash, prints "O=Org" and
  // leaves. The <= also admits a start equal to the size, reached after a trailing slash, where
  // substr gives an empty part.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The name begins with "/": its empty first part is no line of its own.
    if (!part.empty()) {
      if (first) {
        std::printf("%s\n", part.c_str());
      } else {
        std::printf("%29s%s\n", "", part.c_str());
      }
      first = false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // With no part printed, the label's line is still open and is ended here.
  if (first) std::printf("\n");
}

// Takes the slots as separate values because the two map structures are different types, and each
// caller passes the sizes of its own id arrays.
void PrintMapSlots(int width, int32_t type1, const char* id1, size_t id1_size, int32_t type2, const char* id2,
                   size_t id2_size) {
  Line(width, "Slot1 Id : ", FieldText(id1, id1_size).c_str());
  Line(width, "Slot1 Type : ", AlgIdToName(static_cast<uint32_t>(type1)));
  Line(width, "Slot2 Id : ", FieldText(id2, id2_size).c_str());
  Line(width, "Slot2 Type : ", AlgIdToName(static_cast<uint32_t>(type2)));
}

int32_t PrintPkcs11MapFields(HSESSIONCTX session, const char* name, int width) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int32_t rv = DGetPkcs11Map(session, name, P11_BLOB, 0, &data, &len);
  // A call that succeeds with no data or too few bytes is turned into an error, since the copy
  // below reads a full P11_BLOB. A longer answer is accepted and its excess ignored.
  if (rv == 0 && (data == nullptr || len < sizeof(struct P11_BLOB))) rv = D_INVALID_RESPONSE;
  if (rv != 0) {
    DFree(data);
    return Failed(rv);
  }
  struct P11_BLOB map;
  // Copying into a local record lets the library's buffer be freed at once, so nothing below has
  // to release it.
  std::memcpy(&map, data, sizeof map);
  DFree(data);
  Line(width, "Target : ", FieldText(map.target, sizeof map.target).c_str());
  Line(width, "Associate : ", FieldText(map.associate, sizeof map.associate).c_str());
  std::printf("%*s0x%x\n", width, "CKA_CLASS : ", map.obj_class);
  Line(width, "CKA_APPLICATION : ", FieldText(map.application, sizeof map.application).c_str());
  Line(width, "CKA_LABEL : ", FieldText(map.label, sizeof map.label).c_str());
  std::printf("%*s", width, "CKA_ID : ");
  // The stored length is capped at the array's size, so an oversized value cannot make the loop
  // read beyond id. The characters are printed by count because the identifier carries a length
  // instead of relying on a terminator.
  size_t id_len = map.id_len <= sizeof map.id ? map.id_len : sizeof map.id;
  for (size_t i = 0; i < id_len; ++i) std::printf("%c", map.id[i]);
  std::printf("\n");
  Line(width, "CKA_TRUSTED : ", map.trusted ? "yes" : "no");
  Line(width, "CKA_WRAP_WITH_TRUSTED : ", map.wrap_with_trusted ? "yes" : "no");
  Line(width, "CKA_LOCAL : ", map.local ? "yes" : "no");
  std::printf("%*s%u\n", width, "CKA_CERTIFICATE_CATEGORY : ", map.certificate_category);
  std::printf("%*s%u\n", width, "CKA_JAVA_MIDP_SECURITY_DOMAIN : ", map.java_midp_security_domain);
  std::printf("%*s0x%x\n", width, "CKA_KEY_GEN_MECHANISM : ", map.key_gen_mechanism);
  std::printf("\n");
  return 0;
}

}  // namespace

std::string FormatGmtTime(uint64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm utc{};
  // gmtime_r returns null when the year does not fit in struct tm, and the text is then "invalid".
  if (gmtime_r(&t, &utc) == nullptr) return "invalid";
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &utc);
  return text;
}

// The fields are copied without adjustment, so they must follow struct tm: months count from 0 and
// years from 1900. A tm_year of 124 with tm_mon 0 prints as 2024-Jan.
std::string FormatCertificateTime(const P2C_TIME& time) {
  struct tm utc{};
  utc.tm_sec = time.tm_sec;
  utc.tm_min = time.tm_min;
  utc.tm_hour = time.tm_hour;
  utc.tm_mday = time.tm_mday;
  utc.tm_mon = time.tm_mon;
  utc.tm_year = time.tm_year;
  utc.tm_wday = time.tm_wday;
  utc.tm_yday = time.tm_yday;
  // The library hands the time over in UTC: it is shown as it is and named GMT, never converted
  // through the local zone.
  char text[64];
  std::strftime(text, sizeof text, "%Y-%b-%d %H:%M:%S GMT", &utc);
  return text;
}

std::string UsageMaskText(uint64_t mask) {
  static const char* const kNames[] = {
      "SIGN",        "VERIFY",           "ENCRYPT",       "DECRYPT",     "WRAP_KEY",
      "UNWRAP_KEY",  "EXPORT",           "MAC_GENERATE",  "MAC_VERIFY",  "DERIVE_KEY",
      "CONTENT_COMMITMENT", "KEY_AGREEMENT", "CERTIFICATE_SIGN", "CRL_SIGN", "GENERATE_CRYPTOGRAM",
      "VALIDATE_CRYPTOGRAM", "TRANSLATE_ENCRYPT", "TRANSLATE_DECRYPT", "TRANSLATE_WRAP", "TRANSLATE_UNWRAP"};
  std::string text;
  // The position in kNames is the bit number, so the order of the table must not change. A mask of
  // 0xC has bits 2 and 3 set and gives "ENCRYPT, DECRYPT". Bits from 20 up have no name and are
  // skipped, and the 1 is 64 bits wide to match the mask.
  for (size_t bit = 0; bit < sizeof kNames / sizeof kNames[0]; ++bit) {
    if ((mask & (uint64_t{1} << bit)) == 0) continue;
    if (!text.empty()) text += ", ";
    text += kNames[bit];
  }
  return text.empty() ? "none" : text;
}

// The state is the index into the table: 2 gives "ACTIVE", and 7 is past the last entry.
const char* KeyStateName(uint8_t state) {
  static const char* const kStates[] = {"UNKNOWN",     "PRE_ACTIVE", "ACTIVE",     "DEACTIVATED",
                                        "COMPROMISED", "DESTROYED",  "DESTROYED_C"};
  return state < sizeof kStates / sizeof kStates[0] ? kStates[state] : "UNKNOWN";
}

int32_t PrintKeyFlags(HSESSIONCTX session, const char* name, int width) {
  OpenKey key(session, name);
  if (key.result() != 0) return Failed(key.result());
  uint32_t alg_id = 0, temporary = 0, read_lock = 0, encrypted = 0, blocked = 0;
  const struct {
    uint32_t param;
    uint32_t* out;
  } params[] = {{DKP_ALGID, &alg_id},
                {DKP_TEMPORARY_KEY, &temporary},
                {DKP_READ_LOCK, &read_lock},
                {DKP_ENCRYPTED, &encrypted},
                {DKP_BLOCKED, &blocked}};
  // All five parameters are read before the first line is printed, so a failure shows the error
  // alone and not half a block.
  for (const auto& p : params) {
    if (int32_t rv = GetU32(key.get(), p.param, p.out); rv != 0) return Failed(rv);
  }
  Line(width, "Type : ", AlgIdToName(alg_id));
  Line(width, "Temporary : ", temporary == 1 ? "no" : "yes");
  Line(width, "Exportable : ", read_lock == 1 ? "no" : "yes");
  Line(width, "Encrypted : ", encrypted != 0 ? "yes" : "no");
  Line(width, "Blocked : ", blocked == 1 ? "yes" : "no", true);
  return 0;
}

int32_t PrintSp80057Info(HSESSIONCTX session, const char* name, int width) {
  // Without this firmware feature the routine prints nothing and returns 0, so a caller can go on
  // to the next part.
  if (!Options().fw_key_info_extras) return 0;
  OpenKey key(session, name);
  if (key.result() != 0) return Failed(key.result());
  SP80057_INFO info{};
  uint32_t len = sizeof info;
  if (int32_t rv = DGetKeyParam(key.get(), DKP_SP80057_INFO, &info, &len, 0); rv != 0) return Failed(rv);
  // Zero marks a date that is not set. Formatted as a time, it would appear as 1 January 1970.
  auto date = [](uint64_t value) { return value == 0 ? std::string("none") : FormatGmtTime(value); };
  Line(width, "State : ", KeyStateName(info.key_state));
  Line(width, "Mask : ", UsageMaskText(info.key_mask).c_str());
  Line(width, "Initial date : ", date(info.key_init).c_str());
  Line(width, "Activation date : ", date(info.key_active).c_str());
  Line(width, "Archive date : ", date(info.key_archive).c_str());
  Line(width, "Compromise date : ", date(info.key_compromised).c_str());
  Line(width, "Compromise occurrence date : ", date(info.key_c_occur).c_str());
  Line(width, "Deactivation date : ", date(info.key_deactivation).c_str());
  Line(width, "Last change date : ", date(info.key_last_change).c_str());
  Line(width, "Original creation date : ", date(info.key_orig_creation).c_str());
  Line(width, "Process start date : ", date(info.key_proc_s).c_str());
  Line(width, "Protect stop date : ", date(info.key_protect_s).c_str(), true);
  return 0;
}

// Reads the algorithm id first and follows the one branch that fits it. A type that matches none
// prints nothing and still returns 0.
int32_t PrintKeyTypeInfo(HSESSIONCTX session, const char* name, int width) {
  OpenKey key(session, name);
  if (key.result() != 0) return Failed(key.result());
  uint32_t alg_id = 0;
  if (int32_t rv = GetU32(key.get(), DKP_ALGID, &alg_id); rv != 0) return Failed(rv);

  if (qelvo::IsRsaFamilyAlg(alg_id)) {
    RSA_PUB_KEY_EXP exponent{};
    uint32_t len = sizeof exponent;
    if (int32_t rv = DGetKeyParam(key.get(), DKP_PUB_KEY_EXP, &exponent, &len, 0); rv != 0) return Failed(rv);
    // Two digits per byte plus a terminator: a three-byte exponent 01 00 01 needs 7 characters.
    std::string hex(2 * exponent.exponent_len + 1, '\0');
    qelvo::BytesToHex(exponent.exponent, exponent.exponent_len, hex.data());
    // The library hands over the exponent bytes in a buffer of its own, freed once the hex copy
    // exists and before the later calls that can return early.
    DFree(exponent.exponent);
    Line(width, "Public exponent(hex) : ", hex.c_str());
    uint32_t key_len = 0;
    if (int32_t rv = GetU32(key.get(), DKP_KEYLEN, &key_len); rv != 0) return Failed(rv);
    BitsLine(width, "Key size : ", key_len);
  } else if (qelvo::IsSymmetricAlg(alg_id)) {
    uint8_t kcv[3];
    if (int32_t rv = KeyCheckValue(key.get(), kcv); rv != 0) return Failed(rv);
    // Three bytes give six digits and a terminator, which fit in 8.
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", kcv[0], kcv[1], kcv[2]);
    Line(width, "KCV : ", text);
  } else if (qelvo::IsEllipticFamilyAlg(alg_id) || alg_id == ALG_OBJ_EDDSA_PUBKEY || alg_id == ALG_OBJ_XDH_PUBKEY) {
    uint32_t key_len = 0;
    if (int32_t rv = GetU32(key.get(), DKP_KEYLEN, &key_len); rv != 0) return Failed(rv);
    BitsLine(width, "Key size : ", key_len);
  } else if (alg_id == ALG_OBJ_X509) {
    return PrintCertificateInfo(key.get());
  } else if (alg_id == ALG_OBJ_MAP) {
    std::printf("%*s\n", width, "OLD MAP!");
    MAP_VALUE map{};
    uint32_t len = sizeof map;
    if (int32_t rv = DGetKeyParam(key.get(), DKP_MAP_VALUE, &map, &len, 0); rv != 0) return Failed(rv);
    PrintMapSlots(width, map.type1, map.id1, sizeof map.id1, map.type2, map.id2, sizeof map.id2);
  } else if (alg_id == ALG_OBJ_MAP_E) {
    MAP_VALUE_EX map{};
    uint32_t len = sizeof map;
    // The extended map is read by session and name, whereas the older map above comes through the
    // open handle.
    if (int32_t rv = DGetObjInfo(session, name, ALG_OBJ_MAP_E, &map, &len); rv != 0) return Failed(rv);
    PrintMapSlots(width, map.type1, map.id1, sizeof map.id1, map.type2, map.id2, sizeof map.id2);
  } else if (alg_id == ALG_OBJ_PKCS11_MAP) {
    return PrintPkcs11MapFields(session, name, width);
  }
  return 0;
}

// Exports the certificate twice, first with no buffer to learn its length and then into an
// allocated one, and decodes the bytes. The handle stays the caller's to release.
int32_t PrintCertificateInfo(HKEYCTX certificate) {
  constexpr const char* kExportError = "Error exporting certificate.";
  uint32_t len = 0;
  if (int32_t rv = DExportKey(certificate, nullptr, OPAQUE_BLOB, 0, nullptr, &len); rv != 0) {
    PrintLibError(kExportError, rv);
    return rv;
  }
  // At least one byte is requested, so a null result can only mean that the allocation failed, not
  // that the length was zero.
  auto* bytes = static_cast<uint8_t*>(DAlloc(len == 0 ? 1 : len));
  if (bytes == nullptr) {
    PrintLibError("Error allocating memory.", -1);
    return -1;
  }
  // Frees the exported bytes on every return from here on, and the decoded public key once info is
  // attached. It is declared after info, so it is destroyed first and its pointer is still valid
  // then.
  struct Release {
    uint8_t* bytes;
    P2C_CERT_BASIC_INFO* info;
    ~Release() {
      DFree(bytes);
      if (info != nullptr) DFree(info->public_key);
    }
  };
  P2C_CERT_BASIC_INFO info{};
  Release release{bytes, nullptr};
  if (int32_t rv = DExportKey(certificate, nullptr, OPAQUE_BLOB, 0, bytes, &len); rv != 0) {
    PrintLibError(kExportError, rv);
    return rv;
  }
  if (GetKeySession(certificate) == nullptr) {
    PrintLibError("Error retrieving session.", -1);
    return -1;
  }
  if (int32_t rv = DCert2CertInfo(bytes, len, P2C_CERT_BASIC_INFO_TYPE, &info, 0); rv != 0) {
    PrintLibError(kExportError, rv);
    return rv;
  }
  // Attached only after decoding succeeds, so the destructor does not free a public_key from a
  // failed call.
  release.info = &info;
  // X.509 numbers versions from zero, so a stored 2 is shown as V3.
  std::printf("%29sV%u\n", "Version : ", static_cast<unsigned>(info.version + 1));
  std::printf("%29s%s\n", "Serial Number : ", info.serial);
  std::printf("%29s%s\n", "Signature algorithm : ", info.signature_algorithm);
  if (info.public_key_alg != 0) {
    // The public key flag is cleared so that the name and the size are looked up under the plain
    // algorithm id.
    uint32_t alg = static_cast<uint32_t>(info.public_key_alg) & ~ALG_PUBLIC_KEY_FLAG;
    std::printf("%29s%s - %d\n", "Public key algorithm : ", AlgIdToName(alg), static_cast<int>(GetAlgKeyBits(alg)));
  }
  PrintNameParts("Issuer : ", info.issuer);
  std::printf("%29s%s\n", "Valid from : ", FormatCertificateTime(info.not_before).c_str());
  std::printf("%29s%s\n", "Valid to : ", FormatCertificateTime(info.not_after).c_str());
  PrintNameParts("Subject : ", info.subject);
  if (info.email[0] != '\0') std::printf("%29s%s\n", "Subject e-mail : ", info.email);
  std::printf("%29s\n", "Public key : ");
  for (uint32_t i = 0; i < info.public_key_len; ++i) std::printf("%02x", info.public_key[i]);
  std::printf("\n");
  return 0;
}

}  // namespace kelcon
