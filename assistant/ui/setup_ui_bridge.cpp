#include "ui/setup_ui_bridge.h"

#include <QCoreApplication>

namespace fennik::ui {

SetupUiBridge::SetupUiBridge(Target target, QObject *parent) : QObject(parent), target_(std::move(target)) {}

void SetupUiBridge::SetStatus(const std::string &text) {
  RunOnGui([&] { if (target_.set_status) target_.set_status(text); });
}

void SetupUiBridge::SetProgress(int value) {
  RunOnGui([&] { if (target_.set_progress) target_.set_progress(value); });
}

void SetupUiBridge::Finish(SetupOutcome outcome) {
  RunOnGui([&] { if (target_.finish) target_.finish(outcome); });
}

MessageAnswer SetupUiBridge::Show(MessageKind kind, const std::string &text, const std::string &title) {
  const MessageAnswer neutral = kind == MessageKind::kQuestion ? MessageAnswer::kNo : MessageAnswer::kOk;
  return RunOnGui<MessageAnswer>(
      [&] { return target_.boxes != nullptr ? target_.boxes->Show(kind, text, title) : neutral; }, neutral);
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::Start(std::function<void()> work) {
  if (thread_.joinable()) thread_.join();
  done_ = false;
  thread_ = std::thread([this, work = std::move(work)] {
    work();
    done_ = true;
  });
}

void WorkerThread::StopAndJoin(SetupUiBridge &bridge) {
  bridge.Close();
  while (thread_.joinable() && !done_) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace fennik::ui
