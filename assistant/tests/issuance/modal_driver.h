// Test helper: acts on the modal dialogs of a run as they come to the top, and clicks buttons by name.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>

namespace fennik::ui {

// Acts on modal dialogs as they come to the top, in the order given. A step whose dialog has not
// come after a minute closes whatever is open, so a test fails instead of hanging.
class ModalDriver {
 public:
  ModalDriver() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start(10);
    deadline_.start();
  }
  template <typename D>
  void On(std::function<void(D *)> act, std::function<bool()> when = {}) {
    steps_.push_back({[when](QWidget *w) { return dynamic_cast<D *>(w) != nullptr && (!when || when()); },
                      [act](QWidget *w) { act(static_cast<D *>(w)); }});
  }
  bool finished() const { return steps_.empty(); }

 private:
  struct Step {
    std::function<bool(QWidget *)> matches;
    std::function<void(QWidget *)> act;
  };
  void Tick() {
    QWidget *top = QApplication::activeModalWidget();
    if (deadline_.elapsed() > 60000) {
      if (top != nullptr) QMetaObject::invokeMethod(top, [top] { static_cast<QDialog *>(top)->reject(); },
                                                    Qt::QueuedConnection);
      return;
    }
    if (steps_.empty() || top == nullptr || !steps_.front().matches(top)) return;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    deadline_.restart();
    // Queued, so that an action that opens a dialog of its own runs outside this timer.
    QMetaObject::invokeMethod(top, [step, top] { step.act(top); }, Qt::QueuedConnection);
  }
  QTimer timer_;
  QElapsedTimer deadline_;
  std::deque<Step> steps_;
};

inline void Click(QWidget *dialog, const char *name) {
  auto *button = dialog->findChild<QAbstractButton *>(name);
  ASSERT_NE(button, nullptr) << name;
  ASSERT_TRUE(button->isEnabled()) << name;
  QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace fennik::ui
