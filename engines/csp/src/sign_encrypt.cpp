// CPSignHash, CPVerifySignature, CPEncrypt and CPDecrypt. CryptoAPI's RSA numbers are little-endian, the
// library's big-endian: signatures and RSA cipher text are reversed at this boundary; a caller's input is
// reversed only in a private copy. A hash's value is made in this process: a signature is the one request
// that carries it, and a verification checks it without sending it.
#include "alg_tables.h"
#include "capi/crypt_api.h"
#include "entry.h"
#include "provider_state.h"
#include "qelvocsp/csp_log.h"

#include <cinttypes>
#include <cstring>
#include <vector>

namespace qelvocsp {
namespace {

// This is a range test, not a mask test. With the usual wincrypt.h values 1, 2 and 4 the bound is
// 7 - 1 = 6, so 0 to 6 pass, and 7 and anything above is refused.
bool SignFlagsValid(DWORD flags) { return flags <= (CRYPT_NOHASHOID | CRYPT_TYPE2_FORMAT | CRYPT_X931_FORMAT) - 1; }

// A key whose algorithm cannot be read counts as symmetric. Its data then skips the RSA steps and
// is never reversed.
KeyClass ClassOf(CHsm &hsm, HKEYCTX key) {
  uint32_t id = 0, len = sizeof id;
  if (hsm.GetKeyParam(key, DKP_ALGID, &id, &len) != 0) return KeyClass::kSymmetric;
  return key_class(id);
}

// Asks for the signature's size when pbSignature is null and signs otherwise. Once the container's
// key is open, *pcbSigLen is overwritten on success and failure alike.
BOOL SignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags, BYTE *pbSignature,
              DWORD *pcbSigLen) {
  static const char *const kWho = "CPSignHash";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  // The null checks must precede the log line below, which dereferences pcbSigLen. Their order
  // also decides which error a call with several faults reports.
  if (!check_argument(kWho, "pcbSigLen", pcbSigLen, ERROR_INVALID_PARAMETER) ||
      !check_argument(kWho, "hHash", AsHash(hHash), NTE_BAD_HASH)) {
    return FALSE;
  }
  if (!SignFlagsValid(dwFlags)) return fail_with(kWho, NTE_BAD_FLAGS);
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return fail_with(kWho, NTE_BAD_ALGID);
  log_write(kLogDebug, "[%s] KeySpec:%u pbSignature:0x%016" PRIXPTR " SigLen:%u", kWho, dwKeySpec,
            reinterpret_cast<uintptr_t>(pbSignature), *pcbSigLen);
  CHsm &hsm = *ctx->hsm;
  ProviderHash &hash = *AsHash(hHash);
  uint32_t len = *pcbSigLen;
  int rc;
  {
    // The guard spans opening, using and destroying the key. Reversal and reporting work on the
    // caller's buffer and locals, so they run after it is released.
    auto serial = SerialiseWhenThreadSafe();
    HKEYCTX key = nullptr;
    // Nothing is reported here on failure; the last error stays as OpenContainerKey left it.
    if (!OpenContainerKey(*ctx, dwKeySpec, &key)) return FALSE;
    // Only CRYPT_NOHASHOID reaches the library; the other flags that pass the range test have no
    // effect on the call.
    const uint32_t flags = dwFlags & CRYPT_NOHASHOID;
    if (pbSignature == nullptr) {
      // The size alone: the hash goes on, as its value is not read.
      rc = hsm.SignHashedData(key, hash.hash_id(), nullptr, 0, flags, nullptr, &len);
      // A size query that succeeds is turned into kMoreData, so that it shares the branch below
      // with a buffer that is too small.
      if (rc == 0) rc = kMoreData;
    } else {
      uint8_t value[qelvo::LocalDigest::kMaxSize];
      uint32_t value_len = sizeof value;
      // If the hash value cannot be had, nothing is signed and that code becomes the result of the
      // call.
      rc = hash.ValueRepaired(value, &value_len);
      if (rc == 0) rc = hsm.SignHashedData(key, hash.hash_id(), value, value_len, flags, pbSignature, &len);
    }
    // This call opened the key, so it destroys it whether or not signing worked. The result is not
    // stored, which keeps rc as the signing code.
    hsm.DestroyKey(&key, 0);
  }
  *pcbSigLen = len;
  // Both cases set ERROR_MORE_DATA and hand back the length. Only the return value differs: TRUE
  // for a null buffer (a size query), FALSE for a real buffer that was too small.
  if (rc == kMoreData) {
    report_result("[CPSignHash] Return: TRUE || FALSE. ", ERROR_MORE_DATA);
    return pbSignature == nullptr;
  }
  // Only the len bytes the library reported are reversed, not the whole buffer the caller offered.
  if (rc == 0 && pbSignature != nullptr) ReverseBytes(pbSignature, len);
  return report_library_result(kWho, rc);
}

// Recomputes nothing from the message: it takes the value of hHash and lets the library compare it
// with the signature under hPubKey. That key belongs to the caller and is not destroyed here.
BOOL VerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                     DWORD dwFlags) {
  static const char *const kWho = "CPVerifySignature";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hHash", AsHash(hHash), NTE_BAD_HASH) ||
      !check_argument(kWho, "pbSignature", pbSignature, ERROR_INVALID_PARAMETER) ||
      !check_argument(kWho, "hPubKey", AsKey(hPubKey), NTE_BAD_KEY)) {
    return FALSE;
  }
  if (!SignFlagsValid(dwFlags)) return fail_with(kWho, NTE_BAD_FLAGS);
  if (cbSigLen == 0) return fail_with(kWho, ERROR_INVALID_PARAMETER);
  // The caller's bytes stay as they are (they may be read-only, or read by another thread).
  std::vector<uint8_t> signature(pbSignature, pbSignature + cbSigLen);
  // Bytes 01 02 03 from the caller reach the library as 03 02 01.
  ReverseBytes(signature.data(), signature.size());
  CHsm &hsm = *ctx->hsm;
  ProviderHash &hash = *AsHash(hHash);
  const uint32_t flags = dwFlags & CRYPT_NOHASHOID;
  int rc;
  {
    auto serial = SerialiseWhenThreadSafe();
    uint8_t value[qelvo::LocalDigest::kMaxSize];
    uint32_t value_len = sizeof value;
    rc = hash.ValueRepaired(value, &value_len);
    if (rc == 0) {
      rc = hsm.VerifySignature(hash.hash_id(), value, value_len, signature.data(), cbSigLen, AsKey(hPubKey), flags);
    }
  }
  if (rc == kBadData) rc = kInvalidSignature;  // a malformed signature is a wrong one
  return report_library_result(kWho, rc);
}

