// Fuzzes the base64 decoder with arbitrary text: it must never read past the text or write past the
// caller's buffer, and whatever it accepts must be exactly what the encoder writes for the bytes it gave.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qelvolib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > UINT32_MAX) return 0;
  // The text in a block of its own size, so that a read past its end is caught.
  std::vector<char> text(data, data + size);
  const uint32_t capacity = static_cast<uint32_t>(size % 7 == 0 ? size : size / 2);  // sometimes too short
  std::vector<uint8_t> bytes(capacity);
  uint32_t len = capacity;
  const uint8_t *out = DBase642ByteArray(text.data(), static_cast<uint32_t>(size), bytes.data(), &len);
  if (out == nullptr) return 0;
  if (len == 0 || len > capacity) __builtin_trap();
  if (len * 4 / 3 > size) __builtin_trap();
  if (capacity >= size / 4 * 3) {
    // Whole text decoded: encoding the bytes again gives the text back.
    uint32_t need = 0;
    DByteArray2Base64(bytes.data(), len, nullptr, &need, 1);
    std::vector<char> again(need);
    if (DByteArray2Base64(bytes.data(), len, again.data(), &need, 1) == nullptr) __builtin_trap();
    if (need != size + 1 || memcmp(again.data(), text.data(), size) != 0) __builtin_trap();
  }
  return 0;
}
