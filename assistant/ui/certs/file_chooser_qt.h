// The file choosers as Qt shows them.
#pragma once

#include "core/ports/file_chooser.h"

class QWidget;

namespace fennik::ui {

// `owner`: the window the choosers are shown over (set once the dialog that uses them exists).
struct QtFileChooser : FileChooser {
  QWidget *owner = nullptr;
  std::string ChooseSaveFile(const std::string &title, const std::vector<FileFilter> &filters) override;
  std::string ChooseOpenFile(const std::string &title, const std::vector<FileFilter> &filters) override;
};

}  // namespace fennik::ui
