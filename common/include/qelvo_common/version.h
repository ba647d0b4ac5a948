// The suite's own version, and dotted version texts as numbers, and the firmware version in an HSM
// information text.
#pragma once

#include <cstddef>
#include <cstdint>

// QELVO_VERSION_MAJOR, _MINOR, _RELEASE, _BUILD and QELVO_VERSION_TEXT, generated from the project version.
#include "qelvo/version.h"

namespace qelvo {

// The suite's version as four numbers (major, minor, release, build) and as text.
inline constexpr int32_t kSuiteVersion[4] = {QELVO_VERSION_MAJOR, QELVO_VERSION_MINOR, QELVO_VERSION_RELEASE,
                                             QELVO_VERSION_BUILD};
inline constexpr const char *kSuiteVersionText = QELVO_VERSION_TEXT;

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

}  // namespace qelvo
