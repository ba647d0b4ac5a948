// The start token: the portable device's initialisation password P and identifier word W, interleaved
// with a random filler, RC4 under key B (`start_token_key`) and written as upper-case hex. It lets the
// assistant start the device's service again without asking; it hides, it does not encrypt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fennik {

// The longest start token: 3 x 42 bytes, as hex.
inline constexpr size_t kMaxStartTokenLength = 252;

struct StartTokenParts {
  std::string password;
  std::string word;
  bool operator==(const StartTokenParts &) const = default;
};

// `BuildStartToken`: "" when both are empty, when either is longer than 42 bytes or holds the byte
// 0x95 or NUL, or when key B is not set. P and W are the device's bytes (Latin-1).
std::string BuildStartToken(std::string_view password, std::string_view word);

// `ParseStartToken`: empty parts for a token that is not even-length hex of at most 254 digits (the
// scrambler's bound), or when key B is not set.
StartTokenParts ParseStartToken(std::string_view token);

// The held start token: the last one built in this run ("" at start).
std::string HeldStartToken();
void SetHeldStartToken(const std::string &token);

}  // namespace fennik
