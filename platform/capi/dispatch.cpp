// The Crypt* functions: each finds the provider its handle belongs to and forwards to the CP* entry point.
// The dispatcher's handles are numbers of its own that map to the provider's handles; the table lock is
// never held during a provider call.
#include "capi/crypt_api.h"
#include "capi/providers.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qelvo::capi {
namespace {

// Turns a caller's handle into a provider and that provider's own handle, then calls the provider
// with them. CryptAcquireContextA gets the provider from FindProvider and files the new context;
// calls that create keys or hashes file theirs through Made. Later calls fetch the record with
// Find, or with Inner for an optional second handle. The handle table is the shared state, and
// records are copied out of it before the provider runs. A context must be acquired before its
// keys and hashes can be made.
enum class Kind { kProvider, kKey, kHash };

// For a context, `context` is 0 and `prov_inner` repeats `inner`, so Made can copy `prov_inner`
// from any owner. Say the provider answers 7 for a context filed as 0x1001 and 9 for a key in it:
// the key's record holds inner 9, context 0x1001 and prov_inner 7, and destroying it calls
// CPDestroyKey(7, 9).
struct Handle {
  Kind kind;
  const Provider *provider;
  uintptr_t inner;       // the provider's own handle
  uintptr_t context;     // for keys and hashes: the dispatcher's context handle they were made in
  HCRYPTPROV prov_inner; // ... and the provider's handle of that context
};

class HandleTable {
 public:
  uintptr_t Add(Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first handle is 0x1001 and the next 0x1002. Starting above 0 leaves 0 free to mean "no
    // handle", which Inner relies on.
    uintptr_t id = next_++;
    entries_.emplace(id, h);
    return id;
  }
  // Returns a copy, so the caller can use the record without the lock even if another thread
  // erases the entry meanwhile. A handle of the wrong kind counts as unknown: a key passed to
  // CryptHashData gives NTE_BAD_HASH.
  std::optional<Handle> Find(uintptr_t id, Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.kind != kind) return std::nullopt;
    return it->second;
  }
  void Erase(uintptr_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
  }
  // A released context takes its keys and hashes with it.
  void EraseContext(uintptr_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // erase returns the next iterator, so the walk survives a removal. When 0x1001 is released,
      // entries with context 0x1001 go and those made in another context stay; other contexts
      // carry 0 here, which is no handle's number.
      it = it->second.context == id ? entries_.erase(it) : std::next(it);
    }
  }

 private:
  std::mutex mutex_;
  // Numbers count up and are never given out twice, so a stale handle never names a newer object.
  uintptr_t next_ = 0x1001;
  std::unordered_map<uintptr_t, Handle> entries_;
};

// Never deleted, so code that still calls in while the process exits finds a live table.
HandleTable &Table() {
  static HandleTable *table = new HandleTable;
  return *table;
}

// For refusals decided before the provider is called. When the provider itself fails, its last
// error is left alone for the caller to read.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The provider's handle of an optional key or hash argument (0 stays 0); false for an unknown one.
bool Inner(uintptr_t id, Kind kind, uintptr_t *inner) {
  if (id == 0) {
    *inner = 0;
    return true;
  }
  auto h = Table().Find(id, kind);
  // No error is set here: the caller knows whether the argument was a key or a hash and picks
  // NTE_BAD_KEY or NTE_BAD_HASH.
  if (!h) return false;
  *inner = h->inner;
  return true;
}

// Registers what the provider made in the context of `owner` when the call succeeded. `inner` is read only
// after the call (arguments are evaluated in any order), hence the reference.
BOOL Made(BOOL ok, const Handle &owner, uintptr_t owner_id, Kind kind, const uintptr_t &inner, uintptr_t *out) {
  // `out` is written only on success, so a failed call leaves the caller's variable as it was. It
  // must not be null; callers check that before the provider call, or the provider would create an
  // object that no handle reaches.
  if (ok) *out = Table().Add({kind, owner.provider, inner, owner_id, owner.prov_inner});
  return ok;
}

std::u16string Widen(const char *text) {
  std::u16string wide;
  // Reading the bytes as unsigned stops sign extension where char is signed: 0xE9 becomes 0x00E9,
  // not 0xFFE9. UTF-8 is not decoded, so a two-byte character becomes two units. Null gives an
  // empty string.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p != nullptr && *p != 0; ++p) {
    wide.push_back(*p);
  }
  return wide;
}

}  // namespace
}  // namespace qelvo::capi

using qelvo::capi::Fail;
using qelvo::capi::Handle;
using qelvo::capi::Inner;
using qelvo::capi::Kind;
using qelvo::capi::Made;
using qelvo::capi::Table;

