// The firmware-version gate: asks the HSM for its information text and compares the firmware
// version in it with a minimum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qelvo_common/version.h"
#include "qelvolib.h"

namespace qelvo {

// The HSM's information text (the keep-alive reply: "Core Crypto Engine <version> ..."), read into a
// 2048-byte buffer. Returns 0, D_INVALID_CONTEXT for a null session, or the request's error code.
int32_t GetHsmInfoText(SESSION_CTX *session, std::string *text);

// True when the HSM's firmware version is at least `minimum` (a ParseVersionNumber value). *code
// receives the information request's result: on a failed request the answer is false with that code;
// a text without a version ("Core Crypto Engine <version> " at its start) is false with code 0.
// `code` may be null.
bool IsHsmFirmwareAtLeast(SESSION_CTX *session, uint64_t minimum, int32_t *code);

}  // namespace qelvo
