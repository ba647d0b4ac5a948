// CPGenKey, CPGetUserKey, CPDestroyKey, CPDuplicateKey and CPDeriveKey. An HCRYPTKEY names a client-library key
// handle (handles.h). Container keys are RSA key pairs kept in the HSM under names the settings file records;
// session keys are temporary HSM keys.
#include "alg_tables.h"
#include "capi/crypt_api.h"
#include "entry.h"
#include "provider_state.h"
#include "qelvo_common/alg.h"
#include "qelvocsp/config_bag.h"
#include "qelvocsp/csp_log.h"

#include <cinttypes>
#include <cstring>

namespace qelvocsp {
namespace {

// Each exported entry point passes its handles to Guarded and runs one function of the anonymous
// namespace. That function gets the context, checks its pointers, clears the output handle, then
// checks flags and algorithm before it calls the HSM session in ctx->hsm. A library key that comes
// back is turned into an HCRYPTKEY by KeyHandle, and CPDestroyKey takes that step back. RSA key
// pairs are also recorded in the settings under the container, which is where CPGetUserKey finds
// them; session keys are reachable by their handle alone.
constexpr DWORD kExportableFlags = CRYPT_EXPORTABLE | CRYPT_ARCHIVABLE;

// A caller may name a key pair by key spec or by algorithm id. Both forms lead to a named
// container key; any other id leads to an unnamed session key.
bool IsRsaRequest(ALG_ID alg) {
  return alg == AT_KEYEXCHANGE || alg == AT_SIGNATURE || alg == CALG_RSA_KEYX || alg == CALG_RSA_SIGN;
}

// SPB mode: a 3DES session key gets its own first 8 bytes as IV and no padding.
int PrepareSpbKey(CHsm &hsm, HKEYCTX key, const char *who) {
  // Holds the key value in clear, so both ways on from the export wipe it. A 24-byte 3DES key fits
  // in the 32 bytes.
  uint8_t clear[32];
  uint32_t len = sizeof clear;
  int rc = hsm.ExportKey(key, nullptr, PLAINTEXTKEY_BLOB, 0, clear, &len);
  // An export that succeeds with fewer than 8 bytes cannot fill the IV. Its rc is 0, so
  // kInvalidParam is returned instead to let the caller see a failure.
  if (rc != 0 || len < 8) {
    log_write(kLogError, "[%s] Error exporting simmetric Key from HSM. Error: %d", who, rc);
    explicit_bzero(clear, sizeof clear);
    return rc != 0 ? rc : kInvalidParam;
  }
  // The IV is one DES block, 8 bytes. The buffer is wiped before rc is tested, so success and
  // failure are both covered.
  rc = hsm.SetKeyParam(key, DKP_IV, clear, 8, 0);
  explicit_bzero(clear, sizeof clear);
  if (rc != 0) {
    log_write(kLogError, "[%s] Error Setting Key DKP_IV param. Error: %d", who, rc);
    return rc;
  }
  const uint32_t none = 0;
  rc = hsm.SetKeyParam(key, DKP_PADDING, &none, sizeof none, 0);
  if (rc != 0) log_write(kLogError, "[%s] Error Setting Key DKP_PADDING param. Error: %d", who, rc);
  return rc;
}

// Builds either a named RSA pair or a session key. All argument checks come before the first HSM
// call, and *phKey stays 0 unless the whole path succeeds.
BOOL GenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey) {
  static const char *const kWho = "CPGenKey";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "phKey", phKey, ERROR_INVALID_PARAMETER)) return FALSE;
  *phKey = 0;
  const bool exportable = (dwFlags & kExportableFlags) != 0;
  log_write(kLogDebug, "[%s] Algid: %u, CRYPT_EXPORTABLE: %d", kWho, Algid, exportable ? 1 : 0);
  // The upper 16 bits of dwFlags carry the key size in bits: 0x08000001 asks for 2048 bits and
  // CRYPT_EXPORTABLE. An upper half of zero means 1024, also when a session key is asked for.
  const uint32_t size = (dwFlags >> 16) != 0 ? (dwFlags >> 16) : 1024;
  log_write(kLogDebug, "[%s] key size: %d", "flags_2_keysize", static_cast<int>(size));

  const bool rsa = IsRsaRequest(Algid);
  // Meaningful for RSA requests alone. For a session key it comes out as AT_SIGNATURE and is not
  // read.
  const DWORD key_spec = Algid == AT_KEYEXCHANGE || Algid == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE;
  // Only the sizes the library has a key for: another size is refused, never made as a different one.
  if (rsa && (size % 512 != 0 || size < 512 || size > 4096 || rsa_bits_to_library(size) == 0)) {
    report_result("[CPGenKey] Return: FALSE. ", NTE_BAD_LEN);
    return FALSE;
  }
  // The mask takes the key size out, so that it is not judged as flags. CRYPT_EXPORTABLE with
  // CRYPT_ARCHIVABLE, 0x4001, passes; 0xC000 is above the limit and is refused. An RSA request
  // with both a bad size and bad flags has already been answered with NTE_BAD_LEN.
  if ((dwFlags & 0xFFFF) > 0xBFDC || (dwFlags & 0x20) != 0) return fail_with(kWho, NTE_BAD_FLAGS);
  // A user-protected key calls for a dialog, which a silent context must not show. A verify-only
  // context gets the same answer.
  if ((dwFlags & CRYPT_USER_PROTECTED) != 0 && (ctx->silent || ctx->verify_only)) {
    report_result("[CPGenKey] Return: FALSE.", NTE_SILENT_CONTEXT);
    return FALSE;
  }
  // Zero means the library has no key type for this algorithm and size.
  const uint32_t library_id = alg_to_library(Algid, size);
  if (library_id == 0) {
    report_result("[CPGenKey] Return: FALSE. ", NTE_BAD_ALGID);
    return FALSE;
  }

  HKEYCTX key = nullptr;
  if (rsa) {
    // The name decides, not the result of find_container: it stays empty when the container has no
    // key of this spec. An existing key is never replaced; the caller gets NTE_EXISTS.
    std::string present;
    config_bag_instance().find_container(ctx->container, key_spec, nullptr, &present);
    if (!present.empty()) {
      log_write(kLogDebug, "[%s] key %s --> %s already present.", kWho, ctx->container, present.c_str());
      report_result("[CPGenKey] Return: FALSE. ", NTE_EXISTS);
      return FALSE;
    }
    const std::string name = NewKeyName(*ctx);
    // The key is made in the HSM first and recorded afterwards, so the settings do not name a key
    // whose generation failed.
    int rc = ctx->hsm->gen_key("CHsm::GenerateRSAKey", name.c_str(), library_id, exportable, &key);
    if (rc != 0) return report_library_result(kWho, rc);
    log_write(kLogDebug, "[%s] Created %s key", kWho, name.c_str());
    // On failure StoreContainerKey has already tried to remove the key from the HSM and has set
    // the pointer to null, so no cleanup is left to do here.
    if (!StoreContainerKey(*ctx, kWho, name, key_spec, &key)) {
      report_result("[CPGenKey] Return: FALSE. ", NTE_FAIL);
      return FALSE;
    }
  } else {
    const bool spb = config_bag_instance().spb_mode == 1;
    log_write(kLogDebug, "[%s] key size: %u", kWho, key_bits(library_id, false));
    // A null name makes a temporary key. SPB mode asks for an exportable key even when the caller
    // did not, because PrepareSpbKey must read the key value to set the IV.
    int rc = ctx->hsm->gen_key("CHsm::GenerateSymKey", nullptr, library_id, exportable || spb, &key);
    if (rc != 0) return report_library_result(kWho, rc);
    // A key whose IV or padding could not be set is destroyed, not handed out half prepared.
    if (spb && Algid == CALG_3DES &&
        PrepareSpbKey(*ctx->hsm, key, kWho) != 0) {
      ctx->hsm->DestroyKey(&key, 0);
      report_result("[CPGenKey] Return: FALSE. ", NTE_FAIL);
      return FALSE;
    }
  }
  log_write(kLogDebug, "[%s] returned hKey = 0x%08" PRIXPTR, kWho, reinterpret_cast<uintptr_t>(key));
  *phKey = KeyHandle(key);
  report_result("[CPGenKey] Return: TRUE. ", 0);
  return TRUE;
}

