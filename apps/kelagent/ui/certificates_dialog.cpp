/*
 * Lists certificates beside the container each belongs to, and lets the user choose another
 * container and store that link. The constructor fills the table from the store at once and then
 * fetches the HSM's RSA keys on the worker, with the controls disabled until the keys come back to
 * the window's thread through a queued call. A choice made in the container cell changes only
 * rows_ and the table; associate passes it on. Table row and rows_ index are the same number
 * throughout, so both must keep the same order.
 */
#include "ui/certificates_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/texts.h"
#include "ui/look.h"
#include "ui/widgets.h"

namespace kelagent::ui {

namespace {
// The values are the column positions, so they must match the order of the header labels and
// widths set in the constructor.
enum Column { kIssuedTo = 0, kContainer = 1, kThumbprint = 2, kMeta = 3 };
}  // namespace

CertificatesDialog::CertificatesDialog(qelvocsp::CConfigBag &bag, UiServices &services,
                                       std::optional<qelvo::certstore::Store> store, QWidget *parent)
    : WorkerDialog(parent), bag_(bag), services_(services), store_(std::move(store)) {
  setObjectName("certificates_dialog");
  ApplyAgentLook(this);

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(HsmUserLine(bag_.usr, this));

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
  // Cells cannot be typed into; the container text changes only through the chooser, which keeps
  // rows_ and the table in step.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  connect(table_, &QTableWidget::cellClicked, this, &CertificatesDialog::chooseContainer);
  connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int, int) { view(); });
  layout->addWidget(table_);

  auto *combo = new QComboBox(this);
  combo->setObjectName("container_chooser");
  // Nothing is written yet: "Associar" does that.
  chooser_ = new CellChooser(table_, combo, [this](int row, int, const QString &text) {
    // An empty choice or the container already in the row changes nothing.
    if (!text.isEmpty() && text.toStdString() != rows_[static_cast<size_t>(row)].container) {
      setRowContainer(row, text.toStdString());
    }
  });

  auto *buttons = new QHBoxLayout();
  view_ = MakeButton("view", text::kView, this);
  associate_ = MakeButton("associate", text::kAssociate, this);
  quit_ = MakeButton("quit", text::kQuit, this);
  buttons->addStretch();
  buttons->addWidget(view_);
  buttons->addWidget(associate_);
  buttons->addWidget(quit_);
  layout->addLayout(buttons);
  connect(view_, &QPushButton::clicked, this, &CertificatesDialog::view);
  connect(associate_, &QPushButton::clicked, this, &CertificatesDialog::associate);
  connect(quit_, &QPushButton::clicked, this, &CertificatesDialog::reject);
  resize(980, 400);

  // Without a store rows_ stays empty and the table has no rows; showEvent then reports the
  // reason.
  if (store_) rows_ = CertificateRows(store_->List());
  fillRows();
  setBusy(true);
  // The login is taken from the bag here and captured by value, so the worker's function does not
  // read bag_ while the window may be using it.
  const HsmLogin login = HsmLogin::From(bag_);
  worker_.Start([this, login] {
    std::vector<HsmKey> keys = FetchRsaPublicKeys(login);
    // The queued call runs on the window's thread, so keys_ and the widgets are touched only
    // there. An empty key list ends the busy state too, but once closing has begun the controls
    // are left as they are.
    QMetaObject::invokeMethod(this, [this, keys] {
      keys_ = keys;
      keys_arrived_ = true;
      if (!closing()) setBusy(false);
    }, Qt::QueuedConnection);
  });
}

void CertificatesDialog::showEvent(QShowEvent *event) {
  WorkerDialog::showEvent(event);
  // A window can get several show events, so the flag limits the message to one. It is queued so
  // that it appears after the show event has been handled and not in the middle of it.
  if (!store_ && !store_reported_) {
    store_reported_ = true;
    QMetaObject::invokeMethod(this, [this] { services_.Message(BoxKind::kError, text::kStoreNotOpened); },
                              Qt::QueuedConnection);
  }
}

