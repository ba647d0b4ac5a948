// CPExportKey and CPImportKey: CryptoAPI key blobs (little-endian, BLOBHEADER first) to and from the client
// library's (big-endian, RSA keys as DER). Every length of a blob that comes in is checked against its
// header and the sizes its bit length implies, and every number that goes out is held to its field.
#include "alg_tables.h"
#include "blob_der.h"
#include "capi/crypt_api.h"
#include "entry.h"
#include "provider_state.h"
#include "qelvo_common/alg.h"
#include "qelvocsp/config_bag.h"
#include "qelvocsp/csp_log.h"

#include <cinttypes>
#include <cstring>
#include <vector>

namespace qelvocsp {
namespace {

// Moves keys between caller buffers and the library by rewriting one blob layout into the other.
// Both entry points run inside Guarded, resolve the provider context and check arguments and flags
// before the key is touched. Export works out the needed size, fetches the library's blob and lays
// it out in the caller's buffer; import takes a private copy, validates it from the header
// inwards, rebuilds the library's form and hands back a key handle. Buffers with key material are
// wiped after use, so new exits must keep passing through those wipes.
constexpr size_t kHeader = sizeof(BLOBHEADER);                       // 8
constexpr size_t kRsaHeader = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);  // 20
constexpr size_t kSymHeader = sizeof(BLOBHEADER) + sizeof(DWORD);      // 12

// The header size here is that of the CryptoAPI blob the caller sees, while library_type is the
// type asked of the library.
struct BlobInfo {
  uint32_t library_type;
  size_t header;
};

// The library's blob type and the header size of a CryptoAPI blob type, with the checks of the wrapping key.
bool get_blob_info(CHsm &hsm, HCRYPTKEY hPubKey, DWORD blob_type, BlobInfo *info) {
  switch (blob_type) {
    case SIMPLEBLOB:
      // A session key leaves in this form only under a public key, so a wrapping handle is
      // mandatory here, whereas a public key blob must have none.
      if (!check_argument("get_blob_info", "hPubKey", AsKey(hPubKey), NTE_BAD_PUBLIC_KEY)) return false;
      *info = {SIMPLE_BLOB_PKCS1, kSymHeader};
      return true;
    case PUBLICKEYBLOB:
      if (hPubKey != 0) return fail_with("get_blob_info", ERROR_INVALID_PARAMETER);
      *info = {PUBLICKEY_BLOB, kRsaHeader};
      return true;
    case PRIVATEKEYBLOB:
      if (hPubKey != 0) {
        ALG_ID wrapping = hsm.GetCSPKeyType(AsKey(hPubKey));
        // A private key may leave under a symmetric key, but not under an RSA, RC2 or RC4 one; 0
        // covers a handle whose type cannot be told. Without a wrapping key this test is skipped.
        if (wrapping == 0 || wrapping == CALG_RSA_SIGN || wrapping == CALG_RC2 || wrapping == CALG_RC4 ||
            wrapping == CALG_RSA_KEYX) {
          return fail_with("get_blob_info", NTE_BAD_KEY);
        }
      }
      *info = {PRIVATEKEY_BLOB, kRsaHeader};
      return true;
    case PLAINTEXTKEYBLOB:
      *info = {PLAINTEXTKEY_BLOB, kSymHeader};
      return true;
    default:
      report_result("[get_blob_info] Return: FALSE. Invalid blob type.", NTE_BAD_TYPE);
      return false;
  }
}

// Length in bytes, the modulus length for RSA. A failed query gives 0, which the callers' later
// length checks turn into a refusal.
uint32_t KeyLength(CHsm &hsm, HKEYCTX key) {
  uint32_t len = 0, size = sizeof len;
  return hsm.GetKeyParam(key, DKP_KEYLEN, &len, &size) == 0 ? len : 0;
}

// A big-endian magnitude into a little-endian field of `size` bytes; false when it does not fit.
bool PutLittleEndian(const std::vector<uint8_t> &value, size_t size, uint8_t *field) {
  if (value.size() > size) return false;
  std::memset(field, 0, size);
  // Filling from the least significant end leaves the zero padding at the high end: 01 00 01 in a
  // 4-byte field becomes 01 00 01 00, and an empty value stays all zero.
  for (size_t i = 0; i < value.size(); ++i) field[i] = value[value.size() - 1 - i];
  return true;
}

// A little-endian field to a big-endian number of the same size.
std::vector<uint8_t> BigEndian(const uint8_t *field, size_t size) {
  // The width is kept, zero bytes included: 05 00 becomes 00 05.
  std::vector<uint8_t> out(field, field + size);
  ReverseBytes(out.data(), out.size());
  return out;
}

BOOL ExportFailed(const char *text) {
  log_write(kLogError, "[%s] %s", "CPExportKey", text);
  report_result("[CPExportKey] Return: FALSE. ", NTE_FAIL);
  return FALSE;
}

BOOL ExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
               DWORD *pcbDataLen) {
  static const char *const kWho = "CPExportKey";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hKey", AsKey(hKey), NTE_BAD_KEY) ||
      !check_argument(kWho, "pcbDataLen", pcbDataLen, ERROR_INVALID_PARAMETER)) {
    return FALSE;
  }
  // The mask refuses bits 3 to 5 and 8 to 15, the first test everything from 0xC4 up: 0x44 passes,
  // 0x08 and 0xC4 do not.
  if (dwFlags >= 0xC4 || (dwFlags & 0xFF38) != 0) return fail_with(kWho, NTE_BAD_FLAGS);
  // Of the accepted flags, the library's export call gets just this one.
  const uint32_t library_flags = dwFlags & CRYPT_DESTROYKEY;
  log_write(kLogDebug, "[%s] Wrapping Key:0x%016" PRIXPTR "  Blob Type:%u pbData:0x%016" PRIXPTR " *cbData:%u", kWho,
            static_cast<uintptr_t>(hPubKey), dwBlobType, reinterpret_cast<uintptr_t>(pbData), *pcbDataLen);
  CHsm &hsm = *ctx->hsm;
  BlobInfo info{};
  if (!get_blob_info(hsm, hPubKey, dwBlobType, &info)) return FALSE;

  // An RSA-wrapped key is as long as the modulus of the wrapping key, so that key sets the size of
  // a SIMPLEBLOB; in the other types the exported key does.
  const uint32_t k = KeyLength(hsm, AsKey(dwBlobType == SIMPLEBLOB ? hPubKey : hKey));
  // For a 2048-bit key k is 256: a public blob needs 20 + 256 = 276 bytes, a private one 20 + 512
  // + 5 * 128 = 1172.
  const size_t needed = dwBlobType == PRIVATEKEYBLOB ? info.header + 2 * k + 5 * (k / 2) : info.header + k;
  // The caller's size is saved before the needed one overwrites it, so a caller learns the size
  // from a query and from a short buffer alike.
  const DWORD given = *pcbDataLen;
  *pcbDataLen = static_cast<DWORD>(needed);
  if (pbData == nullptr || given < needed) {
    log_write(kLogDebug, "[%s] More data needed. Should be: %u", kWho, static_cast<unsigned>(needed));
    report_result("[CPExportKey] Return: TRUE || FALSE. ", ERROR_MORE_DATA);
    // A null buffer is a size query and succeeds; a short buffer fails. Both leave before the
    // library is asked to export anything.
    return pbData == nullptr;
  }

  // The library's blob: its size first (either of its size answers), then the blob itself.
  uint32_t exported_len = 0;
  int rc = hsm.ExportKey(AsKey(hKey), AsKey(hPubKey), info.library_type, library_flags, nullptr, &exported_len);
  if (rc != 0 && rc != kMoreData) return report_library_result(kWho, rc);
  std::vector<uint8_t> exported(exported_len);
  rc = hsm.ExportKey(AsKey(hKey), AsKey(hPubKey), info.library_type, library_flags, exported.data(), &exported_len);
  if (rc != 0) {
    explicit_bzero(exported.data(), exported.size());
    return report_library_result(kWho, rc);
  }
  // The second call may report fewer bytes than the first; the parsers and length checks below
  // must see the real count.
  exported.resize(exported_len);

  uint32_t alg_id = 0, alg_len = sizeof alg_id;
  hsm.GetKeyParam(AsKey(hKey), DKP_ALGID, &alg_id, &alg_len);
  // The key spec is fixed, so a private RSA key is labelled CALG_RSA_KEYX even if it is used for
  // signing.
  BLOBHEADER header{static_cast<BYTE>(dwBlobType), CUR_BLOB_VERSION, 0, alg_from_library(alg_id, AT_KEYEXCHANGE)};
  std::memcpy(pbData, &header, sizeof header);
  const uint32_t logged_len =
      dwBlobType == SIMPLEBLOB || dwBlobType == PLAINTEXTKEYBLOB ? exported_len : k;
  log_write(kLogDebug, "[%s] key len: %u", kWho, logged_len);
  // For RSA blobs this catches a k of 0 from a failed length query, for the other two an empty
  // export, before any field is laid out.
  if (logged_len == 0) {
    explicit_bzero(exported.data(), exported.size());
    report_result("[CPExportKey] Return: FALSE. ", NTE_FAIL);
    return FALSE;
  }

  // From here on a failure sets ok and breaks instead of returning, so that the wipe after the
  // switch is reached.
  BOOL ok = TRUE;
  size_t written = needed;
  switch (dwBlobType) {
    case SIMPLEBLOB: {
      // The caller's buffer was checked for k bytes after the header, so a longer result would run
      // past it.
      if (exported.size() > k) {
        ok = ExportFailed("Wrapped key longer than its wrapping key");
        break;
      }
      // In a SIMPLEBLOB the field after the header names the wrapping algorithm; a
      // PLAINTEXTKEYBLOB has the key's byte count in the same place.
      const ALG_ID wrapping = CALG_RSA_KEYX;
      std::memcpy(pbData + kHeader, &wrapping, sizeof wrapping);
      std::memcpy(pbData + kSymHeader, exported.data(), exported.size());
      // The wrapped key is one big RSA number, hence the reversal. The plain key in the next case
      // is a byte string and keeps its order.
      ReverseBytes(pbData + kSymHeader, exported.size());
      written = kSymHeader + exported.size();
      break;
    }
    case PLAINTEXTKEYBLOB: {
      if (exported.size() > k) {
        ok = ExportFailed("Exported key longer than the key");
        break;
      }
      const DWORD size = static_cast<DWORD>(exported.size());
      std::memcpy(pbData + kHeader, &size, sizeof size);
      std::memcpy(pbData + kSymHeader, exported.data(), exported.size());
      written = kSymHeader + exported.size();
      break;
    }
    case PUBLICKEYBLOB:
    case PRIVATEKEYBLOB: {
      RsaNumbers n;
      size_t used = 0;
      // The library puts the public key in front of a private one, so both types begin with this
      // parse, and used marks where the private part starts.
      if (!ParseRsaPublicDer(exported.data(), exported.size(), &n, &used)) {
        ok = ExportFailed(dwBlobType == PUBLICKEYBLOB ? "Invalid public key DER" : "Invalid private key DER");
        break;
      }
      if (n.public_exponent.size() > sizeof(DWORD)) {
        log_write(kLogError, "[%s] Invalid exponent size! Imported size(%u) Max(%u)", kWho,
                  static_cast<unsigned>(n.public_exponent.size()), static_cast<unsigned>(sizeof(DWORD)));
        ok = fail_with(kWho, NTE_FAIL);
        break;
      }
      RSAPUBKEY rsa{dwBlobType == PUBLICKEYBLOB ? RSA1_MAGIC : RSA2_MAGIC, k * 8, 0};
      // 01 00 01 folds to 1, then 0x100, then 0x10001 = 65537; the size check above keeps the
      // shifts within 32 bits.
      for (uint8_t b : n.public_exponent) rsa.pubexp = (rsa.pubexp << 8) | b;
      // The second parse refills n with the private numbers and wipes it on failure. The earlier
      // breaks leave just public numbers in it.
      if (dwBlobType == PRIVATEKEYBLOB &&
          !ParseRsaPrivateDer(exported.data() + used, exported.size() - used, &n)) {
        ok = ExportFailed("Failed to decode private key DER");
        break;
      }
      std::memcpy(pbData + kHeader, &rsa, sizeof rsa);
      uint8_t *out = pbData + kRsaHeader;
      bool fits = PutLittleEndian(n.modulus, k, out);
      if (fits && dwBlobType == PRIVATEKEYBLOB) {
        out += k;
        // The blob puts the five half-length numbers right after the modulus and the private
        // exponent last, whereas PKCS #1 has that exponent before the primes.
        for (const auto *part : {&n.prime1, &n.prime2, &n.exponent1, &n.exponent2, &n.coefficient}) {
          fits = fits && PutLittleEndian(*part, k / 2, out);
          out += k / 2;
        }
        fits = fits && PutLittleEndian(n.private_exponent, k, out);
      }
      n.Wipe();
      if (!fits) {
        // Some private fields may already be in the caller's buffer, so all of it is cleared,
        // headers included.
        explicit_bzero(pbData, needed);
        ok = ExportFailed("A number of the key does not fit its field");
      }
      break;
    }
  }
  explicit_bzero(exported.data(), exported.size());
  if (!ok) return FALSE;
  *pcbDataLen = static_cast<DWORD>(written);
  report_result("[CPExportKey] Return: TRUE. ", 0);
  return TRUE;
}

