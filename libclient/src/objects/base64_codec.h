// Base64 of RFC 4648 (standard alphabet, with padding): the library's one encoder and decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelvo::base64 {

// Characters of the text of `n` bytes, without a terminating NUL. With `line_feeds`, a line feed ends
// every line of 64 characters and the last, shorter line. 0 when the text would not fit a size_t.
size_t EncodedLength(size_t n, bool line_feeds);
// Writes EncodedLength(n, line_feeds) characters to `out` (no NUL).
void Encode(const uint8_t *bytes, size_t n, bool line_feeds, char *out);

// Decodes one line of canonical base64: a multiple of four characters of the alphabet, at most two '='
// and only at the end, and unused bits of the last character zero, so that only the text the encoder
// writes is accepted. False for anything else (line feeds included); `out` is then left empty.
bool Decode(const char *text, size_t len, std::vector<uint8_t> *out);

}  // namespace qelvo::base64
