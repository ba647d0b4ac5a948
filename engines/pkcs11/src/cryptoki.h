// The provider's view of the Cryptoki interface: the platform's standard header (native ABI: 8-byte
// CK_ULONG, natural alignment) and the client library's public header, nothing else.
#pragma once

#include <p11-kit/pkcs11.h>

#include "qelvolib.h"

#include <cstdint>

namespace qelvop11 {

// The one slot of the provider.
inline constexpr CK_SLOT_ID kSlotId = 1;

// Cryptoki version of the function list and of C_GetInfo; the provider's own version.
inline constexpr CK_VERSION kCryptokiVersion = {2, 40};
inline constexpr CK_VERSION kLibraryVersion = {4, 0};

}  // namespace qelvop11