// ---- Import ----------------------------------------------------------------------------------------------

// The bytes a blob of `type` holds at least: its headers. A shorter blob is refused before any of them is read,
// whatever its algorithm says.
size_t HeadersOf(BYTE type) {
  switch (type) {
    case PUBLICKEYBLOB:
    case PRIVATEKEYBLOB:
      return kRsaHeader;
    case SIMPLEBLOB:
    case PLAINTEXTKEYBLOB:
      return kSymHeader;
    // An unknown type passes the size check with the bare header and is refused later, by the
    // algorithm lookup or by the switch in ImportKey.
    default:
      return kHeader;
  }
}

// The library id of the blob's key: RSA by the blob's bit length (its public form unless it is a private-key
// blob), any other algorithm as alg_to_library has it. 0 with the failure reported.
uint32_t imp_blob_2_dtype(const std::vector<uint8_t> &blob, const BLOBHEADER &header) {
  if (header.aiKeyAlg == CALG_RSA_KEYX || header.aiKeyAlg == CALG_RSA_SIGN) {
    // Type and algorithm are independent fields: a SIMPLEBLOB of 12 bytes that claims
    // CALG_RSA_KEYX gets past HeadersOf but is too short for the RSAPUBKEY read next.
    if (blob.size() < kRsaHeader) {
      report_result("[imp_blob_2_dtype] Return: FALSE. ", NTE_BAD_LEN);
      return 0;
    }
    RSAPUBKEY rsa;
    std::memcpy(&rsa, blob.data() + kHeader, sizeof rsa);
    const uint32_t id = rsa_bits_to_library(rsa.bitlen);
    if (id == 0) {
      report_result("[imp_blob_2_dtype] Return: FALSE. ", NTE_BAD_LEN);
      return 0;
    }
    return header.bType == PRIVATEKEYBLOB ? id : rsa_public_id(id);
  }
  // The 1 is no real size. Sized algorithms ignore it, CALG_AES becomes AES-256, and a bare key
  // spec in aiKeyAlg finds no RSA size and gives 0.
  const uint32_t id = alg_to_library(header.aiKeyAlg, 1);
  if (id == 0) report_result("[imp_blob_2_dtype] Return: FALSE. ", NTE_BAD_TYPE);
  return id;
}

