// Screen helpers of the HSM administration families.
#include <cstdio>
#include <string>

#include "admin_family.h"
#include "console_io.h"
#include "menu.h"

namespace kelcon {

void StartScreen(MenuItem* item) {
  ClearScreenAndHeader(item->header);
  PrintItemTitle(item);
}

// The format must hold exactly one %s, filled with the cancel text. Flushing stdout first keeps
// earlier screen output ahead of the message on stderr.
int Cancelled(const char* format) {
  std::fflush(stdout);
  std::fprintf(stderr, format, kCancelledText);
  return 1;
}

int FileOpenFailed(const std::string& path) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, path.c_str());
  return 1;
}

}  // namespace kelcon
