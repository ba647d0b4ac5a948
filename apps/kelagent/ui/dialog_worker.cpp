/*
 * Keeps a dialog from closing while its background job still runs, without freezing the window.
 * DialogWorker runs one job at a time on its own thread and flips done_ under the mutex, so
 * WaitFor can poll it with a time limit. WorkerDialog routes reject, accept and the close event
 * into startClosing, which waits briefly once and then polls from a timer until the job has ended.
 */
#include "ui/dialog_worker.h"

#include <QCloseEvent>
#include <QTimer>

#include "core/texts.h"

namespace kelagent::ui {

namespace {
constexpr std::chrono::milliseconds kWorkerWait{73};
constexpr int kCloseTimerMs = 511;
}  // namespace

DialogWorker::~DialogWorker() {
  if (thread_.joinable()) thread_.join();
}

// Joins the previous thread first, so a second call blocks its caller until the earlier job ends.
// done_ drops before the new thread exists; otherwise WaitFor could still see the old true.
void DialogWorker::Start(std::function<void()> work) {
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  thread_ = std::thread([this, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ended_.notify_all();
  });
}

bool DialogWorker::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_for(lock, limit, [this] { return done_; });
}

WorkerDialog::~WorkerDialog() { worker_.WaitFor(std::chrono::hours(24)); }

// closing_ makes repeated requests do nothing, so only one timer is ever created.
void WorkerDialog::startClosing() {
  if (endOpenEdit() || closing_) return;
  closing_ = true;
  for (QWidget *control : closingControls()) {
    if (control != nullptr) control->setEnabled(false);
  }
  auto finish = [this] {
    // Set before rejecting, so a close event raised by the rejection is let through instead of
    // being ignored.
    finished_ = true;
    QDialog::reject();
  };
  if (worker_.WaitFor(kWorkerWait)) {
    finish();
    return;
  }
  setWindowTitle(QString::fromUtf8(text::kWaitTitle));
  auto *timer = new QTimer(this);
  timer->setObjectName("close_timer");
  connect(timer, &QTimer::timeout, this, [this, timer, finish] {
    if (!worker_.WaitFor(kWorkerWait)) return;
    timer->stop();
    finish();
  });
  timer->start(kCloseTimerMs);
}

void WorkerDialog::reject() {
  if (finished_) {
    QDialog::reject();
  } else {
    startClosing();
  }
}

void WorkerDialog::accept() { reject(); }

void WorkerDialog::closeEvent(QCloseEvent *event) {
  if (finished_) {
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
  startClosing();
}

}  // namespace kelagent::ui
