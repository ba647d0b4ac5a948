/*
 * Runs the device search when the wizard reaches this page and moves the wizard according to the
 * result. initializePage resets the page and schedules StartSearch, which builds the bridge, the
 * steps and the worker and runs the worker on its own thread. The worker reports through the
 * bridge, whose last report reaches Finished. StopSearch ends the thread before a new search or
 * the page's destruction.
 */
#include "ui/search_page.h"

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWizard>

#include "core/texts.h"
#include "ui/look.h"

namespace fennik::ui {

SearchPage::SearchPage(MessageBoxes &boxes, std::function<std::unique_ptr<SearchSteps>()> steps, QWidget *parent)
    : WizardPage(parent),
      boxes_(boxes),
      make_steps_(std::move(steps)),
      status_(new QLabel(QString::fromUtf8(text::kSearchStart.data(), static_cast<int>(text::kSearchStart.size())),
                         this)),
      progress_(new QProgressBar(this)) {
  status_->setObjectName("status");
  status_->setWordWrap(true);
  progress_->setObjectName("progress");
  progress_->setRange(0, 100);
  auto *picture = new QLabel(this);
  picture->setPixmap(HeaderPixmap().scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  picture->setAlignment(Qt::AlignCenter);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(progress_);
  layout->addSpacing(24);
  layout->addWidget(picture);
  layout->addStretch();
}

SearchPage::~SearchPage() { StopSearch(); }

void SearchPage::initializePage() {
  StopSearch();
  done_ = false;
  end_ = false;
  progress_->setValue(0);
  // Back and Next stay off while the search runs; Cancel stays on. The sheet sets its buttons after the
  // page change, so this follows it.
  QTimer::singleShot(0, this, [this] {
    if (QWizard *w = wizard(); w != nullptr && w->currentPage() == this) {
      w->button(QWizard::BackButton)->setEnabled(false);
    }
  });
  QTimer::singleShot(100, this, [this] { StartSearch(); });
}

void SearchPage::StartSearch() {
  // The wizard may have left the page during the 100 ms delay, or a search may already be running;
  // in both cases nothing starts.
  if (wizard() == nullptr || wizard()->currentPage() != this || worker_thread_.running()) return;
  // Replacing the bridge and steps is possible only because initializePage has already joined the
  // last worker, which holds references to both.
  bridge_ = std::make_unique<SetupUiBridge>(SetupUiBridge::Target{
      [this](const std::string &t) { status_->setText(QString::fromStdString(t)); },
      [this](int v) { progress_->setValue(v); },
      [this](SetupOutcome o) { Finished(o); },
      &boxes_,
      wizard()});
  steps_ = make_steps_ ? make_steps_() : std::make_unique<SearchSteps>();
  worker_ = std::make_unique<SearchWorker>(*bridge_, *steps_);
  worker_thread_.Start([worker = worker_.get()] { worker->Run(); });
}

void SearchPage::Finished(SetupOutcome outcome) {
  if (outcome == SetupOutcome::kMoveOn) {
    done_ = true;
    emit completeChanged();
    // The delay lets this report return before the page changes. The page is checked again because
    // calling next() from another page would skip a step.
    QTimer::singleShot(100, this, [this] {
      if (wizard() != nullptr && wizard()->currentPage() == this) wizard()->next();
    });
  } else {
    end_ = true;
    QTimer::singleShot(100, this, [this] {
      if (wizard() != nullptr) wizard()->reject();
    });
  }
}

void SearchPage::StopSearch() {
  // Asks the worker to stop first, then waits for its thread. The pointers stay set, so a later
  // call repeats both steps on a worker that has already ended.
  if (worker_) worker_->Stop();
  if (bridge_) worker_thread_.StopAndJoin(*bridge_);
}

}  // namespace fennik::ui
