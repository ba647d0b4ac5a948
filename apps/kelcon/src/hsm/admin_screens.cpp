// Screen helpers of the HSM administration families.
#include <cstdio>
#include <string>

#include "console_io.h"
#include "hsm/admin_family.h"

namespace kelcon {

int PrintCancelledAs(const char* format) {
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