BOOL GetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey) {
  static const char *const kWho = "CPGetUserKey";
  ProviderContext *ctx = EnterContext(kWho, hProv, 0);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "phUserKey", phUserKey, ERROR_INVALID_PARAMETER)) return FALSE;
  *phUserKey = 0;
  HKEYCTX key = nullptr;
  // OpenContainerKey has already logged the failure and set the last error. Reporting again here
  // would replace its more exact code.
  if (!OpenContainerKey(*ctx, dwKeySpec, &key)) return FALSE;
  *phUserKey = KeyHandle(key);
  return TRUE;
}

// Takes the handle through three states: retired while the library destroys the key, then
// forgotten on success or revived on failure. Keep this order, since a handle forgotten too early
// could not be given back.
BOOL DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  static const char *const kWho = "CPDestroyKey";
  ProviderContext *ctx = EnterContext(kWho, hProv, 0);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hKey", AsKey(hKey), NTE_BAD_KEY)) return FALSE;
  // Calls that use the key on other threads end first; none starts from now on.
  HKEYCTX key = static_cast<HKEYCTX>(RetireHandle(HandleKind::kKey, hKey));
  if (key == nullptr) return fail_with(kWho, NTE_BAD_KEY);  // another thread's destroy took it
  int rc = ctx->hsm->DestroyKey(&key, 0);  // the handle only: the HSM object stays
  // A key the library reports as absent counts as destroyed. Reviving its handle would leave the
  // caller with one that has no key behind it.
  if (rc != 0 && rc != kObjectAbsent) {
    ReviveHandle(HandleKind::kKey, hKey);  // the library keeps the key: so does its handle
    log_write(kLogError, "[%s] Unable to remove key %016" PRIXPTR, kWho, static_cast<uintptr_t>(hKey));
    report_result("[CPDestroyKey] Return: FALSE. ", NTE_FAIL);
    return FALSE;
  }
  ForgetHandle(HandleKind::kKey, hKey);
  report_result("[CPDestroyKey] Return: TRUE. ", 0);
  return TRUE;
}

