// Helpers of the widget tests: message boxes that record instead of showing, waiting for the modal
// dialog a worker opened, and search steps a test holds.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ports/message_boxes.h"
#include "core/search/search_worker.h"

namespace fennik::testing {

struct RecordedBox {
  MessageKind kind;
  std::string text;
  std::string title;
};

class RecordingBoxes : public MessageBoxes {
 public:
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.push_back({kind, text, title});
    return kind == MessageKind::kQuestion ? answer_ : MessageAnswer::kOk;
  }
  std::vector<RecordedBox> boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const RecordedBox &b : boxes()) out.push_back(b.text);
    return out;
  }
  void set_answer(MessageAnswer a) { answer_ = a; }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedBox> boxes_;
  MessageAnswer answer_ = MessageAnswer::kYes;
};

// The modal dialog of type T that is open now, waiting up to `limit` for it.
template <typename T>
T *WaitForDialog(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto *d = dynamic_cast<T *>(QApplication::activeModalWidget())) return d;
    QTest::qWait(20);
  }
  return nullptr;
}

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
