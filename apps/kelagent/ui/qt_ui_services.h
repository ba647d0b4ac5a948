// The desktop's side of UiServices: Qt's message boxes, file chooser and viewer, and the desktop's file
// manager (QDesktopServices).
#pragma once

#include <QPointer>
#include <QWidget>

#include "core/ui_services.h"

namespace kelagent::ui {

class QtUiServices : public UiServices {
 public:
  // Boxes and choosers are owned by `parent` (may be null).
  explicit QtUiServices(QWidget *parent = nullptr) : parent_(parent) {}
  void Message(BoxKind kind, const std::string &text, const std::string &title) override;
  std::optional<std::string> ChooseSaveFile(const std::string &current) override;
  bool OpenFolder(const std::string &folder) override;
  void ShowText(const std::string &title, const std::string &text) override;

 private:
  QPointer<QWidget> parent_;
};

// The folder part of a file path ("" for a bare name).
std::string FolderOf(const std::string &path);

}  // namespace kelagent::ui