extern "C" {

// The output is cleared before anything else can fail, so a caller that ignores the result holds
// 0, which no lookup accepts. A reason from FindProvider becomes the last error; a refusal by the
// provider keeps the value the provider set.
BOOL CryptAcquireContextA(HCRYPTPROV *phProv, LPCSTR szContainer, LPCSTR szProvider, DWORD dwProvType,
                          DWORD dwFlags) {
  if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phProv = 0;
  DWORD error = 0;
  std::string registered;
  const qelvo::capi::Provider *provider = qelvo::capi::FindProvider(szProvider, dwProvType, &registered, &error);
  if (provider == nullptr) return Fail(error);
  // The provider is told the registered spelling of the name, whatever case the caller used. This
  // terminated, writable copy and `vtable` last only until the function returns.
  std::vector<char> name(registered.begin(), registered.end());
  name.push_back('\0');
  VTableProvStruc vtable{};
  vtable.Version = 3;
  vtable.dwProvType = dwProvType;
  vtable.pszProvName = name.data();
  HCRYPTPROV inner = 0;
  if (!provider->CPAcquireContext(&inner, szContainer, dwFlags, &vtable)) return FALSE;
  // Deleting a key set succeeds without a context.
  if (inner != 0) *phProv = Table().Add({Kind::kProvider, provider, inner, 0, inner});
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  // The provider frees the context whatever it answers.
  Table().EraseContext(hProv);
  // `h` is a copy, so it still holds the provider's handle although the entry is gone. Because the
  // entry goes first, no new lookup can find the context while the provider is freeing it.
  return h->provider->CPReleaseContext(h->inner, dwFlags);
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  return h->provider->CPGetProvParam(h->inner, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  return h->provider->CPSetProvParam(h->inner, dwParam, pbData, dwFlags);
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY *phKey) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The provider writes its handle into this local, and Made gives the caller a table number in
  // its place.
  HCRYPTKEY inner = 0;
  return Made(h->provider->CPGenKey(h->inner, Algid, dwFlags, &inner), *h, hProv, Kind::kKey, inner, phKey);
}

BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY *phKey) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  uintptr_t hash = 0;
  // Handles are checked before the output pointer, so an unknown hash gives NTE_BAD_HASH even when
  // phKey is null as well. A hash of 0 passes and is left to the provider to judge.
  if (!Inner(hBaseData, Kind::kHash, &hash)) return Fail(NTE_BAD_HASH);
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  return Made(h->provider->CPDeriveKey(h->inner, Algid, hash, dwFlags, &inner), *h, hProv, Kind::kKey, inner, phKey);
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) {
  auto k = Table().Find(hKey, Kind::kKey);
  if (!k) return Fail(NTE_BAD_KEY);
  // Unlike a released context, a key keeps its entry until the provider agrees: after a refusal
  // the handle still works and can be destroyed later.
  if (!k->provider->CPDestroyKey(k->prov_inner, k->inner)) return FALSE;
  Table().Erase(hKey);
  return TRUE;
}

BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD *pdwReserved, DWORD dwFlags, HCRYPTKEY *phKey) {
  auto k = Table().Find(hKey, Kind::kKey);
  if (!k) return Fail(NTE_BAD_KEY);
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  // The copy is filed under the context, not under the key it came from. Destroying the original
  // therefore leaves the copy's entry in place, while releasing the context removes both.
  return Made(k->provider->CPDuplicateKey(k->prov_inner, k->inner, pdwReserved, dwFlags, &inner), *k, k->context,
              Kind::kKey, inner, phKey);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY *phUserKey) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  return Made(h->provider->CPGetUserKey(h->inner, dwKeySpec, &inner), *h, hProv, Kind::kKey, inner, phUserKey);
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  auto k = Table().Find(hKey, Kind::kKey);
  if (!k) return Fail(NTE_BAD_KEY);
  return k->provider->CPSetKeyParam(k->prov_inner, k->inner, dwParam, pbData, dwFlags);
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags) {
  auto k = Table().Find(hKey, Kind::kKey);
  if (!k) return Fail(NTE_BAD_KEY);
  return k->provider->CPGetKeyParam(k->prov_inner, k->inner, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE *pbData,
                    DWORD *pdwDataLen) {
  auto k = Table().Find(hKey, Kind::kKey);
  uintptr_t wrapping = 0;
  // Either key being unknown gives the same error. An hExpKey of 0 is accepted and reaches the
  // provider as 0.
  if (!k || !Inner(hExpKey, Kind::kKey, &wrapping)) return Fail(NTE_BAD_KEY);
  return k->provider->CPExportKey(k->prov_inner, k->inner, wrapping, dwBlobType, dwFlags, pbData, pdwDataLen);
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE *pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                    HCRYPTKEY *phKey) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  uintptr_t unwrapping = 0;
  if (!Inner(hPubKey, Kind::kKey, &unwrapping)) return Fail(NTE_BAD_KEY);
  if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  return Made(h->provider->CPImportKey(h->inner, pbData, dwDataLen, unwrapping, dwFlags, &inner), *h, hProv,
              Kind::kKey, inner, phKey);
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH *phHash) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  uintptr_t key = 0;
  if (!Inner(hKey, Kind::kKey, &key)) return Fail(NTE_BAD_KEY);
  if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  HCRYPTHASH inner = 0;
  return Made(h->provider->CPCreateHash(h->inner, Algid, key, dwFlags, &inner), *h, hProv, Kind::kHash, inner, phHash);
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE *pbData, DWORD dwDataLen, DWORD dwFlags) {
  auto s = Table().Find(hHash, Kind::kHash);
  if (!s) return Fail(NTE_BAD_HASH);
  return s->provider->CPHashData(s->prov_inner, s->inner, pbData, dwDataLen, dwFlags);
}

BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  auto s = Table().Find(hHash, Kind::kHash);
  if (!s) return Fail(NTE_BAD_HASH);
  uintptr_t key = 0;
  if (!Inner(hKey, Kind::kKey, &key)) return Fail(NTE_BAD_KEY);
  return s->provider->CPHashSessionKey(s->prov_inner, s->inner, key, dwFlags);
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  auto s = Table().Find(hHash, Kind::kHash);
  if (!s) return Fail(NTE_BAD_HASH);
  // As with keys, the entry is erased only after the provider has destroyed the hash.
  if (!s->provider->CPDestroyHash(s->prov_inner, s->inner)) return FALSE;
  Table().Erase(hHash);
  return TRUE;
}

BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD *pdwReserved, DWORD dwFlags, HCRYPTHASH *phHash) {
  auto s = Table().Find(hHash, Kind::kHash);
  if (!s) return Fail(NTE_BAD_HASH);
  if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  HCRYPTHASH inner = 0;
  return Made(s->provider->CPDuplicateHash(s->prov_inner, s->inner, pdwReserved, dwFlags, &inner), *s, s->context,
              Kind::kHash, inner, phHash);
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE *pbData, DWORD *pdwDataLen, DWORD dwFlags) {
  auto s = Table().Find(hHash, Kind::kHash);
  if (!s) return Fail(NTE_BAD_HASH);
  return s->provider->CPGetHashParam(s->prov_inner, s->inner, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  auto s = Table().Find(hHash, Kind::kHash);
  if (!s) return Fail(NTE_BAD_HASH);
  return s->provider->CPSetHashParam(s->prov_inner, s->inner, dwParam, pbData, dwFlags);
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE *pbSignature,
                    DWORD *pdwSigLen) {
  auto s = Table().Find(hHash, Kind::kHash);
  if (!s) return Fail(NTE_BAD_HASH);
  return s->provider->CPSignHash(s->prov_inner, s->inner, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
}

BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags, BYTE *pbSignature,
                    DWORD *pdwSigLen) {
  std::u16string wide = qelvo::capi::Widen(szDescription);
  // A null description stays null, so the provider can tell it from an empty one. `wide` must live
  // until the forwarded call returns; that call also checks the handle.
  return CryptSignHashW(hHash, dwKeySpec, szDescription != nullptr ? wide.c_str() : nullptr, dwFlags, pbSignature,
                        pdwSigLen);
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCWSTR szDescription, DWORD dwFlags) {
  auto s = Table().Find(hHash, Kind::kHash);
  if (!s) return Fail(NTE_BAD_HASH);
  uintptr_t key = 0;
  if (!Inner(hPubKey, Kind::kKey, &key)) return Fail(NTE_BAD_KEY);
  return s->provider->CPVerifySignature(s->prov_inner, s->inner, pbSignature, dwSigLen, key, szDescription, dwFlags);
}

BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE *pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                           LPCSTR szDescription, DWORD dwFlags) {
  std::u16string wide = qelvo::capi::Widen(szDescription);
  return CryptVerifySignatureW(hHash, pbSignature, dwSigLen, hPubKey, szDescription != nullptr ? wide.c_str() : nullptr,
                               dwFlags);
}

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE *pbData, DWORD *pdwDataLen,
                  DWORD dwBufLen) {
  auto k = Table().Find(hKey, Kind::kKey);
  if (!k) return Fail(NTE_BAD_KEY);
  uintptr_t hash = 0;
  // The hash is optional: 0 goes through, while an unknown non-zero handle is refused before the
  // provider can touch pbData.
  if (!Inner(hHash, Kind::kHash, &hash)) return Fail(NTE_BAD_HASH);
  return k->provider->CPEncrypt(k->prov_inner, k->inner, hash, Final, dwFlags, pbData, pdwDataLen, dwBufLen);
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE *pbData, DWORD *pdwDataLen) {
  auto k = Table().Find(hKey, Kind::kKey);
  if (!k) return Fail(NTE_BAD_KEY);
  uintptr_t hash = 0;
  if (!Inner(hHash, Kind::kHash, &hash)) return Fail(NTE_BAD_HASH);
  return k->provider->CPDecrypt(k->prov_inner, k->inner, hash, Final, dwFlags, pbData, pdwDataLen);
}

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE *pbBuffer) {
  auto h = Table().Find(hProv, Kind::kProvider);
  if (!h) return Fail(NTE_BAD_UID);
  // Length and buffer go through unchecked. If the handle is refused the buffer keeps its old
  // bytes, so callers must test the result before using them.
  return h->provider->CPGenRandom(h->inner, dwLen, pbBuffer);
}

}  // extern "C"
