#include "ui/issuance/issuance_processing.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/ra/issuance_texts.h"
#include "ui/issuance/issuance_dialogs.h"
#include "ui/look.h"

namespace fennik::ui {
namespace {

// The issuance's port over the bridge that carries a worker's calls to the window's thread.
class BridgedIssuanceUi : public IssuanceUi {
 public:
  explicit BridgedIssuanceUi(SetupUiBridge &bridge) : bridge_(bridge) {}
  void SetStatus(const std::string &text) override { bridge_.SetStatus(text); }
  void SetProgress(int value) override { bridge_.SetProgress(value); }
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override {
    return bridge_.Show(kind, text, title);
  }

 private:
  SetupUiBridge &bridge_;
};

}  // namespace

IssuanceProcessingDialog::IssuanceProcessingDialog(const IssuanceServices &services, MessageBoxes *boxes,
                                                   QWidget *parent)
    : QDialog(parent), qt_boxes_(this) {
  const std::string_view caption = text::issuance::kProcessingCaption;
  setWindowTitle(QString::fromUtf8(caption.data(), static_cast<int>(caption.size())));
  setWindowIcon(QIcon(IconPixmap()));
  setModal(true);
  ApplySharedLook(this);
  status_ = new QLabel(this);
  status_->setObjectName("c1043");
  status_->setWordWrap(true);
  status_->setMinimumHeight(48);
  progress_ = new QProgressBar(this);
  progress_->setObjectName("c1041");
  progress_->setRange(0, 100);
  progress_->setValue(0);
  cancel_ = new QPushButton("Cancelar", this);
  cancel_->setObjectName("cancel");
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(progress_);
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(cancel_);
  layout->addLayout(row);
  resize(520, 150);

  bridge_ = std::make_unique<SetupUiBridge>(
      SetupUiBridge::Target{
          .set_status = [this](const std::string &text) { status_->setText(QString::fromStdString(text)); },
          .set_progress = [this](int value) { progress_->setValue(value); },
          .finish = [this](SetupOutcome) {
            finished_ = true;
            done(QDialog::Accepted);
          },
          .boxes = boxes != nullptr ? boxes : &qt_boxes_,
          .owner = this},
      this);
  ui_ = std::make_unique<BridgedIssuanceUi>(*bridge_);
  processing_ = std::make_unique<ProcessamentoACVaremma>(
      *ui_, [this](const SDadosAR &ar, const SDadosEmissao &dados) { return ConfirmData(ar, dados); }, services);
}

IssuanceProcessingDialog::~IssuanceProcessingDialog() {
  processing_->Cancelar();
  worker_.StopAndJoin(*bridge_);
}

void IssuanceProcessingDialog::SetLogin(std::string ra_user, std::string ra_password, bool termo_digital) {
  processing_->SetLogin(std::move(ra_user), std::move(ra_password), termo_digital);
}

void IssuanceProcessingDialog::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  if (started_) return;
  started_ = true;
  QTimer::singleShot(100, this, [this] { Start(); });
}

void IssuanceProcessingDialog::Start() {
  if (finished_) return;  // cancelled before the work began
  worker_.Start([this] {
    processing_->IniciaProcessoDeEmissao();
    bridge_->Finish(SetupOutcome::kEnd);
  });
}

bool IssuanceProcessingDialog::ConfirmData(const SDadosAR &ar, const SDadosEmissao &dados) {
  return bridge_->RunOnGui<bool>(
      [&] {
        IssuanceDataDialog confirm(this);
        confirm.Set_AR_CERT_data(dados, ar);
        return confirm.exec() == QDialog::Accepted;
      },
      false);
}

void IssuanceProcessingDialog::reject() {
  if (finished_) {
    QDialog::reject();
    return;
  }
  // The work ends at its next step and then closes the dialog.
  processing_->Cancelar();
  if (!started_) {
    finished_ = true;
    QDialog::reject();
  }
}

void IssuanceProcessingDialog::closeEvent(QCloseEvent *event) {
  if (finished_) {
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
  reject();
}

}  // namespace fennik::ui
