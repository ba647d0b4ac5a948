// The window side of the SetupUi port: a worker thread's calls are carried to the GUI thread and the
// worker waits for each one (a blocking queued call). Made on the GUI thread.
//
// Closing the bridge (when the page goes, or the user cancels) makes every later call return at once
// with a neutral answer (OK, No), and calls already waiting are answered the same way; the page then
// waits for its worker with `WorkerThread::StopAndJoin`, which keeps the GUI thread's events moving so
// that a worker blocked in a call is never left waiting.
#pragma once

#include <QObject>
#include <QWidget>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>

#include "core/ports/setup_ui.h"

namespace fennik::ui {

// Carries calls of a worker thread to the GUI thread and waits for each (a blocking queued call); made on
// the GUI thread. Once closed, calls return at once with the neutral answer they were given.
class GuiCaller : public QObject {
 public:
  using QObject::QObject;
  void Close() { closed_ = true; }
  bool closed() const { return closed_; }

  // Runs `work` on the GUI thread and gives its result; `when_closed` once closed.
  template <typename R, typename F>
  R RunOnGui(F work, R when_closed) {
    if (closed_) return when_closed;
    if (QThread::currentThread() == thread()) return work();
    R result = when_closed;
    QMetaObject::invokeMethod(
        this, [&] { if (!closed_) result = work(); }, Qt::BlockingQueuedConnection);
    return result;
  }
  template <typename F>
  void RunOnGui(F work) {
    RunOnGui<bool>([&] { work(); return true; }, false);
  }

 private:
  std::atomic<bool> closed_{false};
};

// Message boxes that a worker thread shows through the GUI thread's boxes; once closed, each box is
// answered at once with its neutral answer (OK, No).
class GuiMessageBoxes : public GuiCaller, public MessageBoxes {
 public:
  explicit GuiMessageBoxes(MessageBoxes &boxes, QObject *parent = nullptr) : GuiCaller(parent), boxes_(boxes) {}
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override {
    const MessageAnswer neutral = kind == MessageKind::kQuestion ? MessageAnswer::kNo : MessageAnswer::kOk;
    return RunOnGui<MessageAnswer>([&] { return boxes_.Show(kind, text, title); }, neutral);
  }

 private:
  MessageBoxes &boxes_;
};

class SetupUiBridge : public GuiCaller, public SetupUi {
 public:
  struct Target {
    std::function<void(const std::string &)> set_status;
    std::function<void(int)> set_progress;
    std::function<void(SetupOutcome)> finish;
    MessageBoxes *boxes = nullptr;
    QWidget *owner = nullptr;  // of the dialogs the work opens
  };

  explicit SetupUiBridge(Target target, QObject *parent = nullptr);

  void SetStatus(const std::string &text) override;
  void SetProgress(int value) override;
  void Finish(SetupOutcome outcome) override;
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override;
  void AskCredentials(const CredentialsPrefill &prefill) override;
  std::optional<size_t> ChooseDevice(const std::vector<DeviceRecord> &devices) override;
  std::optional<std::string> AskAddress() override;
  std::optional<std::string> AskInitialisationPassword() override;
  std::optional<std::pair<std::string, std::string>> AskFirstUser() override;
  std::optional<std::string> AskStartPassword(const std::string &address) override;

 private:
  Target target_;
};

// A worker thread that a page owns.
class WorkerThread {
 public:
  WorkerThread() = default;
  ~WorkerThread();
  WorkerThread(const WorkerThread &) = delete;
  WorkerThread &operator=(const WorkerThread &) = delete;

  void Start(std::function<void()> work);
  bool running() const { return thread_.joinable() && !done_; }
  // Closes the caller, then waits for the work to end while the GUI thread's events keep moving.
  void StopAndJoin(GuiCaller &caller);

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
};

}  // namespace fennik::ui
