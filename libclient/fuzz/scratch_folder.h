// A folder of the fuzz program's own for the files its inputs become: made under the temporary folder when
// the program starts (MakeScratchFolder from LLVMFuzzerInitialize) and removed with all it holds at exit.
// ScratchFolder() is empty when it could not be made; inputs are then skipped.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

inline std::string &ScratchFolder() {
  static std::string folder;
  return folder;
}

// `name` begins the folder's name.
inline void MakeScratchFolder(const char *name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  if (mkdtemp(tmpl.data()) != nullptr) ScratchFolder() = tmpl;
  std::atexit([] {
    std::error_code ec;
    if (!ScratchFolder().empty()) std::filesystem::remove_all(ScratchFolder(), ec);
  });
}

}  // namespace fuzz
