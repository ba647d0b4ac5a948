// Message boxes that record instead of showing (Qt-free).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/ports/message_boxes.h"

namespace fennik::testing {

// Show stores each request under a mutex and returns at once, so code that asks through
// MessageBoxes runs on without a user, while tests read copies of the list taken under the same
// lock.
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
    // Only a question gets the configured answer, kYes by default.
    return kind == MessageKind::kQuestion ? answer_ : MessageAnswer::kOk;
  }
  std::vector<RecordedBox> boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // boxes() takes the non-recursive mutex itself, so this method must not hold it.
    for (const RecordedBox &b : boxes()) out.push_back(b.text);
    return out;
  }
  void set_answer(MessageAnswer a) { answer_ = a; }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedBox> boxes_;
  MessageAnswer answer_ = MessageAnswer::kYes;
};

}  // namespace fennik::testing
