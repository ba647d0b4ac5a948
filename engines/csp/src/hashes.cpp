// CPCreateHash, CPHashData, CPHashSessionKey, CPDestroyHash, CPDuplicateHash, CPGetHashParam, CPSetHashParam and
// CPGenRandom. An HCRYPTHASH names a hash made in this process (handles.h, provider_hash.h): hashing sends nothing
// to the HSM.
#include "alg_tables.h"
#include "capi/crypt_api.h"
#include "entry.h"
#include "provider_state.h"
#include "qelvocsp/csp_log.h"

#include <cinttypes>
#include <cstring>

namespace qelvocsp {
namespace {

// Runs the hash functions of CryptoAPI and its random generator. Each extern "C" function at the
// end goes through Guarded, which holds the handles it was given and turns an exception into a
// failure, and calls the body of the same purpose here. A body enters the context, checks its
// arguments, does the work and reports the result. A hash lives from CreateHash or DuplicateHash,
// which give out a handle for it, until DestroyHash retires that handle and frees the object. Only
// session key bytes and random data are asked of the context's hsm.
const uint8_t kNothing[1] = {0};  // data for an empty hash update

// Reports NTE_BAD_FLAGS itself, so a caller only has to return FALSE. DWORD is unsigned, so the
// test lets through just 0 and 1. HashData reads the 1 as CRYPT_USERDATA and HashSessionKey as
// CRYPT_LITTLE_ENDIAN; the lines after the check in CreateHash and DuplicateHash do not look at
// it.
bool FlagsZeroOrOne(const char *function, DWORD flags) {
  if (flags <= 1) return true;
  fail_with(function, NTE_BAD_FLAGS);
  return false;
}

// The output handle is zeroed as soon as its pointer is checked, so every later refusal, bad flags
// included, leaves the caller with 0 and not a stale number.
BOOL CreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash) {
  static const char *const kWho = "CPCreateHash";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "phHash", phHash, ERROR_INVALID_PARAMETER)) return FALSE;
  *phHash = 0;
  if (!FlagsZeroOrOne(kWho, dwFlags)) return FALSE;
  // Keyed hashes are not offered.
  if (hKey != 0 || Algid == CALG_MAC || Algid == CALG_HMAC) {
    // A key handle is refused even with a plain algorithm, and CALG_HMAC is refused even without a
    // key: both give NTE_BAD_KEY, not NTE_BAD_ALGID.
    report_result("[CPCreateHash] Return: FALSE. ", NTE_BAD_KEY);
    return FALSE;
  }
  log_write(kLogDebug, "[%s] Algid:%u hKey:0x%016" PRIXPTR, kWho, Algid, static_cast<uintptr_t>(hKey));
  const uint32_t library_id = hash_to_library(Algid);
  if (library_id == 0) {
    report_result("[CPCreateHash] Return: FALSE. ", NTE_BAD_ALGID);
    return FALSE;
  }
  std::unique_ptr<ProviderHash> hash;
  {
    // The guard lives to the end of this block, so it covers Create alone; hash is declared
    // outside so that it outlasts the block.
    auto serial = SerialiseWhenThreadSafe();
    hash = ProviderHash::Create(library_id);
  }
  // A null result gives NTE_NO_MEMORY, while a std::bad_alloc thrown on the way is turned by
  // Guarded into ERROR_NOT_ENOUGH_MEMORY.
  if (hash == nullptr) return fail_with(kWho, NTE_NO_MEMORY);
  *phHash = HashHandle(hash.release());
  log_write(kLogDebug, "[%s] new hash ctx: 0x%016" PRIXPTR, kWho, static_cast<uintptr_t>(*phHash));
  return report_library_result(kWho, 0);
}

BOOL HashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbData, DWORD cbDataLen, DWORD dwFlags) {
  static const char *const kWho = "CPHashData";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hHash", AsHash(hHash), NTE_BAD_HASH) ||
      !check_argument(kWho, "pbData", pbData, ERROR_INVALID_PARAMETER) || !FlagsZeroOrOne(kWho, dwFlags)) {
    return FALSE;
  }
  // CRYPT_USERDATA asks the provider to get the data from the user, for which CryptoAPI wants a
  // length of 0. Flag 1 with 16 bytes is therefore NTE_BAD_LEN; flag 1 with 0 bytes goes on as an
  // empty update.
  if ((dwFlags & CRYPT_USERDATA) != 0 && cbDataLen != 0) {
    report_result("[CPHashData] Return: FALSE. ", NTE_BAD_LEN);
    return FALSE;
  }
  return report_library_result(kWho, AsHash(hHash)->HashData(pbData, cbDataLen));
}