// Rebuilds the key as PKCS #1 DER, imports it under a new name and binds it to the context's
// container in the slot its algorithm selects.
BOOL ImportPrivateBlob(ProviderContext &ctx, const std::vector<uint8_t> &blob, const BLOBHEADER &header,
                       uint32_t library_id, HCRYPTKEY hPubKey, HCRYPTKEY *phKey) {
  static const char *const kWho = "imp_private_blob";
  if (hPubKey != 0) {
    log_write(kLogError, "[%s] only clear-text key importing supported.", kWho);
    return fail_with(kWho, NTE_BAD_KEY);
  }
  const DWORD key_spec = header.aiKeyAlg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
  std::string present;
  // A taken slot is detected before the library is called, so refusing it leaves no imported key
  // to remove.
  config_bag_instance().find_container(ctx.container, key_spec, nullptr, &present);
  if (!present.empty()) {
    log_write(kLogError, "[%s] key %s already present.", kWho, present.c_str());
    return fail_with(kWho, NTE_EXISTS);
  }
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob.data() + kHeader, sizeof rsa);
  if (rsa.magic != RSA2_MAGIC) return fail_with(kWho, NTE_BAD_DATA);
  // A private-key blob can name a symmetric algorithm, which the lookup accepts; this stops it
  // before the RSA fields are read.
  if (!qelvo::IsRsaAlg(library_id)) return fail_with(kWho, NTE_BAD_ALGID);
  // Modulus and private exponent of L bytes, the five CRT numbers of L/2 each: exactly that, no more.
  const size_t L = rsa.bitlen / 8, half = L / 2;
  // With 2048 bits L is 256 and half 128, so the blob must be 20 + 512 + 640 = 1172 bytes. The
  // divisibility by 16 makes half exact.
  if (rsa.bitlen % 16 != 0 || blob.size() != kRsaHeader + 2 * L + 5 * half) return fail_with(kWho, NTE_BAD_LEN);

  RsaNumbers n;
  const uint8_t *p = blob.data() + kRsaHeader;
  n.modulus = BigEndian(p, L);
  p += L;
  for (auto *part : {&n.prime1, &n.prime2, &n.exponent1, &n.exponent2, &n.coefficient}) {
    *part = BigEndian(p, half);
    p += half;
  }
  n.private_exponent = BigEndian(p, L);
  const uint32_t e = rsa.pubexp;
  // At least three bytes are written: 65537 gives 01 00 01, 3 gives 00 00 03. A fourth is used
  // from 0x1000000 up.
  n.public_exponent = (e >> 24) == 0 ? std::vector<uint8_t>{uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)}
                                     : std::vector<uint8_t>{uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
  std::vector<uint8_t> der = BuildRsaPrivateDer(n);
  n.Wipe();

  const std::string name = NewKeyName(ctx);
  HKEYCTX key = nullptr;
  int rc = ctx.hsm->ImportKey(name.c_str(), nullptr, PRIVATEKEY_BLOB, library_id, 1, der.data(),
                              static_cast<uint32_t>(der.size()), &key);
  // The wipe comes before the result is looked at, so it covers success and failure.
  explicit_bzero(der.data(), der.size());
  if (rc != 0) {
    report_result("[imp_private_blob] Return: FALSE. ", nte_from_library(rc));
    return FALSE;
  }
  // The handle is given out after the container has taken the key; until then *phKey keeps the 0
  // set by ImportKey.
  if (!StoreContainerKey(ctx, kWho, name, key_spec, &key)) return fail_with(kWho, NTE_FAIL);
  *phKey = KeyHandle(key);
  report_result("[imp_private_blob] Return: TRUE. ", 0);
  return TRUE;
}

