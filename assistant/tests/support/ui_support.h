// Helpers of the widget tests: message boxes that record instead of showing, waiting for the modal
// dialog a worker opened, and search steps a test holds.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ports/message_boxes.h"
#include "support/recording_boxes.h"
#include "core/search/search_worker.h"

namespace fennik::testing {

// Keeps the GUI thread's events moving until `condition` holds; false when `limit` passed first. (Qt's
// QTRY_ macros report to Qt's own test runner, never to GoogleTest: a failed one only leaves the test.)
inline bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QTest::qWait(10);
  }
  return true;
}

// Acts on the modal dialogs a worker opens. A dialog opened from a worker runs its own event loop inside
// whatever the GUI thread was doing (a test's wait too), so the test cannot wait for it and then act: it
// says beforehand what to do with each kind of dialog, and a timer does it from inside that loop.
class DialogHandlers {
 public:
  DialogHandlers() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start();
  }
  template <typename T>
  void On(std::function<void(T *)> action) {
    handlers_.push_back([action](QWidget *w) {
      if (auto *d = dynamic_cast<T *>(w)) {
        action(d);
        return true;
      }
      return false;
    });
  }
  int handled() const { return handled_; }

 private:
  void Look() {
    QWidget *modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == current_.data()) return;
    current_ = modal;
    for (auto &h : handlers_) {
      if (h(modal)) {
        ++handled_;
        break;
      }
    }
  }
  QTimer timer_;
  QPointer<QWidget> current_;  // null again once that dialog is gone, even if another takes its address
  int handled_ = 0;
  std::vector<std::function<bool(QWidget *)>> handlers_;
};

// Search steps whose first step waits until the test lets it go.
struct HeldSteps : SearchSteps {
  std::atomic<bool> *release;
  explicit HeldSteps(std::atomic<bool> *r) : release(r) {}
  bool CspModulePresent() override {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }
};

}  // namespace fennik::testing
