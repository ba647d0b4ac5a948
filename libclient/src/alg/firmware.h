// The firmware-version gate: asks the HSM for its information text and compares the firmware
// version in it with a minimum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qelvolib.h"

namespace qelvo {

// Dotted version text to a number with three decimal places per component: "3.9.0.2" is
// 3009000002. The text is read from its last character to its first; each digit fills the next
// decimal place (up to 10^18, further digits are ignored) and any other character moves on to the
// next multiple of three places unless it already stands on one, so repeated separators count once
// ("12..3" is 12003) and a component of more than three digits runs into the next one. Null or
// empty text gives 0.
uint64_t ParseVersionNumber(const char *text);

// 0 when a equals b, 1 when b is greater, -1 when b is smaller.
int CompareVersionNumbers(uint64_t a, uint64_t b);

// Firmware version of an HSM information text: the text must begin with "Core Crypto Engine " and
// the version word (up to the first white space, at most 255 characters); a build suffix from the
// first "-" on is dropped before parsing. Separators match as in a scanf format: a blank matches
// any run of white space. Only the first `len` bytes are read, up to a NUL. 0 when the text does not
// begin that way.
uint64_t ParseHsmInfoFirmwareVersion(const char *text, size_t len);

// The HSM's information text (the keep-alive reply: "Core Crypto Engine <version> ..."), read into a
// 2048-byte buffer. Returns 0, D_INVALID_CONTEXT for a null session, or the request's error code.
int32_t GetHsmInfoText(SESSION_CTX *session, std::string *text);

// True when the HSM's firmware version is at least `minimum` (a ParseVersionNumber value). *code
// receives the information request's result: on a failed request the answer is false with that code;
// a text without a version ("Core Crypto Engine <version> " at its start) is false with code 0.
// `code` may be null.
bool IsHsmFirmwareAtLeast(SESSION_CTX *session, uint64_t minimum, int32_t *code);

}  // namespace qelvo