BOOL ImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
               HCRYPTKEY *phKey) {
  static const char *const kWho = "CPImportKey";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "pbData", pbData, ERROR_INVALID_PARAMETER) ||
      !check_argument(kWho, "phKey", phKey, ERROR_INVALID_PARAMETER)) {
    return FALSE;
  }
  *phKey = 0;
  if (cbDataLen == 0) return fail_with(kWho, NTE_BAD_LEN);
  // Removing the four listed bits must leave 0 or CRYPT_EXPORTABLE: 0x41 passes, 0x04 does not.
  // The upper bound also refuses all five bits together, 0x153.
  if (dwFlags >= 0x153 || (dwFlags & ~DWORD{0x2 | 0x10 | 0x40 | 0x100}) > 1) return fail_with(kWho, NTE_BAD_FLAGS);
  log_write(kLogDebug, "[%s] cbData:%u Unwrapping key:0x%016" PRIXPTR, kWho, cbDataLen,
            static_cast<uintptr_t>(hPubKey));
  if (cbDataLen < kHeader) return fail_with(kWho, NTE_BAD_LEN);
  // A private copy: the caller's bytes are never changed. It may hold a key in the clear: wiped on every way out.
  std::vector<uint8_t> blob(pbData, pbData + cbDataLen);
  // Declared after blob, so its destructor runs first, while the vector still owns the bytes. This
  // is what makes the early returns below possible.
  struct Wipe {
    std::vector<uint8_t> &bytes;
    ~Wipe() { explicit_bzero(bytes.data(), bytes.size()); }
  } wipe{blob};
  BLOBHEADER header;
  std::memcpy(&header, blob.data(), sizeof header);
  if (header.bVersion != CUR_BLOB_VERSION) {
    report_result("[CPImportKey] Return: FALSE. ", NTE_BAD_VER);
    return FALSE;
  }
  if (blob.size() < HeadersOf(header.bType)) return fail_with(kWho, NTE_BAD_LEN);
  const uint32_t library_id = imp_blob_2_dtype(blob, header);
  if (library_id == 0) return FALSE;
  log_write(kLogDebug, "[%s] Blob type: %u", kWho, header.bType);
  CHsm &hsm = *ctx->hsm;
  const CConfigBag &settings = config_bag_instance();
  // SPB mode affects the symmetric types alone: it forces the container's exchange key, makes the
  // key exportable and presets the IV and padding of an unwrapped key.
  const bool spb = settings.spb_mode == 1;
  BOOL result = FALSE;

  switch (header.bType) {
    case SIMPLEBLOB:
    case PLAINTEXTKEYBLOB: {
      if (blob.size() <= kSymHeader) return fail_with(kWho, NTE_BAD_LEN);
      HKEYCTX unwrapping = AsKey(hPubKey);
      HKEYCTX exchange = nullptr;
      uint32_t type = PLAINTEXTKEY_BLOB;
      uint8_t *bytes = blob.data() + kSymHeader;
      const uint32_t len = static_cast<uint32_t>(blob.size() - kSymHeader);
      if (header.bType == SIMPLEBLOB) {
        type = SIMPLE_BLOB_PKCS1;
        // Without a key given (or always in SPB mode) the container's exchange key unwraps: a wrapped key is
        // never taken for a plain one.
        if (spb || unwrapping == nullptr) {
          // This handle is opened here and has to be closed on each later exit; one passed in by
          // the caller is left open.
          if (!OpenContainerKey(*ctx, AT_KEYEXCHANGE, &exchange)) {
            return spb ? fail_with(kWho, NTE_FAIL) : fail_with(kWho, NTE_NO_KEY);
          }
          unwrapping = exchange;
        }
        // An RSA-wrapped key is exactly as long as the modulus. A failed length query gives 0,
        // which cannot match because len is at least 1 here.
        if (len != KeyLength(hsm, unwrapping)) {
          if (exchange != nullptr) hsm.DestroyKey(&exchange, 0);
          return fail_with(kWho, NTE_BAD_LEN);
        }
        ReverseBytes(bytes, len);
      } else {
        DWORD size = 0;
        std::memcpy(&size, blob.data() + kHeader, sizeof size);
        if (size != len) return fail_with(kWho, NTE_BAD_LEN);
        // A plain key takes no unwrapping key; past this check unwrapping is null for the import
        // below.
        if (hPubKey != 0) return fail_with(kWho, ERROR_INVALID_PARAMETER);
      }
      // SPB mode needs the key exportable because the step after the import reads it back in the
      // clear.
      const bool exportable = (dwFlags & CRYPT_EXPORTABLE) != 0 || spb;
      HKEYCTX key = nullptr;
      int rc = hsm.ImportKey(nullptr, unwrapping, type, library_id, exportable ? 1 : 0, bytes, len, &key);
      log_write(kLogDebug, "[%s] hKey: %016" PRIXPTR, kWho, reinterpret_cast<uintptr_t>(key));
      if (rc == 0 && spb && header.bType == SIMPLEBLOB) {
        uint8_t clear[32];
        uint32_t clear_len = sizeof clear;
        const uint32_t none = 0;
        // The first 8 bytes of the clear key become its IV, and padding is set to 0, none. The
        // chain stops at the first failure with rc set; a key under 8 bytes leaves rc at 0, so it
        // gets an error code by hand. The 32-byte buffer holds up to an AES-256 key.
        if ((rc = hsm.ExportKey(key, nullptr, PLAINTEXTKEY_BLOB, 0, clear, &clear_len)) != 0 || clear_len < 8) {
          log_write(kLogError, "[%s] Error exporting simmetric key (%d).", kWho, rc);
          if (rc == 0) rc = kInvalidParam;
        } else if ((rc = hsm.SetKeyParam(key, DKP_IV, clear, 8, 0)) != 0) {
          log_write(kLogError, "[%s] Error Setting Key DKP_IV param (%d).", kWho, rc);
        } else if ((rc = hsm.SetKeyParam(key, DKP_PADDING, &none, sizeof none, 0)) != 0) {
          log_write(kLogError, "[%s] Error Setting Key DKP_PADDING (%d)", kWho, rc);
        }
        explicit_bzero(clear, sizeof clear);
        // A key whose IV or padding could not be set is destroyed, not returned half configured.
        if (rc != 0) hsm.DestroyKey(&key, 0);
      }
      if (exchange != nullptr) hsm.DestroyKey(&exchange, 0);
      if (rc == 0) *phKey = KeyHandle(key);
      result = report_library_result(kWho, rc);
      break;
    }
    case PUBLICKEYBLOB: {
      if (hPubKey != 0) return fail_with(kWho, ERROR_INVALID_PARAMETER);
      RSAPUBKEY rsa;
      std::memcpy(&rsa, blob.data() + kHeader, sizeof rsa);
      // The magic tells public from private independently of bType, so the two must agree.
      if (rsa.magic != RSA1_MAGIC) return fail_with(kWho, NTE_BAD_DATA);
      // The modulus is bitlen/8 bytes: the blob holds exactly that.
      if (rsa.bitlen % 8 != 0 || blob.size() != kRsaHeader + rsa.bitlen / 8) return fail_with(kWho, NTE_BAD_LEN);
      std::vector<uint8_t> modulus = BigEndian(blob.data() + kRsaHeader, rsa.bitlen / 8);
      const uint32_t e = rsa.pubexp;
      // The bytes go into the DER verbatim: 65537 as three, any other value as five, so 3 becomes
      // 00 00 00 00 03. The leading 00 keeps a value with the top bit set positive.
      std::vector<uint8_t> exponent =
          e == 65537 ? std::vector<uint8_t>{0x01, 0x00, 0x01}
                     : std::vector<uint8_t>{0x00, uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
      std::vector<uint8_t> der = BuildRsaPublicDer(modulus, exponent);
      HKEYCTX key = nullptr;
      int rc = hsm.ImportKey(nullptr, nullptr, PUBLICKEY_BLOB, library_id, 0, der.data(),
                             static_cast<uint32_t>(der.size()), &key);
      log_write(kLogDebug, "[%s] hKey: %016" PRIXPTR, kWho, reinterpret_cast<uintptr_t>(key));
      if (rc == 0) *phKey = KeyHandle(key);
      result = report_library_result(kWho, rc);
      break;
    }
    case PRIVATEKEYBLOB:
      result = ImportPrivateBlob(*ctx, blob, header, library_id, hPubKey, phKey);
      break;
    // Reached by a blob of unknown type whose algorithm was nevertheless recognised.
    default:
      report_result("[CPImportKey] Return: FALSE. ", NTE_BAD_TYPE);
      result = FALSE;
  }
  return result;
}

}  // namespace
}  // namespace qelvocsp

using qelvocsp::Guarded;
using qelvocsp::HandleKind;

// The wrapping key is listed for Guarded even when it is 0, the value a public key blob requires.
extern "C" BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                            BYTE *pbData, DWORD *pcbDataLen) {
  return Guarded("CPExportKey", hProv, {{HandleKind::kKey, hKey}, {HandleKind::kKey, hPubKey}}, [&] {
    return qelvocsp::ExportKey(hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen);
  });
}

// Only the unwrapping key is listed, since phKey is an output and holds no handle yet.
extern "C" BOOL CPImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                            HCRYPTKEY *phKey) {
  return Guarded("CPImportKey", hProv, {{HandleKind::kKey, hPubKey}},
                 [&] { return qelvocsp::ImportKey(hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey); });
}
