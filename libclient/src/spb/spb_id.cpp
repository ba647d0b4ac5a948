// SPB identifiers, map names and object names, and the SPB identity of a certificate.
#include "spb/spb_id.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// Logs the reason and returns the code, so that each check in ParseSPBId can refuse an identifier
// in one statement.
int32_t Invalid(const char *id, const char *why) {
  QLOG_ERROR(nullptr, why, D_INVALID_SPB_ID, "id=\"%s\"", Printable(id));
  return D_INVALID_SPB_ID;
}

// Copies at most kSpbMaxNameLen characters of `text` into a 50-byte field.
void CopyName(char *out, const char *text) {
  // Longer text is cut without an error: 60 characters become the first 49 and a NUL. Callers that
  // must not lose characters have to check the length first.
  const size_t n = strnlen(text, kSpbMaxNameLen);
  memcpy(out, text, n);
  out[n] = '\0';
}

// The text of each organisational unit of a name, in order, until `fn` returns true.
template <typename Fn>
bool ForEachUnit(const X509_NAME *name, Fn fn) {
  // Each search starts after the entry found last; -1 starts it before the first, and a negative
  // result ends the loop.
  for (int at = -1; (at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, at)) >= 0;) {
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char *utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    // A unit that cannot be converted to UTF-8 is skipped, and the search goes on with the next
    // one.
    if (n < 0) continue;
    std::string unit(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    // The text was copied into `unit` with its length, so OpenSSL's buffer is released before `fn`
    // can end the loop.
    OPENSSL_free(utf8);
    if (fn(unit)) return true;
  }
  return false;
}

// Unlike IsDigitString, this refuses empty text.
bool AllDigits(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Authority key identifiers of the payment system's CAs and their codes.
struct SpbCa {
  uint8_t key_id[20];
  uint8_t code;
};
// GetCertSPBCaCode searches this table in order. Two of the key identifiers share code 6, so a
// code does not lead back to a single key.
constexpr SpbCa kSpbCas[] = {
    {{0xfb, 0xd1, 0xde, 0xea, 0xba, 0x69, 0x1d, 0x15, 0x1f, 0xbe, 0x2c, 0x64, 0xb5, 0x58, 0x3c, 0x5b, 0x10, 0x03, 0xe9, 0xfd}, 4},
    {{0xf3, 0xd5, 0xf2, 0x51, 0xc2, 0xec, 0x69, 0x3d, 0xda, 0x05, 0xeb, 0x56, 0xb1, 0xf3, 0x71, 0x82, 0xac, 0x2b, 0x82, 0xe4}, 5},
    {{0xa8, 0xc4, 0x8c, 0x6f, 0x8d, 0x59, 0x4f, 0x73, 0x80, 0x4a, 0xc4, 0x7f, 0x64, 0xaa, 0xcc, 0x9d, 0x80, 0x7b, 0x11, 0x85}, 2},
    {{0x50, 0x37, 0x4a, 0x27, 0x82, 0x3f, 0xdc, 0x53, 0x52, 0x3a, 0xda, 0x03, 0xa4, 0xa1, 0xe5, 0xcd, 0x09, 0x68, 0xcc, 0x48}, 7},
    {{0x20, 0x15, 0x4a, 0x42, 0x86, 0x10, 0x25, 0x0a, 0xd9, 0xf8, 0xab, 0x9e, 0xc1, 0xcf, 0xe2, 0x21, 0xe0, 0x7b, 0xf4, 0x58}, 8},
    {{0x31, 0xf7, 0x9c, 0x66, 0x4f, 0x50, 0xe5, 0xb0, 0xc4, 0x48, 0x1c, 0xcc, 0x2a, 0x29, 0xbd, 0xff, 0x1c, 0x6b, 0x4d, 0x38}, 6},
    {{0xb9, 0x89, 0x44, 0x9d, 0xb4, 0x2a, 0x71, 0x68, 0xb2, 0xca, 0x01, 0xec, 0x00, 0xde, 0xcb, 0xf9, 0x1d, 0xd2, 0x7d, 0x85}, 6},
    {{0xdd, 0x08, 0x59, 0x7e, 0x4e, 0x16, 0x1d, 0x23, 0xd2, 0x54, 0x82, 0xbd, 0x5c, 0x54, 0x87, 0x64, 0xc3, 0xfa, 0x03, 0x3f}, 1},
};

}  // namespace

