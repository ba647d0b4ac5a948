// The HSM listing of the containers and certificates dialogs runs on a thread of its own; the dialog does not
// close before it has ended: all controls are disabled, and when the worker has not ended within 73 ms the
// title becomes "Por favor, aguarde..." and a 511 ms timer closes the dialog once it has (each tick waits up
// to 73 ms).
#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class QCloseEvent;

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

// A dialog with such a worker: "Sair", Escape, Enter and the window's close button all close it under the
// rule above; while an edit of the dialog is open they end that edit instead.
class WorkerDialog : public QDialog {
  Q_OBJECT
 public:
  using QDialog::QDialog;
  ~WorkerDialog() override;

 public slots:
  void reject() override;
  void accept() override;

 protected:
  void closeEvent(QCloseEvent *event) override;
  // Ends an open edit; true when there was one (the dialog then stays).
  virtual bool endOpenEdit() { return false; }
  // The controls disabled while the dialog waits for its worker.
  virtual QList<QWidget *> closingControls() const = 0;
  bool closing() const { return closing_; }

  DialogWorker worker_;

 private:
  void startClosing();
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace kelagent::ui
