// The HSM listing of the containers and certificates dialogs runs on a thread of its own; the dialog does not
// close before it has ended: all controls are disabled, and when the worker has not ended within 73 ms the
// title becomes "Por favor, aguarde..." and a 511 ms timer closes the dialog once it has (each tick waits up
// to 73 ms).
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QTimer;

namespace kelagent::ui {

class DialogWorker {
 public:
  DialogWorker() = default;
  ~DialogWorker();  // joins the thread
  DialogWorker(const DialogWorker &) = delete;
  DialogWorker &operator=(const DialogWorker &) = delete;

  // Runs `work` on a new thread.
  void Start(std::function<void()> work);
  // True when the worker has ended (or never started), waiting up to `limit` for it.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = true;
};

// Closes `dialog` by `finish` (on the user-interface thread) as soon as `worker` has ended, under the rule
// above. `controls` are disabled at once. Returns true when the dialog was finished at once.
bool CloseAfterWorker(QWidget *dialog, DialogWorker &worker, const QList<QWidget *> &controls,
                      std::function<void()> finish);

}  // namespace kelagent::ui
