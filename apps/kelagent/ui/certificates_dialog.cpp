#include "ui/certificates_dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/texts.h"
#include "ui/look.h"

namespace kelagent::ui {

namespace {

QString Q(const char *text) { return QString::fromUtf8(text); }
QString Q(const std::string &text) { return QString::fromStdString(text); }

enum Column { kIssuedTo = 0, kContainer = 1, kThumbprint = 2, kMeta = 3 };

QPushButton *Button(const char *name, const char *text, QWidget *parent) {
  auto *button = new QPushButton(Q(text), parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

}  // namespace

CertificatesDialog::CertificatesDialog(qelvocsp::CConfigBag &bag, UiServices &services,
                                       std::optional<qelvo::certstore::Store> store, QWidget *parent)
    : QDialog(parent), bag_(bag), services_(services), store_(std::move(store)) {
  setObjectName("certificates_dialog");
  ApplyAgentLook(this);

  auto *layout = new QVBoxLayout(this);
  auto *user = new QHBoxLayout();
  user->addWidget(new QLabel(Q(text::kHsmUser), this));
  auto *usr = new QLabel(Q(std::string(bag_.usr)), this);
  usr->setObjectName("usr");
  user->addWidget(usr, 1);
  layout->addLayout(user);

  table_ = new QTableWidget(0, 4, this);
  table_->setObjectName("certificates");
  table_->setHorizontalHeaderLabels(
      {Q(text::kIssuedToColumn), Q(text::kContainerColumn), Q(text::kThumbprintColumn), Q(text::kMetaColumn)});
  // Wide enough for a thumbprint on one line.
  const int widths[] = {200, 150, 400, 180};
  for (int c = 0; c < 4; ++c) table_->setColumnWidth(c, widths[c]);
  table_->setWordWrap(false);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  connect(table_, &QTableWidget::cellClicked, this, &CertificatesDialog::chooseContainer);
  connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int, int) { view(); });
  layout->addWidget(table_);

  chooser_ = new QComboBox(this);
  chooser_->setObjectName("container_chooser");
  chooser_->hide();
  chooser_->installEventFilter(this);
  connect(chooser_, &QComboBox::activated, this, [this](int) { finishChoice(); });

  auto *buttons = new QHBoxLayout();
  view_ = Button("view", text::kView, this);
  associate_ = Button("associate", text::kAssociate, this);
  quit_ = Button("quit", text::kQuit, this);
  buttons->addStretch();
  buttons->addWidget(view_);
  buttons->addWidget(associate_);
  buttons->addWidget(quit_);
  layout->addLayout(buttons);
  connect(view_, &QPushButton::clicked, this, &CertificatesDialog::view);
  connect(associate_, &QPushButton::clicked, this, &CertificatesDialog::associate);
  connect(quit_, &QPushButton::clicked, this, &CertificatesDialog::reject);
  resize(980, 400);

  if (store_) rows_ = CertificateRows(store_->List());
  fillRows();
  setBusy(true);
  const HsmLogin login = HsmLogin::From(bag_);
  worker_.Start([this, login] {
    std::vector<HsmKey> keys = FetchRsaPublicKeys(login);
    QMetaObject::invokeMethod(this, [this, keys] {
      keys_ = keys;
      keys_arrived_ = true;
      if (!closing_) setBusy(false);
    }, Qt::QueuedConnection);
  });
}

CertificatesDialog::~CertificatesDialog() { worker_.WaitFor(std::chrono::hours(24)); }

void CertificatesDialog::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  if (!store_ && !store_reported_) {
    store_reported_ = true;
    QMetaObject::invokeMethod(this, [this] { services_.Message(BoxKind::kError, text::kStoreNotOpened); },
                              Qt::QueuedConnection);
  }
}

void CertificatesDialog::setBusy(bool busy) {
  busy_ = busy;
  setWindowTitle(Q(busy ? text::kFetchingTitle : text::kCertificatesTitle));
  for (QWidget *w : {static_cast<QWidget *>(table_), static_cast<QWidget *>(view_),
                     static_cast<QWidget *>(associate_), static_cast<QWidget *>(quit_)}) {
    w->setEnabled(!busy);
  }
}

void CertificatesDialog::fillRows() {
  table_->setRowCount(0);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const CertificateRow &row = rows_[i];
    const int r = table_->rowCount();
    table_->insertRow(r);
    table_->setItem(r, kIssuedTo, new QTableWidgetItem(Q(row.issued_to)));
    table_->setItem(r, kContainer, new QTableWidgetItem(Q(row.container)));
    table_->setItem(r, kThumbprint, new QTableWidgetItem(Q(row.thumbprint_text)));
    table_->setItem(r, kMeta, new QTableWidgetItem(Q(MetaText(bag_, row.container))));
  }
}

