// The provider's view of the Cryptoki interface: the platform's standard header (native ABI: 8-byte
// CK_ULONG, natural alignment) and the client library's public header, nothing else.
#pragma once

#include <p11-kit/pkcs11.h>

#include "qelvolib.h"
#include "qelvo/version.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qelvop11 {

// The one slot of the provider.
inline constexpr CK_SLOT_ID kSlotId = 1;

// Cryptoki version of the function list and of C_GetInfo; the provider's own version.
inline constexpr CK_VERSION kCryptokiVersion = {2, 40};
inline constexpr CK_VERSION kLibraryVersion = {QELVO_VERSION_MAJOR, QELVO_VERSION_MINOR};

// Cryptoki text fields are blank-padded and carry no terminator; a longer text is cut to the field.
inline void PadText(CK_UTF8CHAR *field, size_t width, std::string_view text) {
  std::memset(field, ' ', width);
  if (!text.empty()) std::memcpy(field, text.data(), std::min(width, text.size()));
}

}  // namespace qelvop11
