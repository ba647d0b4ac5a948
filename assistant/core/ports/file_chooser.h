// The system's file choosers, behind a port so that dialogs can be tested without them.
#pragma once

#include <string>
#include <vector>

namespace fennik {

struct FileFilter {
  std::string caption;  // "Certificados Digitais (*.CER)"
  std::string pattern;  // "*.CER"
};

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // A file to write (its folder must exist; an existing file is not questioned here), "" when cancelled.
  virtual std::string ChooseSaveFile(const std::string &title, const std::vector<FileFilter> &filters) = 0;
  // An existing file to read, "" when cancelled.
  virtual std::string ChooseOpenFile(const std::string &title, const std::vector<FileFilter> &filters) = 0;
};

}  // namespace fennik
