// SPB identifiers: parsing ISPB, ISPB@DOMAIN and CA@SN (each optionally behind "user/"), the names of
// the HSM's map objects and of new SPB objects, and the SPB identity read out of an X.509 certificate.
// Everything here is local: nothing is sent to the HSM.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelvo {

constexpr size_t kSpbMaxIdLen = 52;     // longest identifier
constexpr size_t kSpbMaxUserLen = 16;   // longest user prefix
constexpr size_t kSpbMaxNameLen = 49;   // longest map or object name (a 50-byte field)
constexpr uint8_t kSpbUnknownCa = 0x17; // CA code of a certificate whose CA is not recognised

constexpr int32_t kSpbKindIspb = 1;  // ISPB or ISPB@DOMAIN
constexpr int32_t kSpbKindCaSn = 2;  // CA@SN

// The parse result (zeroed before parsing).
struct SPB_ID_PARSE {
  char ispb[9];       // kind 1: the eight digits
  char domain[6];     // kind 1 with a domain: upper-case
  char ca[3];         // kind 2: two upper-case hex digits
  char sn[33];        // kind 2: upper-case, right-aligned in 32 characters filled with "0"
  char user[17];      // the user prefix; empty when none
  char map_name[50];  // the name of the participant's or certificate's map object
  int32_t kind;       // kSpbKindIspb or kSpbKindCaSn
};
static_assert(sizeof(SPB_ID_PARSE) == 124 && offsetof(SPB_ID_PARSE, map_name) == 68 && offsetof(SPB_ID_PARSE, kind) == 120,
              "SPB_ID_PARSE layout");

// 0 or D_INVALID_SPB_ID (logged with the reason).
int32_t ParseSPBId(const char *id, SPB_ID_PARSE *out);
// Parses `id` and copies its map name (at most n bytes, NUL-terminated) into `out`.
int32_t SpbIdToMapName(const char *id, char *out, size_t n);
// The CA@SN map name: the upper-case hex MD5 of the CA and the 32 SN characters, "user/" in front when
// a user is given. Upper-cases `ca` and `sn` in place. `out` has 50 bytes.
int32_t CalculateCA_SN_MapName(const char *user, char *ca, char *sn, char *out);
// The name of a new SPB object: "[user/]t_ISPB_DOMAIN_YYYYMMDDhhmmss" (UTC), cut to 49 characters.
// Types: 1 key ("k"), 2 certificate ("c"). False (nothing written) for other types. `out` has 50 bytes.
bool BuildSpbObjectName(const char *user, const char *ispb, const char *domain, uint32_t type, char *out);
// The activation map id: "[user/]ISPB[@domain]", cut to 49 characters. `out` has 50 bytes.
void BuildSpbObjectId(const char *user, const char *ispb, const char *domain, char *out);
// An object name as seen from the user: the name itself without a user or when it already names an
// owner; with a user and an empty name, empty; else "user/name" cut to 49 characters. `out` has 50 bytes.
void JoinUserPrefix(const char *user, const char *name, char *out);
// "0" x 32 with `text` right-aligned over it; D_INVALID_SPB_ID when `text` has more than 32 characters.
int32_t ZeroPadId32(const char *text, char out[33]);
// The name under which the HSM keeps an identifier's map: the first "@" of an ISPB@DOMAIN map name
// becomes "_". `out` has 50 bytes.
void SpbLookupName(const SPB_ID_PARSE &id, char *out);

// The participant's ISPB in a certificate's subject: an organisational unit "ISPB-<8 digits>" (kind 1)
// or one of exactly eight digits (kind 2). Empty when none.
std::string GetCertSPBId(const X509 *cert, int32_t *kind);
// The certificate's CA code: an issuer unit "CSPB-<digit>", else for kind 2 the authority key identifier
// of a known CA, else kSpbUnknownCa.
uint8_t GetCertSPBCaCode(int32_t kind, const X509 *cert);

bool IsHexString(const char *text);
bool IsDigitString(const char *text);
bool IsAlnumString(const char *text);
void StrToUpper(char *text, size_t n);

}  // namespace qelvo
