// What the certificate dialogs' widget tests share: waiting for a condition while the GUI thread's events
// run, and a file chooser that answers with what the test set.
#pragma once

#include <QDeadlineTimer>
#include <QTest>

#include <string>
#include <vector>

#include "core/ports/file_chooser.h"
#include "support/ui_support.h"

namespace fennik::testing {

// Runs the event loop until `done()` holds; false when `ms` pass first.
template <typename F>
bool WaitUntil(F done, int ms = 60000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(10);
  }
  return true;
}

struct ScriptedChooser : FileChooser {
  std::string answer;  // "" cancels
  std::string title;
  std::vector<FileFilter> filters;
  std::string ChooseSaveFile(const std::string &t, const std::vector<FileFilter> &f) override {
    title = t;
    filters = f;
    return answer;
  }
  std::string ChooseOpenFile(const std::string &t, const std::vector<FileFilter> &f) override {
    return ChooseSaveFile(t, f);
  }
};

}  // namespace fennik::testing
