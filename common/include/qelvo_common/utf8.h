// UTF-8 reading: one character at a time, strictly (no over-long forms, surrogates or values above
// U+10FFFF).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qelvo {

// The character that starts at `pos`, which then moves past it; nullopt (and `pos` unchanged) when
// the bytes there are not one UTF-8 character.
std::optional<uint32_t> NextUtf8CodePoint(std::string_view text, size_t &pos);

bool IsValidUtf8(std::string_view text);

}  // namespace qelvo
