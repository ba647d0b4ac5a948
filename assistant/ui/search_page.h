// `CCspSlpPage`: the device search page. When it becomes active it turns Back and Next off and starts
// the search worker on a thread of its own; the worker ends by moving the wizard on (the options page)
// or by ending it. Cancel (or the window going) stops the worker and waits for it.
#pragma once

#include <QWizardPage>

#include <functional>
#include <memory>

#include "core/search/search_worker.h"
#include "ui/setup_ui_bridge.h"
#include "ui/wizard_page.h"

class QLabel;
class QProgressBar;

namespace fennik::ui {

class SearchPage : public WizardPage {
 public:
  // `steps`: what the worker does (null: the real steps); `boxes`: the message boxes.
  SearchPage(MessageBoxes &boxes, std::function<std::unique_ptr<SearchSteps>()> steps = {}, QWidget *parent = nullptr);
  ~SearchPage() override;

  void initializePage() override;
  bool isComplete() const override { return done_ && !end_; }
  // Stops the worker (if any) and waits for it.
  void StopSearch();

  QLabel *status() const { return status_; }
  QProgressBar *progress() const { return progress_; }
  bool searching() const { return worker_thread_.running(); }

 private:
  void StartSearch();
  void Finished(SetupOutcome outcome);

  MessageBoxes &boxes_;
  std::function<std::unique_ptr<SearchSteps>()> make_steps_;
  QLabel *status_;
  QProgressBar *progress_;
  std::unique_ptr<SetupUiBridge> bridge_;
  std::unique_ptr<SearchSteps> steps_;
  std::unique_ptr<SearchWorker> worker_;
  WorkerThread worker_thread_;
  bool done_ = false;
  bool end_ = false;
};

}  // namespace fennik::ui