// The common checks of CPEncrypt and CPDecrypt.
bool check_encryption_params(const char *who, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                             const DWORD *pcbDataLen, DWORD buffer_len) {
  // pcbDataLen is dereferenced by the log line and by the length test below, so the null check has
  // to come first.
  if (!check_argument(who, "hKey", AsKey(hKey), NTE_BAD_KEY) ||
      !check_argument(who, "pcbDataLen", pcbDataLen, ERROR_INVALID_PARAMETER)) {
    return false;
  }
  log_write(kLogDebug, "[%s] hHash:0x%016" PRIXPTR " F:%u *pcbData:%u buf_len:%u", who, static_cast<uintptr_t>(hHash),
            static_cast<unsigned>(fFinal), *pcbDataLen, buffer_len);
  // The library has no OAEP: a request for it is refused, never answered with PKCS #1 v1.5.
  if (dwFlags != 0) {
    fail_with(who, NTE_BAD_FLAGS);
    return false;
  }
  // A length of zero is refused even with fFinal set. Encrypt relies on this: there an empty copy
  // of the data can only mean that no hashing is due.
  if (*pcbDataLen == 0) {
    report_result("[check_encryption_params] Return: FALSE. ", NTE_BAD_LEN);
    return false;
  }
  return true;
}

// Works in place: pbData holds plain text on entry and cipher text on return, and a null pbData
// asks for the size.
BOOL Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE *pbData,
             DWORD *pcbDataLen, DWORD cbBufLen) {
  static const char *const kWho = "CPEncrypt";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_encryption_params(kWho, hKey, hHash, fFinal, dwFlags, pcbDataLen, cbBufLen)) return FALSE;
  CHsm &hsm = *ctx->hsm;
  HKEYCTX key = AsKey(hKey);
  HKEYCTX public_half = nullptr;
  const KeyClass kind = ClassOf(hsm, key);
  if (kind == KeyClass::kPrivateRsa) {
    // An RSA private key encrypts with its public half: exported and imported as a temporary public key.
    uint32_t id = 0, id_len = sizeof id, der_len = 0;
    // The result needs no check, as kPrivateRsa can only come from a successful read of this same
    // parameter in ClassOf.
    hsm.GetKeyParam(key, DKP_ALGID, &id, &id_len);
    // The first export passes no buffer and only learns the size. Both 0 and kMoreData count as an
    // answer; any other code skips the second export and the import and is reported.
    int rc = hsm.ExportKey(key, nullptr, PUBLICKEY_BLOB, 0, nullptr, &der_len);
    std::vector<uint8_t> der(der_len);
    if (rc == 0 || rc == kMoreData) rc = hsm.ExportKey(key, nullptr, PUBLICKEY_BLOB, 0, der.data(), &der_len);
    if (rc == 0) rc = hsm.ImportKey(nullptr, nullptr, PUBLICKEY_BLOB, rsa_public_id(id), 0, der.data(), der_len, &public_half);
    if (rc != 0) return report_library_result(kWho, rc);
    // Only the handle changes. The variable kind stays kPrivateRsa, so the cipher text is still
    // reversed below.
    key = public_half;
  }
  uint32_t len = *pcbDataLen;
  // A hash given with the data takes the plain text once it is encrypted.
  std::vector<uint8_t> plain;
  // The copy is needed because the library overwrites pbData with cipher text before the hash gets
  // the data.
  if (hHash != 0 && pbData != nullptr) plain.assign(pbData, pbData + *pcbDataLen);
  int rc = hsm.encrypt(true, key, fFinal != 0, 0, pbData, &len, cbBufLen);
  // Hashing waits for success, so a failed encryption adds nothing to the caller's hash.
  if (rc == 0 && !plain.empty()) rc = AsHash(hHash)->HashData(plain.data(), static_cast<uint32_t>(plain.size()));
  // The copy holds plain text. Unlike memset, explicit_bzero is not dropped by the optimiser just
  // before the memory is freed.
  if (!plain.empty()) explicit_bzero(plain.data(), plain.size());
  if (public_half != nullptr) hsm.DestroyKey(&public_half, 0);
  *pcbDataLen = len;
  // Only a null buffer turns kMoreData into TRUE. A buffer that is too small falls through to the
  // library result and fails, with *pcbDataLen already set.
  if (pbData == nullptr && rc == kMoreData) {
    report_result("[CPEncrypt] Return: TRUE. ", ERROR_MORE_DATA);
    return TRUE;
  }
  // RSA cipher text is one big number and changes byte order; symmetric cipher text is a byte
  // stream and must not.
  if (rc == 0 && pbData != nullptr && kind != KeyClass::kSymmetric) ReverseBytes(pbData, len);
  return report_library_result(kWho, rc);
}

