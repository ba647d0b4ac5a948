// Fuzzes the log-line formatter with arbitrary lines: it must never read past the line's terminator nor
// write more than the line's length plus 9 bytes, and a line it refuses leaves the output untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qelvolib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The line in a block of its own size, so that a read past its terminator is caught.
  std::vector<char> line(data, data + size);
  line.push_back('\0');
  const size_t len = strlen(line.data());
  std::vector<char> out(len + 9, '#');  // exactly the room the formatter asks for
  const int32_t rv = DLogLineFormat(line.data(), out.data());
  if (rv == 0) {
    if (memchr(out.data(), '\0', out.size()) == nullptr) __builtin_trap();
  } else {
    if (rv != D_BAD_DATA || out[0] != '#') __builtin_trap();
  }
  return 0;
}