void CertificatesDialog::setRowContainer(int row, const std::string &container) {
  rows_[static_cast<size_t>(row)].container = container;
  table_->item(row, kContainer)->setText(Q(container));
  table_->item(row, kMeta)->setText(Q(MetaText(bag_, container)));
}

void CertificatesDialog::chooseContainer(int row, int column) {
  if (busy_ || closing_ || column != kContainer || chooser_row_ >= 0 || row < 0 ||
      row >= static_cast<int>(rows_.size())) {
    return;
  }
  chooser_row_ = row;
  chooser_->clear();
  for (const ContainerChoice &choice : MatchingContainers(bag_, keys_, rows_[static_cast<size_t>(row)].public_key)) {
    chooser_->addItem(Q(choice.container));
  }
  chooser_->setCurrentIndex(chooser_->findText(table_->item(row, kContainer)->text()));
  QRect cell = table_->visualItemRect(table_->item(row, kContainer));
  cell.moveTopLeft(table_->viewport()->mapTo(this, cell.topLeft()));
  chooser_->setGeometry(cell.adjusted(0, 0, 0, 4));
  table_->setEnabled(false);
  chooser_->show();
  chooser_->raise();
  chooser_->setFocus();
}

void CertificatesDialog::finishChoice() {
  if (chooser_row_ < 0) return;
  const int row = chooser_row_;
  chooser_row_ = -1;
  const std::string text = chooser_->currentText().toStdString();
  chooser_->hide();
  table_->setEnabled(true);
  table_->setFocus();
  // Nothing is written yet: "Associar" does that.
  if (!text.empty() && text != rows_[static_cast<size_t>(row)].container) setRowContainer(row, text);
}

void CertificatesDialog::associate() {
  if (busy_ || closing_) return;
  const int row = table_->currentRow();
  if (row < 0 || row >= static_cast<int>(rows_.size()) || table_->selectedItems().isEmpty()) {
    services_.Message(BoxKind::kError, text::kSelectCertificate);
    return;
  }
  const CertificateRow &r = rows_[static_cast<size_t>(row)];
  Outcome outcome = AssociateCertificate(store_ ? &*store_ : nullptr, bag_, keys_, r, r.container);
  services_.Message(outcome.kind, outcome.message);
}

void CertificatesDialog::view() {
  if (busy_ || closing_) return;
  const int row = table_->currentRow();
  if (row < 0 || row >= static_cast<int>(rows_.size()) || table_->selectedItems().isEmpty()) {
    services_.Message(BoxKind::kError, text::kSelectCertificate);
    return;
  }
  std::optional<qelvo::certstore::StoredCertificate> stored =
      store_ ? store_->Find(rows_[static_cast<size_t>(row)].thumbprint) : std::nullopt;
  if (!stored) {
    services_.Message(BoxKind::kError, text::kCertificateMissing);
    return;
  }
  std::string text = qelvo::certstore::CertificateText(stored->der);
  if (text.empty()) {
    services_.Message(BoxKind::kError, text::kCannotShowCertificate);
    return;
  }
  services_.ShowText(text::kViewerTitle, text);
}

bool CertificatesDialog::eventFilter(QObject *watched, QEvent *event) {
  if (chooser_row_ >= 0 && watched == chooser_) {
    if (event->type() == QEvent::FocusOut) {
      auto *focus = static_cast<QFocusEvent *>(event);
      if (focus->reason() != Qt::PopupFocusReason && !chooser_->view()->isVisible()) {
        QMetaObject::invokeMethod(this, &CertificatesDialog::finishChoice, Qt::QueuedConnection);
      }
    } else if (event->type() == QEvent::KeyPress) {
      auto *key = static_cast<QKeyEvent *>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) {
        finishChoice();
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void CertificatesDialog::startClosing() {
  if (chooser_row_ >= 0) {
    finishChoice();
    return;
  }
  if (closing_) return;
  closing_ = true;
  CloseAfterWorker(this, worker_, {table_, chooser_, view_, associate_, quit_}, [this] {
    finished_ = true;
    QDialog::reject();
  });
}

void CertificatesDialog::reject() {
  if (finished_) {
    QDialog::reject();
    return;
  }
  startClosing();
}

void CertificatesDialog::accept() { reject(); }

void CertificatesDialog::closeEvent(QCloseEvent *event) {
  if (finished_) {
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
  startClosing();
}

}  // namespace kelagent::ui