BOOL Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE *pbData,
             DWORD *pcbDataLen) {
  static const char *const kWho = "CPDecrypt";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_encryption_params(kWho, hKey, hHash, fFinal, dwFlags, pcbDataLen, 0)) return FALSE;
  // Unlike Encrypt there is no size query: the data is decrypted in place, so a buffer is
  // required.
  if (!check_argument(kWho, "pbData", pbData, ERROR_INVALID_PARAMETER)) return FALSE;
  CHsm &hsm = *ctx->hsm;
  const KeyClass kind = ClassOf(hsm, AsKey(hKey));
  if (kind == KeyClass::kPublicRsa) {
    report_result("[CPDecrypt] Return: FALSE. ", NTE_BAD_KEY);
    return FALSE;
  }
  // The library may change len, while the original count is still needed to undo the reversal.
  const DWORD given = *pcbDataLen;
  if (kind == KeyClass::kPrivateRsa) ReverseBytes(pbData, given);
  uint32_t len = given;
  int rc = hsm.encrypt(false, AsKey(hKey), fFinal != 0, 0, pbData, &len, given);
  // Reversing the same number of bytes twice restores the order, provided the library left the
  // buffer alone when it failed.
  if (rc != 0 && kind == KeyClass::kPrivateRsa) ReverseBytes(pbData, given);  // the caller's bytes as they were
  // The buffer already holds the plain text here, so no copy is needed as in Encrypt. It is not
  // reversed, since only the RSA cipher text is a number.
  if (rc == 0 && hHash != 0) rc = AsHash(hHash)->HashData(pbData, len);
  // Unlike in Encrypt, a failure leaves the caller's length untouched.
  if (rc == 0) *pcbDataLen = len;
  // This code is reported as NTE_BAD_DATA directly instead of going through the general mapping.
  if (rc == kInvalidOperation) {
    report_result("[CPDecrypt] Return: FALSE. ", NTE_BAD_DATA);
    return FALSE;
  }
  return report_library_result(kWho, rc);
}

}  // namespace
}  // namespace qelvocsp

using qelvocsp::Guarded;
using qelvocsp::HandleKind;

// The unnamed LPCWSTR parameter is ignored, here and in CPVerifySignature.
extern "C" BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags,
                           BYTE *pbSignature, DWORD *pcbSigLen) {
  return Guarded("CPSignHash", hProv, {{HandleKind::kHash, hHash}},
                 [&] { return qelvocsp::SignHash(hProv, hHash, dwKeySpec, dwFlags, pbSignature, pcbSigLen); });
}

extern "C" BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbSignature, DWORD cbSigLen,
                                  HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags) {
  return Guarded("CPVerifySignature", hProv, {{HandleKind::kHash, hHash}, {HandleKind::kKey, hPubKey}},
                 [&] { return qelvocsp::VerifySignature(hProv, hHash, pbSignature, cbSigLen, hPubKey, dwFlags); });
}

// hHash may be 0, which Encrypt and Decrypt take as no hash wanted.
extern "C" BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                          BYTE *pbData, DWORD *pcbDataLen, DWORD cbBufLen) {
  return Guarded("CPEncrypt", hProv, {{HandleKind::kKey, hKey}, {HandleKind::kHash, hHash}}, [&] {
    return qelvocsp::Encrypt(hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen);
  });
}

// The interface has no buffer size for decryption, so Decrypt passes the data length as the room
// available.
extern "C" BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                          BYTE *pbData, DWORD *pcbDataLen) {
  return Guarded("CPDecrypt", hProv, {{HandleKind::kKey, hKey}, {HandleKind::kHash, hHash}},
                 [&] { return qelvocsp::Decrypt(hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen); });
}
