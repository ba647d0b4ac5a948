// CPSetKeyParam and CPGetKeyParam.
#include "alg_tables.h"
#include "capi/crypt_api.h"
#include "entry.h"
#include "provider_state.h"
#include "qelvocsp/csp_log.h"

#include <cinttypes>
#include <cstring>

namespace qelvocsp {
namespace {

// Sets and reads the parameters of a key, translating between CryptoAPI's numbers and the client
// library's. Both bodies enter the context, check the key and flags, and switch on the parameter.
// IV, padding and mode go to the key through the context's hsm object; mode bits and effective key
// length go through functions that take no key, and salt is accepted without effect. Answers of
// one 32-bit value leave through WriteWord, which keeps CryptoAPI's length rules in one place.
constexpr DWORD kRefusedKeyFlags = 0x4023;

// rc stays 0 for the parameters that do not call the library, so they reach the common success
// report at the end. Values that cannot be translated return before the library is called and
// leave the key unchanged.
BOOL SetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  static const char *const kWho = "CPSetKeyParam";
  static const char *const kFalse = "[CPSetKeyParam] Return: FALSE. ";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hKey", AsKey(hKey), NTE_BAD_KEY) ||
      !check_argument(kWho, "pbData", pbData, ERROR_INVALID_PARAMETER)) {
    return FALSE;
  }
  // One refused bit is enough: flags of 0x21 leave 0x21 after the mask and fail, while 0x04 leaves
  // 0 and passes.
  if ((dwFlags & kRefusedKeyFlags) != 0) return fail_with(kWho, NTE_BAD_FLAGS);
  log_write(kLogDebug, "[%s] dwParam:%u", kWho, dwParam);
  HKEYCTX key = AsKey(hKey);
  DWORD value = 0;
  int rc = 0;
  switch (dwParam) {
    case KP_IV: {
      log_write(kLogDebug, "[%s] Param: DKP_IV", kWho);
      // CPSetKeyParam carries no data length, so the length comes from the key's type. The
      // caller's buffer must hold a whole IV for that type.
      rc = ctx->hsm->SetKeyParam(key, DKP_IV, pbData, iv_length(ctx->hsm->GetCSPKeyType(key)), 0);
      break;
    }
    case KP_SALT:
    case KP_SALT_EX:
      // Nothing is stored, yet the call reports success, so callers that set a salt as routine can
      // go on.
      log_write(kLogDebug, "[%s] Param: KP_SALT", kWho);
      break;
    case KP_PADDING: {
      log_write(kLogDebug, "[%s] Param: KP_PADDING", kWho);
      // Copied with memcpy because a BYTE pointer need not be aligned for a DWORD. The caller must
      // supply 4 readable bytes, as for every word-sized parameter here.
      std::memcpy(&value, pbData, sizeof value);
      uint32_t padding = 0;
      if (!padding_to_library(value, &padding)) {
        log_write(kLogDebug, "[%s] Invalid padding", kWho);
        report_result("[CPSetKeyParam] Return: FALSE.", NTE_BAD_TYPE);
        return FALSE;
      }
      rc = ctx->hsm->SetKeyParam(key, DKP_PADDING, &padding, sizeof padding, 0);
      break;
    }
    case KP_MODE: {
      log_write(kLogDebug, "[%s] Param: DKP_MODE", kWho);
      std::memcpy(&value, pbData, sizeof value);
      uint32_t mode = 0;
      if (!mode_to_library(value, &mode)) {
        log_write(kLogDebug, "[%s] Invalid operation mode (only implemented CBC and ECB)", kWho);
        report_result("[CPSetKeyParam] Return: FALSE.", NTE_BAD_TYPE);
        return FALSE;
      }
      rc = ctx->hsm->SetKeyParam(key, DKP_MODE, &mode, sizeof mode, 0);
      break;
    }
    case KP_MODE_BITS:
      std::memcpy(&value, pbData, sizeof value);
      log_write(kLogDebug, "[%s] Param: KP_MODE_BITS %u", kWho, value);
      // Neither the key nor the context is passed on, so the value is not recorded against hKey.
      // GetKeyParam reads it back through mode_bits.
      set_mode_bits(value);
      break;
    case KP_EFFECTIVE_KEYLEN:
      std::memcpy(&value, pbData, sizeof value);
      log_write(kLogDebug, "[%s] Param: KP_EFFECTIVE_KEYLEN %u", kWho, value);
      set_effective_key_length(value);
      break;
    default:
      report_result(kFalse, NTE_BAD_TYPE);
      return FALSE;
  }
  if (rc != 0) {
    // Every library error becomes NTE_FAIL here, whereas GetKeyParam hands its codes to
    // report_library_result.
    report_result(kFalse, NTE_FAIL);
    return FALSE;
  }
  report_result("[CPSetKeyParam] Return: TRUE. ", 0);
  return TRUE;
}

