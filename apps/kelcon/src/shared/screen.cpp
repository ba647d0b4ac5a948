// Pieces every key and object screen uses.
#include "shared/screen.h"

#include <cstdio>
#include <string>

#include "console_io.h"
#include "term.h"

namespace kelcon {

void PrintScreenHead(const MenuItem* item) {
  ClearScreenAndHeader(item->header);
  PrintItemTitle(item);
}

int PrintCancelled() {
  // Standard output may still hold buffered text, so it is flushed first and the message lands
  // after the prompts.
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s\n", kCancelledText);
  return 1;
}

int ReadObjectName(const char* prompt, char* dest, size_t size) {
  // Without room for one character and the terminator nothing is read; at size 0 the size - 1
  // below would wrap to a huge limit.
  if (size < 2) return 1;
  int rv = ReadInputLineLimited(prompt, dest, size - 1);
  if (rv == 1) return PrintCancelled();
  if (rv == 2) {
    PrintNameTooLong(size - 1);
    return 2;
  }
  return 0;
}

void PrintNameTooLong(size_t max_chars) {
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s %zu %s\n", "Invalid name length. Must be at most", max_chars, "characters.");
}

int ReadLocalPath(const char* prompt, char* dest) {
  int rv = ReadInputLineLimited(prompt, dest, kLocalPathSize - 1);
  if (rv == 2) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s %zu %s\n", "Invalid path length. Must be at most", kLocalPathSize - 1, "characters.");
  }
  return rv;
}

void WaitForEnter() {
  // An ENTER typed ahead would otherwise end the pause before the operator has read the screen.
  term::FlushInput();
  std::printf("\n%s\n\n", "Press ENTER key to continue...");
  std::string ignored;
  term::ReadLine(&ignored, 63);
}

}  // namespace kelcon
