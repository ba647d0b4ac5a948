// Helpers of the widget tests: message boxes that record instead of showing, waiting for the modal
// dialog a worker opened, and search steps a test holds.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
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
//
// An action runs once per dialog, unless it is registered with Retry::kUntilClosed: then it runs again
// every kRetryMs for as long as that dialog stays on top, for an action that a dialog may not take at the
// first try (a file dialog that refuses to close on a name it could not use). Actions whose dialog closes
// later on its own (a button that starts work in the background) stay kOnce: a retry would act twice.
class DialogHandlers {
 public:
  enum class Retry { kOnce, kUntilClosed };
  static constexpr int kRetryMs = 200;

  DialogHandlers() {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start();
  }
  template <typename T>
  void On(std::function<void(T *)> action, Retry retry = Retry::kOnce) {
    handlers_.push_back({[action](QWidget *w) {
                           if (auto *d = dynamic_cast<T *>(w)) {
                             action(d);
                             return true;
                           }
                           return false;
                         },
                         retry});
  }
  int handled() const { return handled_; }  // dialogs acted on, each counted once

 private:
  struct Handler {
    std::function<bool(QWidget *)> act;
    Retry retry;
  };
  void Look() {
    QWidget *modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    if (modal == current_.data()) {
      if (retrying_ < 0 || since_.elapsed() < kRetryMs) return;
      since_.restart();
      handlers_[static_cast<size_t>(retrying_)].act(modal);  // still there: the action did not take
      return;
    }
    current_ = modal;
    retrying_ = -1;
    for (size_t i = 0; i < handlers_.size(); ++i) {
      if (handlers_[i].act(modal)) {
        ++handled_;
        if (handlers_[i].retry == Retry::kUntilClosed && current_ != nullptr) {
          retrying_ = static_cast<int>(i);
          since_.start();
        }
        break;
      }
    }
  }
  QTimer timer_;
  QPointer<QWidget> current_;  // null again once that dialog is gone, even if another takes its address
  int retrying_ = -1;          // the handler acting again on current_, or -1
  QElapsedTimer since_;
  int handled_ = 0;
  std::vector<Handler> handlers_;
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
