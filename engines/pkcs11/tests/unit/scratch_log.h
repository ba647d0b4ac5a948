// Where the unit tests' provider log goes: a folder of the test program's own, removed at exit, so that
// error lines never land in "_<pid>" in the folder the tests run in.
#pragma once

#include "log.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace p11unit {

inline const std::string &ScratchFolder() {
  static const struct Folder {
    std::string path;
    Folder() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qelvop11-unit-XXXXXX").string();
      if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

// The provider's log at level 0 in the scratch folder (off when there is none).
inline void UseScratchLog() {
  const std::string &folder = ScratchFolder();
  qelvop11::SetLogConfig(folder.empty() ? std::string() : folder + "/p11.log",
                         folder.empty() ? qelvop11::kLogOff : qelvop11::kLogError, false);
}

}  // namespace p11unit
