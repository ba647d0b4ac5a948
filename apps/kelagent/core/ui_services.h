// What the dialogs ask of the desktop, behind a port so that tests can stand in for it: message boxes, the
// save-file chooser, opening a folder in the file manager and showing a certificate.
#pragma once

#include <optional>
#include <string>

#include "core/texts.h"

namespace kelagent {

enum class BoxKind {
  kError,  // error icon
  kInfo,   // information icon
};

class UiServices {
 public:
  virtual ~UiServices() = default;
  // Shows one message box and waits until the user closes it.
  virtual void Message(BoxKind kind, const std::string &text, const std::string &title = text::kBoxTitle) = 0;
  // The save-file chooser, starting in the folder of `current`; nullopt when the user cancels.
  virtual std::optional<std::string> ChooseSaveFile(const std::string &current) = 0;
  // Opens a folder in the desktop's file manager; false when the desktop refuses.
  virtual bool OpenFolder(const std::string &folder) = 0;
  // Shows a certificate's text in a viewer titled `title` and waits until it is closed.
  virtual void ShowText(const std::string &title, const std::string &text) = 0;
};

}  // namespace kelagent
