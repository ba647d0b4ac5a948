// The provider's one slot and one token, read from the HSM's PKCS #11 token information.
#pragma once

#include "cryptoki.h"

#include <string_view>

namespace qelvop11 {

// "a.b[.c...]" gives a.b; a part of 256 or more, or one that is not a number, gives 0 for that part; a
// text without "." gives a.0.
CK_VERSION ParseVersionText(std::string_view text);

// Fills `info` from the HSM over a short anonymous session; returns the client library's code of the
// first failing step (0 on success). The fixed fields are set in every case, and after a failure the
// texts are the provider's defaults and the versions 0.0.
int32_t P11HSM2TokenInfo(CK_TOKEN_INFO &info);

}  // namespace qelvop11