BOOL DuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTKEY *phKey) {
  static const char *const kWho = "CPDuplicateKey";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hKey", AsKey(hKey), NTE_BAD_KEY) ||
      !check_argument(kWho, "phKey", phKey, ERROR_INVALID_PARAMETER)) {
    return FALSE;
  }
  *phKey = 0;
  // Refuses the bits 0x4000, 0x20, 0x2 and 0x1, so a copy cannot be asked for with
  // CRYPT_EXPORTABLE. Other bits pass and have no effect here.
  if ((dwFlags & 0x4023) != 0) return fail_with(kWho, NTE_BAD_FLAGS);
  HKEYCTX copy = nullptr;
  // Success is judged by the pointer alone, which is why copy has to start as null.
  ctx->hsm->DuplicateKey(AsKey(hKey), &copy);
  log_write(kLogDebug, "[%s] new key ctx:0x%016" PRIXPTR, kWho, reinterpret_cast<uintptr_t>(copy));
  if (copy == nullptr) {
    report_result("[CPDuplicateKey] Return: FALSE. ", NTE_FAIL);
    return FALSE;
  }
  *phKey = KeyHandle(copy);
  report_result("[CPDuplicateKey] Return: TRUE. ", 0);
  return TRUE;
}

// Reads the value of the base hash and lets the HSM derive a session key from it. Reading ends the
// hash: CPHashData on the same handle is refused afterwards.
BOOL DeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey) {
  static const char *const kWho = "CPDeriveKey";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "phKey", phKey, ERROR_INVALID_PARAMETER) ||
      !check_argument(kWho, "hBaseData", AsHash(hBaseData), NTE_BAD_HASH)) {
    return FALSE;
  }
  *phKey = 0;
  log_write(kLogDebug, "[%s] Algid:%u", kWho, Algid);
  // The size sits in the upper 16 bits, as in CPGenKey, but the default is 1 instead of 1024.
  // 0x00800001 gives 128 and CRYPT_EXPORTABLE.
  const uint32_t size = (dwFlags >> 16) != 0 ? (dwFlags >> 16) : 1;
  log_write(kLogDebug, "[%s] key size: %d", kWho, static_cast<int>(size));
  const DWORD low = dwFlags & 0xFFFF;
  // Only the bits 0x4, 0x8, 0x10, 0x400 and CRYPT_EXPORTABLE can pass. 0x5 leaves nothing after
  // both masks and is accepted; 0x2 remains and is refused.
  if (low > 0x41C || ((low & ~DWORD{0x4 | 0x8 | 0x10 | 0x400}) & ~CRYPT_EXPORTABLE) != 0) {
    return fail_with(kWho, NTE_BAD_FLAGS);
  }
  const uint32_t library_id = alg_to_library(Algid, size);
  if (library_id == 0) {
    report_result("[CPDeriveKey] Return: FALSE. ", NTE_BAD_ALGID);
    return FALSE;
  }
  const bool exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  HKEYCTX key = nullptr;
  ProviderHash &hash = *AsHash(hBaseData);
  uint8_t value[qelvo::LocalDigest::kMaxSize];
  uint32_t value_len = sizeof value;
  // A hash that was given no data gets one empty update, so deriving from it works instead of
  // failing with a state error.
  int rc = hash.ValueRepaired(value, &value_len);
  // Skipped when the value could not be read; key then stays null and *phKey stays 0. The value is
  // wiped on either path.
  if (rc == 0) rc = ctx->hsm->DeriveKey(hash.hash_id(), value, value_len, library_id, exportable, &key);
  explicit_bzero(value, sizeof value);
  log_write(kLogDebug, "[CPDeriveKey] new key ptr:0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(key));
  if (rc == 0) *phKey = KeyHandle(key);
  return report_library_result(kWho, rc);
}

}  // namespace
}  // namespace qelvocsp