BOOL HashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  static const char *const kWho = "CPHashSessionKey";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hHash", AsHash(hHash), NTE_BAD_HASH) ||
      !check_argument(kWho, "hKey", AsKey(hKey), NTE_BAD_KEY) || !FlagsZeroOrOne(kWho, dwFlags)) {
    return FALSE;
  }
  // The array bounds the key material this can hash: len goes in as the capacity, 24, and is then
  // taken as the number of bytes to hash.
  uint8_t bytes[24];
  uint32_t len = sizeof bytes;
  int rc = ctx->hsm->SessionKeyBytes(AsKey(hKey), (dwFlags & CRYPT_LITTLE_ENDIAN) != 0, bytes, &len);
  if (rc == 0) rc = AsHash(hHash)->HashData(bytes, len);
  // Clears the key bytes whether or not rc is 0, hence no early return above. explicit_bzero is
  // used because a plain memset of an array that is not read again may be optimised away.
  explicit_bzero(bytes, sizeof bytes);
  return report_library_result(kWho, rc);
}

// Two threads may destroy one hash at once. Both calls hold it, so holds is 2; the first to retire
// it waits until holds drops to its own 1, the second gets null and returns NTE_BAD_HASH, which
// ends its hold and lets the first go on to delete.
BOOL DestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  static const char *const kWho = "CPDestroyHash";
  ProviderContext *ctx = EnterContext(kWho, hProv, 0);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hHash", AsHash(hHash), NTE_BAD_HASH)) return FALSE;
  // Calls that use the hash on other threads end first; none starts from now on.
  auto *hash = static_cast<ProviderHash *>(RetireHandle(HandleKind::kHash, hHash));
  if (hash == nullptr) return fail_with(kWho, NTE_BAD_HASH);  // another thread's destroy took it
  // The entry goes before the object does, so the table never names freed memory. The hold this
  // call still has is no trouble: the HeldHandles destructor skips a handle it no longer finds.
  ForgetHandle(HandleKind::kHash, hHash);
  delete hash;
  return report_library_result(kWho, 0);
}

// The copy gets a handle of its own and must be destroyed separately. Unlike CreateHash, this
// zeroes the output only after the flags check, so bad flags leave *phHash as it was.
BOOL DuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwFlags, HCRYPTHASH *phHash) {
  static const char *const kWho = "CPDuplicateHash";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hHash", AsHash(hHash), NTE_BAD_HASH) ||
      !check_argument(kWho, "phHash", phHash, ERROR_INVALID_PARAMETER) || !FlagsZeroOrOne(kWho, dwFlags)) {
    return FALSE;
  }
  *phHash = 0;
  std::unique_ptr<ProviderHash> copy = AsHash(hHash)->Duplicate();
  // Logged before the null test, so a failed copy shows up as address 0. The number is the
  // object's address, not the handle that the caller receives.
  log_write(kLogDebug, "[%s] new hash ctx:0x%016" PRIXPTR, kWho, reinterpret_cast<uintptr_t>(copy.get()));
  if (copy == nullptr) {
    report_result("[CPDuplicateHash] Return: FALSE. ", NTE_FAIL);
    return FALSE;
  }
  *phHash = HashHandle(copy.release());
  report_result("[CPDuplicateHash] Return: TRUE. ", 0);
  return TRUE;
}

BOOL GetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen,
                  DWORD dwFlags) {
  static const char *const kWho = "CPGetHashParam";
  static const char *const kTrue = "[CPGetHashParam] Return: TRUE. ";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hHash", AsHash(hHash), NTE_BAD_HASH) ||
      !check_argument(kWho, "pcbDataLen", pcbDataLen, ERROR_INVALID_PARAMETER)) {
    return FALSE;
  }
  if (dwFlags != 0) {
    report_result("[CPGetHashParam] Return: FALSE. ", NTE_BAD_FLAGS);
    return FALSE;
  }
  log_write(kLogDebug, "[%s] Param:%u", kWho, dwParam);
  if (dwParam != HP_ALGID && dwParam != HP_HASHVAL && dwParam != HP_HASHSIZE) {
    report_result("[CPGetHashParam] Return: FALSE. ", NTE_BAD_TYPE);
    return FALSE;
  }
  ProviderHash &hash = *AsHash(hHash);
  // The caller's capacity is kept because GetParam takes len as the room available and gives back
  // a length in the same variable.
  const DWORD given = *pcbDataLen;
  uint32_t len = given;
  int rc = hash.GetParam(dwParam, pbData, &len);
  // A hash nothing was hashed into: one empty update, one more try.
  if (rc == kInvalidHashState && dwParam == HP_HASHVAL && hash.HashData(kNothing, 0) == 0) {
    // The first try may have changed len, so the capacity is restored before the second. The empty
    // update stays in the hash, which is why it is made only for HP_HASHVAL and only on this one
    // error.
    len = given;
    rc = hash.GetParam(dwParam, pbData, &len);
  }
  if (pbData == nullptr && (rc == 0 || rc == kMoreData)) {  // either of the library's size answers
    *pcbDataLen = len;
    // A size query succeeds but reports ERROR_MORE_DATA alongside TRUE. The length is already in
    // *pcbDataLen, so the caller can allocate and call again.
    report_result("[CPGetHashParam] Return: TRUE. ", ERROR_MORE_DATA);
    return TRUE;
  }
  *pcbDataLen = len;
  if (rc != 0) return report_library_result(kWho, rc);
  // The library's algorithm number is swapped in place for the CryptoAPI one. pbData cannot be
  // null here, since a null buffer with rc 0 returned above; the length test keeps the 4-byte
  // copies within what was written.
  if (dwParam == HP_ALGID && len >= sizeof(DWORD)) {
    uint32_t id = 0;
    std::memcpy(&id, pbData, sizeof id);
    ALG_ID alg = hash_from_library(id);
    if (alg == 0) {
      log_write(kLogDebug, "[%s] Invalid AlgId returned [%u]", kWho, id);
    } else {
      std::memcpy(pbData, &alg, sizeof alg);
    }
  }
  report_result(kTrue, 0);
  return TRUE;
}

