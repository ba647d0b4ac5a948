// Routines of the OATH exports that tests reach directly.
#pragma once

#include <cstdint>

namespace qelvo {

// The check digit of the low `count` decimal digits of `number`: doubling every other digit from the
// right, as the reference implementation of HOTP appends it.
uint32_t HotpChecksumDigit(uint64_t number, int32_t count);

// The time step of `now` for a time token, less 5 so that a token a little behind still matches; 0 when
// `now` lies before T0 or within the first 5 steps. False for a time step of 0.
bool OathTimeCounter(int64_t now, uint64_t t0, uint16_t time_step, uint64_t *counter);

}  // namespace qelvo