// Empty text passes, as no character fails. The cast matters here and in the two functions below:
// isxdigit() and its like are undefined for negative char values.
bool IsHexString(const char *text) {
  for (; *text; ++text)
    if (!isxdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// Checks the characters alone; ParseSPBId tests for the length of 8 separately.
bool IsDigitString(const char *text) {
  for (; *text; ++text)
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// Used for the domain part of an identifier, which may therefore be empty.
bool IsAlnumString(const char *text) {
  for (; *text; ++text)
    if (!isalnum(static_cast<unsigned char>(*text))) return false;
  return true;
}

// Stops at `n` characters or at the NUL, whichever comes first, so it works on fixed-width fields
// as well as on strings.
void StrToUpper(char *text, size_t n) {
  for (size_t i = 0; i < n && text[i]; ++i) text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
}

// Right-aligns the serial number in 32 characters: "1A2B" becomes 28 zeros followed by "1A2B".
// Serial numbers typed with and without leading zeros thus give the same map name. More than 32
// characters are refused, and `out` is then left untouched.
int32_t ZeroPadId32(const char *text, char out[33]) {
  const size_t n = strnlen(text, 33);
  if (n > 32) return D_INVALID_SPB_ID;
  memset(out, '0', 32);
  memcpy(out + 32 - n, text, n);
  out[32] = '\0';
  return 0;
}

// Names the map of a CA@SN certificate: MD5 over the 2 characters of the CA and the 32 of the
// padded serial number, written as 32 upper-case hex digits, after "user/" if there is a user.
// `ca` and `sn` must hold at least that many characters and are changed in place; `out` needs 50
// bytes and is written only on success.
int32_t CalculateCA_SN_MapName(const char *user, char *ca, char *sn, char *out) {
  QLOG_ENTRY(nullptr, "user_id=\"%s\" ca=\"%s\" sn=\"%s\" key_name_ptr=%p", Printable(user), Printable(ca),
             Printable(sn), static_cast<void *>(out));
  // Has to come before the hash, or the same certificate typed in lower case would get another
  // name.
  StrToUpper(ca, 2);
  StrToUpper(sn, 32);
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  int32_t rv = 0;
  unsigned char digest[16];
  unsigned int digest_len = 0;
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
    rv = D_INIT_HASH_FAILED;
    QLOG_ERROR(nullptr, "Failed to init hash.", rv, nullptr);
  } else if (EVP_DigestUpdate(md, ca, 2) != 1) {
    rv = D_INVALID_HASH_STATE;
    QLOG_ERROR(nullptr, "Failed to update hash(CA).", rv, nullptr);
  } else if (EVP_DigestUpdate(md, sn, 32) != 1) {
    rv = D_INVALID_HASH_STATE;
    QLOG_ERROR(nullptr, "Failed to update hash(SN).", rv, nullptr);
  } else if (EVP_DigestFinal_ex(md, digest, &digest_len) != 1 || digest_len != 16) {
    rv = D_END_HASH_FAILED;
    QLOG_ERROR(nullptr, "Failed to finalize hash.", rv, nullptr);
  }
  // Each branch above ends here, including the one where no context was made; EVP_MD_CTX_free
  // accepts null.
  EVP_MD_CTX_free(md);
  if (rv == 0) {
    char hex[33];
    // Each round writes two digits and a NUL that the next one overwrites. The last, at offset 30,
    // ends exactly at the 33rd byte.
    for (unsigned i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    if (user && *user) {
      // Room for the longest user, the slash, 32 digits and the NUL. A 16-character user gives 16
      // + 1 + 32 = 49 characters, the most that CopyName keeps.
      char joined[kSpbMaxUserLen + 1 + 33];
      snprintf(joined, sizeof joined, "%s/%s", user, hex);
      CopyName(out, joined);
    } else {
      CopyName(out, hex);
    }
  }
  QLOG_EXIT(nullptr, rv);
  return rv;
}

// Splits "CA@SN", "ISPB@DOMAIN" or a bare "ISPB", each with an optional "user/" in front, and
// works out the map name. On an error `out` may be partly filled and must not be used.
int32_t ParseSPBId(const char *id, SPB_ID_PARSE *out) {
  QLOG_ENTRY(nullptr, "id=\"%s\" parse_ptr=%p", Printable(id), static_cast<void *>(out));
  if (id == nullptr || out == nullptr) return Invalid(id, "Invalid ID.");
  const size_t id_len = strnlen(id, kSpbMaxIdLen + 1);
  if (id_len > kSpbMaxIdLen) return Invalid(id, "Error. ID lenght too big.");
  // The fields below are filled with memcpy and no terminator; this clearing is what ends them as
  // strings.
  memset(out, 0, sizeof(*out));
  char copy[kSpbMaxIdLen + 1] = {};
  memcpy(copy, id, id_len);

  char *body = copy;
  // The user is taken off first and only the rest is put in upper case, so the user keeps its
  // case. An empty user, as in "/12345678", counts as none.
  if (char *slash = strchr(copy, '/'); slash != nullptr) {
    const size_t user_len = static_cast<size_t>(slash - copy);
    if (user_len > kSpbMaxUserLen) return Invalid(id, "Invalid User ID.");
    memcpy(out->user, copy, user_len);
    body = slash + 1;
  }
  // The bound is that of the whole identifier, though `body` may start later; the NUL that ends
  // `copy` stops it in time.
  StrToUpper(body, kSpbMaxIdLen);

  if (char *at = strchr(body, '@'); at != nullptr) {
    *at = '\0';
    const char *left = body;
    const char *right = at + 1;
    const size_t left_len = strlen(left);
    // The length left of the '@' chooses the form. "02@1a2b" has 2 characters, so it is CA 02 with
    // serial number 1A2B padded to 32; "12345678@SPB" has 8, so it is a participant with a domain;
    // other lengths are refused.
    if (left_len == 2) {
      if (!IsHexString(left) || !IsHexString(right)) return Invalid(id, "Invalid CA or DOMAIN format.");
      memcpy(out->ca, left, 2);
      if (ZeroPadId32(right, out->sn) != 0) return Invalid(id, "Certificate Serial Number(SN) is invalid");
      if (int32_t rv = CalculateCA_SN_MapName(out->user[0] ? out->user : nullptr, out->ca, out->sn, out->map_name);
          rv != 0) {
        QLOG_ERROR(nullptr, "Failed to calculate Map name.", rv, nullptr);
        return rv;
      }
      out->kind = kSpbKindCaSn;
    } else if (left_len == 8) {
      // The domain has at most 5 letters or digits.
      if (!IsDigitString(left) || strlen(right) > 5 || !IsAlnumString(right)) {
        return Invalid(id, "Invalid ISPB or DOMAIN format.");
      }
      memcpy(out->ispb, left, 8);
      memcpy(out->domain, right, strlen(right));
      // The map of an ISPB@DOMAIN participant is named by the identifier as the caller typed it.
      CopyName(out->map_name, id);
      out->kind = kSpbKindIspb;
    } else {
      return Invalid(id, "Invalid ID.");
    }
  } else {
    const size_t body_len = strlen(body);
    if (body_len == 2) return Invalid(id, "Error. Certificate Serial Number(SN) is required for CA@SN type SPB IDs.");
    if (body_len != 8 || !IsDigitString(body)) return Invalid(id, "Invalid ISPB format.");
    memcpy(out->ispb, body, 8);
    // Without a domain the map name is put together from the parts: "op1/12345678", or "12345678"
    // alone.
    if (out->user[0]) {
      snprintf(out->map_name, sizeof out->map_name, "%s/%s", out->user, out->ispb);
    } else {
      memcpy(out->map_name, out->ispb, 8);
    }
    out->kind = kSpbKindIspb;
  }
  QLOG_EXIT(nullptr, 0);
  return 0;
}

// Truncates the name to n - 1 characters and terminates it. With `n` 0 the identifier is still
// checked, but nothing is written.
int32_t SpbIdToMapName(const char *id, char *out, size_t n) {
  SPB_ID_PARSE parsed;
  int32_t rv = ParseSPBId(id, &parsed);
  if (rv != 0) return rv;
  if (n == 0) return 0;
  const size_t len = strnlen(parsed.map_name, n - 1);
  memcpy(out, parsed.map_name, len);
  out[len] = '\0';
  return 0;
}

// Turns the typed "12345678@SPB" into "12345678_SPB", the name used to read the map. Names of the
// CA@SN kind are hashes and pass unchanged. `out` needs 50 bytes.
void SpbLookupName(const SPB_ID_PARSE &id, char *out) {
  CopyName(out, id.map_name);
  if (id.kind == kSpbKindIspb) {
    if (char *at = strchr(out, '@'); at != nullptr) *at = '_';
  }
}

// Builds "k_ISPB_DOMAIN_YYYYMMDDhhmmss", or "c_..." for type 2, after "user/" if there is a user.
// Any other type returns false and leaves `out` alone. A missing domain leaves two underscores in
// a row.
bool BuildSpbObjectName(const char *user, const char *ispb, const char *domain, uint32_t type, char *out) {
  char type_char;
  switch (type) {
    case 1: type_char = 'k'; break;
    case 2: type_char = 'c'; break;
    default: return false;
  }
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char text[160];
  const char *dom = domain ? domain : "";
  if (user && *user) {
    // The precisions keep the text within the buffer. A 16-character user, 8 digits and a
    // 5-character domain give 16 + 1 + 2 + 8 + 1 + 5 + 1 + 14 = 48 characters, which CopyName
    // keeps whole; longer parts cost the end of the time stamp.
    snprintf(text, sizeof text, "%.16s/%c_%.49s_%.49s_%04d%02d%02d%02d%02d%02d", user, type_char, ispb, dom,
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  } else {
    snprintf(text, sizeof text, "%c_%.49s_%.49s_%04d%02d%02d%02d%02d%02d", type_char, ispb, dom, utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  CopyName(out, text);
  return true;
}

void BuildSpbObjectId(const char *user, const char *ispb, const char *domain, char *out) {
  std::string text;
  if (user && *user) text = std::string(user) + "/";
  text += ispb;
  if (domain && *domain) text += std::string("@") + domain;
  CopyName(out, text.c_str());
}

// A name that already has a slash is copied as it is, so a prefix is not added twice. An empty
// name stays empty instead of becoming "user/", which lets DSPBActivateCertificate recognise a
// missing key.
void JoinUserPrefix(const char *user, const char *name, char *out) {
  if (user == nullptr || *user == '\0' || strchr(name, '/') != nullptr) {
    CopyName(out, name);
  } else if (*name == '\0') {
    out[0] = '\0';
  } else {
    CopyName(out, (std::string(user) + "/" + name).c_str());
  }
}

// Looks through all units of the subject for the "ISPB-" form before it tries the bare eight-digit
// one, so the first form wins wherever it stands. `kind` is set only when a code is found; an
// empty result means none.
std::string GetCertSPBId(const X509 *cert, int32_t *kind) {
  const X509_NAME *subject = X509_get_subject_name(cert);
  std::string ispb;
  // The code after "ISPB-" is read as eight digits: longer or non-numeric tails name no participant.
  if (ForEachUnit(subject, [&](const std::string &unit) {
        // 13 is the 5 characters of the prefix and 8 digits. The size is tested first because
        // substr() throws when it starts past the end.
        if (unit.size() < 13 || unit.compare(0, 5, "ISPB-") != 0 || !AllDigits(unit.substr(5, 8))) return false;
        ispb = unit.substr(5, 8);
        return true;
      })) {
    *kind = kSpbKindIspb;
    return ispb;
  }
  if (ForEachUnit(subject, [&](const std::string &unit) {
        if (unit.size() != 8 || !AllDigits(unit)) return false;
        ispb = unit;
        return true;
      })) {
    *kind = kSpbKindCaSn;
    return ispb;
  }
  return "";
}

// Takes the code from the issuer's name if it can: "CSPB-4" gives 4. Otherwise, for the
// eight-digit kind only, the authority key identifier is looked up in kSpbCas.
uint8_t GetCertSPBCaCode(int32_t kind, const X509 *cert) {
  uint8_t code = 0;
  if (ForEachUnit(X509_get_issuer_name(cert), [&](const std::string &unit) {
        if (unit.size() < 6 || unit.compare(0, 5, "CSPB-") != 0) return false;
        code = static_cast<uint8_t>(unit[5] - '0');
        return true;
      })) {
    return code;
  }
  if (kind == kSpbKindCaSn) {
    const ASN1_OCTET_STRING *akid = X509_get0_authority_key_id(const_cast<X509 *>(cert));
    // The length is checked before the comparison, which reads 20 bytes.
    if (akid != nullptr && ASN1_STRING_length(akid) == 20) {
      for (const SpbCa &ca : kSpbCas)
        if (memcmp(ASN1_STRING_get0_data(akid), ca.key_id, 20) == 0) return ca.code;
    }
  }
  // Reached when the issuer has no such unit and either the kind or the key identifier rules out a
  // match in the table.
  return kSpbUnknownCa;
}

}  // namespace qelvo

using namespace qelvo;

// Gives callers an object name without a session or a request to the HSM. `out_object_id` needs 50
// bytes, `domain` may be null, and `key_type` is 1 or 2. The name holds the current time, so a
// later call returns a different one: keep the result rather than compute it again.
extern "C" DAPI int32_t DSPBCalculateObjectId(const char *ispb, const char *domain, uint32_t key_type,
                                              char *out_object_id, uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "ispb=\"%s\" domain=\"%s\" key_type=%u out_object_id=\"%s\" param=%u",
                    Printable(ispb), Printable(domain), key_type, out_object_id ? "..." : "NULL", param);
  if (ispb == nullptr || out_object_id == nullptr) {
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  if (!BuildSpbObjectName(nullptr, ispb, domain, key_type, out_object_id)) {
    QLOG_ERROR(nullptr, "Invalid object type.", D_INVALID_PARAM, "key_type=%u", key_type);
    return scope.Exit(D_INVALID_PARAM);
  }
  return scope.Exit(0);
}