// A value the provider writes itself (4 bytes): only into a buffer that holds it; a null buffer asks for
// the length.
BOOL WriteWord(DWORD value, BYTE *pbData, DWORD *pcbDataLen) {
  // The capacity is read before the needed length overwrites it. The caller learns that length in
  // all three outcomes: with room for 2 bytes, *pcbDataLen becomes 4, the buffer is untouched and
  // the call fails with ERROR_MORE_DATA.
  const DWORD given = *pcbDataLen;
  *pcbDataLen = sizeof value;
  if (pbData == nullptr) {
    report_result("[CPGetKeyParam] Return: TRUE. ", 0);
    return TRUE;
  }
  if (given < sizeof value) {
    report_result("[CPGetKeyParam] Return: FALSE. ", ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(pbData, &value, sizeof value);
  report_result("[CPGetKeyParam] Return: TRUE. ", 0);
  return TRUE;
}

// The IV is the one answer the library writes straight into the caller's buffer. The other library
// values are first read into v, so a library error on a value that is to be returned ends the call
// before the buffer or its length is changed.
BOOL GetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen, DWORD dwFlags) {
  static const char *const kWho = "CPGetKeyParam";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hKey", AsKey(hKey), NTE_BAD_KEY) ||
      !check_argument(kWho, "pcbDataLen", pcbDataLen, ERROR_INVALID_PARAMETER)) {
    return FALSE;
  }
  log_write(kLogDebug, "[%s] dwParam:%u pbData:0x%016" PRIXPTR ", *pcbData: %u", kWho, dwParam,
            reinterpret_cast<uintptr_t>(pbData), *pcbDataLen);
  if ((dwFlags & kRefusedKeyFlags) != 0) return fail_with(kWho, NTE_BAD_FLAGS);
  HKEYCTX key = AsKey(hKey);
  CHsm &hsm = *ctx->hsm;

  // A library parameter read as a 32-bit value.
  auto library_word = [&](uint32_t param, uint32_t *out) {
    uint32_t len = sizeof *out;
    return hsm.GetKeyParam(key, param, out, &len);
  };
  uint32_t v = 0;
  switch (dwParam) {
    case KP_IV: {
      log_write(kLogDebug, "[%s] Param: KP_IV", kWho);
      uint32_t len = *pcbDataLen;
      int rc = hsm.GetKeyParam(key, DKP_IV, pbData, &len);
      *pcbDataLen = len;
      // With a null buffer the library may answer 0 or kMoreData; both mean that len now holds the
      // size, so both count as success. With a real buffer kMoreData remains an error, and
      // *pcbDataLen has already been updated.
      if (pbData == nullptr && rc == kMoreData) rc = 0;  // both of the library's size answers
      return report_library_result(kWho, rc);
    }
    case KP_SALT:
    case KP_SALT_EX:
      log_write(kLogDebug, "[%s] Param: KP_SALT", kWho);
      *pcbDataLen = 0;
      // Matches SetKeyParam, which keeps no salt: the answer is an empty value, and pbData is not
      // written.
      report_result("[CPGetKeyParam] Return: TRUE. ", 0);
      return TRUE;
    case KP_PADDING: {
      log_write(kLogDebug, "[%s] Param: KP_PADDING", kWho);
      int rc = library_word(DKP_PADDING, &v);
      if (rc != 0) return report_library_result(kWho, rc);
      DWORD padding = 0;
      // An unknown padding is only logged; the call still answers through WriteWord, with padding
      // having started at 0.
      if (!padding_from_library(v, &padding)) log_write(kLogDebug, "[%s] Unknown padding returned!", kWho);
      return WriteWord(padding, pbData, pcbDataLen);
    }
    case KP_MODE: {
      log_write(kLogDebug, "[%s] Param: KP_MODE", kWho);
      int rc = library_word(DKP_MODE, &v);
      if (rc != 0) return report_library_result(kWho, rc);
      // Starts as the library's own number, unlike padding, which starts at 0. A mode without a
      // CryptoAPI counterpart is logged and does not fail the call.
      DWORD mode = v;
      if (!mode_from_library(v, &mode)) {
        log_write(kLogDebug, "[%s] Invalid operation mode returned!(Different of CBC and ECB)", kWho);
      }
      return WriteWord(mode, pbData, pcbDataLen);
    }
    case KP_MODE_BITS:
      log_write(kLogDebug, "[%s] Param: KP_MODE_BITS", kWho);
      return WriteWord(mode_bits(), pbData, pcbDataLen);
    case KP_PERMISSIONS:
      log_write(kLogDebug, "[%s] Param: KP_PERMISSIONS", kWho);
      library_word(DKP_READ_LOCK, &v);  // read, as the provider always has, and not used
      // The same mask, the six low bits, is returned for every key. The library read above changes
      // nothing, even when it fails.
      return WriteWord(0x3F, pbData, pcbDataLen);
    case KP_ALGID: {
      log_write(kLogDebug, "[%s] Param: KP_ALGID", kWho);
      int rc = library_word(DKP_ALGID, &v);
      if (rc != 0) return report_library_result(kWho, rc);
      // The key specification passed is AT_KEYEXCHANGE whatever the key was made for. A result of
      // 0 means no match; it is logged and still returned to the caller as the value.
      ALG_ID alg = alg_from_library(v, AT_KEYEXCHANGE);
      if (alg == 0) log_write(kLogDebug, "[%s] Invalid algorithm returned!", kWho);
      return WriteWord(alg, pbData, pcbDataLen);
    }
    case KP_BLOCKLEN: {
      log_write(kLogDebug, "[%s] Param: KP_BLOCKLEN", kWho);
      // The block length is derived from the key's algorithm, not asked for directly, so this
      // reads DKP_ALGID.
      int rc = library_word(DKP_ALGID, &v);
      if (rc != 0) return report_library_result(kWho, rc);
      uint32_t bytes = 0;
      if (!block_length(v, &bytes)) {
        log_write(kLogDebug, "[%s] Unknown block len returned!", kWho);
      } else {
        log_write(kLogDebug, "[%s] Block len: %d", kWho, static_cast<int>(bytes * 8));
      }
      // CryptoAPI expects bits and block_length gives bytes: 8 becomes 64, 16 becomes 128.
      return WriteWord(bytes * 8, pbData, pcbDataLen);
    }
    case KP_KEYLEN: {
      log_write(kLogDebug, "[%s] Param: KP_KEYLEN", kWho);
      int rc = library_word(DKP_KEYLEN, &v);
      if (rc != 0) return report_library_result(kWho, rc);
      // The library's length is scaled from bytes to bits as well, so 24 is returned as 192.
      return WriteWord(v * 8, pbData, pcbDataLen);
    }
    case KP_EFFECTIVE_KEYLEN:
      log_write(kLogDebug, "[%s] Param: KP_EFFECTIVE_KEYLEN", kWho);
      return WriteWord(effective_key_length(), pbData, pcbDataLen);
    default:
      report_result("[CPGetKeyParam] Return: FALSE. ", NTE_BAD_TYPE);
      return FALSE;
  }
}

}  // namespace
}  // namespace qelvocsp

using qelvocsp::Guarded;
using qelvocsp::HandleKind;

// Holding the key keeps another thread's release from freeing it before the body ends; a key
// released before this call began is not held and is refused as NTE_BAD_KEY.
extern "C" BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  return Guarded("CPSetKeyParam", hProv, {{HandleKind::kKey, hKey}},
                 [&] { return qelvocsp::SetKeyParam(hProv, hKey, dwParam, pbData, dwFlags); });
}

extern "C" BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen,
                              DWORD dwFlags) {
  return Guarded("CPGetKeyParam", hProv, {{HandleKind::kKey, hKey}},
                 [&] { return qelvocsp::GetKeyParam(hProv, hKey, dwParam, pbData, pcbDataLen, dwFlags); });
}
