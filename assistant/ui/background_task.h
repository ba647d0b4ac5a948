// Slow work (a network check, a child process) run off the GUI thread; its result comes back to the GUI
// thread as a queued call on a receiver. The task's owner joins the thread when it goes.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <functional>
#include <thread>

namespace fennik::ui {

class BackgroundTask {
 public:
  BackgroundTask() = default;
  ~BackgroundTask() { Join(); }
  BackgroundTask(const BackgroundTask &) = delete;
  BackgroundTask &operator=(const BackgroundTask &) = delete;

  bool running() const { return running_; }

  template <typename T>
  void Start(QObject *receiver, std::function<T()> work, std::function<void(T)> done) {
    Join();
    running_ = true;
    thread_ = std::thread([this, receiver, work = std::move(work), done = std::move(done)] {
      T result = work();
      QMetaObject::invokeMethod(
          receiver,
          [this, done, result] {
            running_ = false;
            done(result);
          },
          Qt::QueuedConnection);
    });
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace fennik::ui