QList<QWidget *> CertificatesDialog::closingControls() const {
  return {table_, chooser_->combo(), view_, associate_, quit_};
}

// The result says whether a chooser was open and had to be ended.
bool CertificatesDialog::endOpenEdit() {
  if (!chooser_->isOpen()) return false;
  chooser_->Finish();
  return true;
}

void CertificatesDialog::setBusy(bool busy) {
  busy_ = busy;
  setWindowTitle(Q(busy ? text::kFetchingTitle : text::kCertificatesTitle));
  // The casts give the list one element type; a braced list of different pointer types would not
  // compile in this loop.
  for (QWidget *w : {static_cast<QWidget *>(table_), static_cast<QWidget *>(view_),
                     static_cast<QWidget *>(associate_), static_cast<QWidget *>(quit_)}) {
    w->setEnabled(!busy);
  }
}

void CertificatesDialog::fillRows() {
  // Dropping all rows also deletes their items. Rows are then added in the order of rows_, which
  // makes the indexes equal; sorting the table would break that.
  table_->setRowCount(0);
  for (const CertificateRow &row : rows_) {
    const int r = table_->rowCount();
    table_->insertRow(r);
    table_->setItem(r, kIssuedTo, new QTableWidgetItem(Q(row.issued_to)));
    table_->setItem(r, kContainer, new QTableWidgetItem(Q(row.container)));
    table_->setItem(r, kThumbprint, new QTableWidgetItem(Q(row.thumbprint_text)));
    table_->setItem(r, kMeta, new QTableWidgetItem(Q(MetaText(bag_, row.container))));
  }
}

// Changes memory and display only. The meta column is worked out from the container, so both cells
// are rewritten together.
void CertificatesDialog::setRowContainer(int row, const std::string &container) {
  rows_[static_cast<size_t>(row)].container = container;
  table_->item(row, kContainer)->setText(Q(container));
  table_->item(row, kMeta)->setText(Q(MetaText(bag_, container)));
}

void CertificatesDialog::chooseContainer(int row, int column) {
  // Only a click on the container column opens the chooser, and not while keys are being fetched,
  // the window is closing or another choice is open. The range check protects the indexing of
  // rows_ below.
  if (busy_ || closing() || column != kContainer || chooser_->isOpen() || row < 0 ||
      row >= static_cast<int>(rows_.size())) {
    return;
  }
  QComboBox *combo = chooser_->combo();
  // One combo serves all rows, so the entries of the previous row must go first.
  combo->clear();
  // What is offered depends on this certificate's public key, matched against the bag's containers
  // and the keys fetched from the HSM.
  for (const ContainerChoice &choice : MatchingContainers(bag_, keys_, rows_[static_cast<size_t>(row)].public_key)) {
    combo->addItem(Q(choice.container));
  }
  chooser_->Open(row, column, table_->item(row, kContainer)->text());
}

int CertificatesDialog::selectedRow() {
  const int row = table_->currentRow();
  // A table can have a current row with nothing selected, so both are checked. The user is told
  // here, and callers just stop on -1.
  if (row < 0 || row >= static_cast<int>(rows_.size()) || table_->selectedItems().isEmpty()) {
    services_.Message(BoxKind::kError, text::kSelectCertificate);
    return -1;
  }
  return row;
}

void CertificatesDialog::associate() {
  if (busy_ || closing()) return;
  const int row = selectedRow();
  if (row < 0) return;
  const CertificateRow &r = rows_[static_cast<size_t>(row)];
  // r.container is the container now shown in the row, including one chosen but not stored yet. A
  // missing store is passed as null, and the outcome brings the message for success and failure
  // alike.
  Outcome outcome = AssociateCertificate(store_ ? &*store_ : nullptr, bag_, keys_, r, r.container);
  services_.Message(outcome.kind, outcome.message);
}

void CertificatesDialog::view() {
  if (busy_ || closing()) return;
  const int row = selectedRow();
  if (row < 0) return;
  // The certificate is looked up again by thumbprint, because the store may have changed since the
  // list was made; if it is gone the user is told so.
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

}  // namespace kelagent::ui
