// Registered providers: reading the registration file and loading a provider's library once.
#pragma once

#include "capi/crypt_api.h"

#include <string>

namespace qelvo::capi {

// Every provider entry point, once.
#define QELVO_CP_ENTRY_POINTS(X)                                                                          \
  X(CPAcquireContext) X(CPReleaseContext) X(CPGetProvParam) X(CPSetProvParam) X(CPGenKey) X(CPDeriveKey)  \
  X(CPDestroyKey) X(CPDuplicateKey) X(CPGetUserKey) X(CPSetKeyParam) X(CPGetKeyParam) X(CPExportKey)      \
  X(CPImportKey) X(CPCreateHash) X(CPHashData) X(CPHashSessionKey) X(CPDestroyHash) X(CPDuplicateHash)    \
  X(CPGetHashParam) X(CPSetHashParam) X(CPSignHash) X(CPVerifySignature) X(CPEncrypt) X(CPDecrypt)        \
  X(CPGenRandom)

struct Provider {
  std::string path;
#define QELVO_CP_FIELD(fn) decltype(&::fn) fn = nullptr;
  QELVO_CP_ENTRY_POINTS(QELVO_CP_FIELD)
#undef QELVO_CP_FIELD
};

// The provider registered under `name` (any case; null: the first of `type`), its library loaded, and the
// name it is registered under. Null with the reason in *error when there is none or it cannot be loaded.
// Providers stay loaded for the process.
const Provider *FindProvider(const char *name, DWORD type, std::string *registered_name, DWORD *error);

}  // namespace qelvo::capi