using qelvocsp::Guarded;
using qelvocsp::HandleKind;

extern "C" BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey) {
  return Guarded("CPGenKey", hProv, {}, [&] { return qelvocsp::GenKey(hProv, Algid, dwFlags, phKey); });
}

extern "C" BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey) {
  return Guarded("CPGetUserKey", hProv, {}, [&] { return qelvocsp::GetUserKey(hProv, dwKeySpec, phUserKey); });
}

extern "C" BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  // The handle must be in this list: AsKey answers null for a handle the entry point does not
  // hold, and the call would end with NTE_BAD_KEY.
  return Guarded("CPDestroyKey", hProv, {{HandleKind::kKey, hKey}}, [&] { return qelvocsp::DestroyKey(hProv, hKey); });
}

// The unnamed DWORD pointer is the reserved parameter of CryptoAPI; its value is ignored.
extern "C" BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD *, DWORD dwFlags, HCRYPTKEY *phKey) {
  return Guarded("CPDuplicateKey", hProv, {{HandleKind::kKey, hKey}},
                 [&] { return qelvocsp::DuplicateKey(hProv, hKey, dwFlags, phKey); });
}

extern "C" BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey) {
  // Here the held handle is the base hash, so it is listed as kHash for AsHash to find.
  return Guarded("CPDeriveKey", hProv, {{HandleKind::kHash, hBaseData}},
                 [&] { return qelvocsp::DeriveKey(hProv, Algid, hBaseData, dwFlags, phKey); });
}
