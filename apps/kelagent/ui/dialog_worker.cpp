#include "ui/dialog_worker.h"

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

bool CloseAfterWorker(QWidget *dialog, DialogWorker &worker, const QList<QWidget *> &controls,
                      std::function<void()> finish) {
  for (QWidget *control : controls) {
    if (control != nullptr) control->setEnabled(false);
  }
  if (worker.WaitFor(kWorkerWait)) {
    finish();
    return true;
  }
  dialog->setWindowTitle(QString::fromUtf8(text::kWaitTitle));
  auto *timer = new QTimer(dialog);
  timer->setObjectName("close_timer");
  QObject::connect(timer, &QTimer::timeout, dialog, [timer, &worker, finish] {
    if (!worker.WaitFor(kWorkerWait)) return;
    timer->stop();
    finish();
  });
  timer->start(kCloseTimerMs);
  return false;
}

}  // namespace kelagent::ui