BOOL SetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  static const char *const kWho = "CPSetHashParam";
  ProviderContext *ctx = EnterContext(kWho, hProv, dwFlags);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "hHash", AsHash(hHash), NTE_BAD_HASH) ||
      !check_argument(kWho, "pbData", pbData, ERROR_INVALID_PARAMETER)) {
    return FALSE;
  }
  if (dwFlags != 0) return fail_with(kWho, NTE_BAD_FLAGS);
  if (dwParam != HP_HASHVAL) {
    report_result("[CPSetHashParam] Return: FALSE.", NTE_BAD_TYPE);
    return FALSE;
  }
  ProviderHash &hash = *AsHash(hHash);
  uint32_t size = 0, size_len = sizeof size;
  // CPSetHashParam has no length argument, so the hash itself says how many bytes to take. The
  // caller's buffer must hold at least that many: for a hash of 32 bytes, SetValue is told to read
  // 32.
  int rc = hash.GetParam(DHP_HASH_SIZE, reinterpret_cast<uint8_t *>(&size), &size_len);
  if (rc != 0) {
    report_result("[CPSetHashParam] Return: FALSE. ", nte_from_library(rc));
    return FALSE;
  }
  return report_library_result(kWho, hash.SetValue(pbData, size));
}

BOOL GenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE *pbBuffer) {
  static const char *const kWho = "CPGenRandom";
  ProviderContext *ctx = EnterContext(kWho, hProv, 0);
  if (ctx == nullptr) return FALSE;
  if (!check_argument(kWho, "pbBuffer", pbBuffer, ERROR_INVALID_PARAMETER)) return FALSE;
  // The length goes to the hsm object as given; this function neither splits nor limits it.
  return report_library_result(kWho, ctx->hsm->GetRandom(pbBuffer, cbLen));
}

}  // namespace
}  // namespace qelvocsp

using qelvocsp::Guarded;
using qelvocsp::HandleKind;

// The key is named as held although keyed hashes are refused, so hKey follows the same rule as in
// the other entry points. A handle of 0 is simply not held.
extern "C" BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash) {
  return Guarded("CPCreateHash", hProv, {{HandleKind::kKey, hKey}},
                 [&] { return qelvocsp::CreateHash(hProv, Algid, hKey, dwFlags, phHash); });
}

extern "C" BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE *pbData, DWORD cbDataLen, DWORD dwFlags) {
  return Guarded("CPHashData", hProv, {{HandleKind::kHash, hHash}},
                 [&] { return qelvocsp::HashData(hProv, hHash, pbData, cbDataLen, dwFlags); });
}

extern "C" BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  return Guarded("CPHashSessionKey", hProv, {{HandleKind::kHash, hHash}, {HandleKind::kKey, hKey}},
                 [&] { return qelvocsp::HashSessionKey(hProv, hHash, hKey, dwFlags); });
}

extern "C" BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  return Guarded("CPDestroyHash", hProv, {{HandleKind::kHash, hHash}},
                 [&] { return qelvocsp::DestroyHash(hProv, hHash); });
}

// The unnamed third parameter is CryptoAPI's reserved pointer; it is accepted and not looked at.
extern "C" BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD *, DWORD dwFlags, HCRYPTHASH *phHash) {
  return Guarded("CPDuplicateHash", hProv, {{HandleKind::kHash, hHash}},
                 [&] { return qelvocsp::DuplicateHash(hProv, hHash, dwFlags, phHash); });
}

extern "C" BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen,
                               DWORD dwFlags) {
  return Guarded("CPGetHashParam", hProv, {{HandleKind::kHash, hHash}},
                 [&] { return qelvocsp::GetHashParam(hProv, hHash, dwParam, pbData, pcbDataLen, dwFlags); });
}

extern "C" BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  return Guarded("CPSetHashParam", hProv, {{HandleKind::kHash, hHash}},
                 [&] { return qelvocsp::SetHashParam(hProv, hHash, dwParam, pbData, dwFlags); });
}

// The list is empty because the context is the only handle this call is given.
extern "C" BOOL CPGenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE *pbBuffer) {
  return Guarded("CPGenRandom", hProv, {}, [&] { return qelvocsp::GenRandom(hProv, cbLen, pbBuffer); });
}
