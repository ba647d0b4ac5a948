/*
 * Edits the containers of bag_ in a table, where each finished edit goes straight to a model
 * function that returns an EditOutcome. After kSaved the table is rebuilt from the bag by
 * fillRows(); after other outcomes the row is left, restored or dropped, and report() tells the
 * user if there is something to say. A row is identified by the name kept under kNameRole, not by
 * its visible text. The key names come from the worker through the event loop. Adding, removing
 * and choosing do nothing while the chooser is open or the dialog is closing.
 */
#include "ui/containers_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/texts.h"
#include "ui/look.h"
#include "ui/widgets.h"

namespace kelagent::ui {

namespace {
constexpr int kNameRole = Qt::UserRole;  // the container's name in the table ("" for a row added with "+")
}  // namespace

ContainersDialog::ContainersDialog(qelvocsp::CConfigBag &bag, UiServices &services, QWidget *parent)
    : WorkerDialog(parent), bag_(bag), services_(services) {
  setObjectName("containers_dialog");
  setWindowTitle(Q(text::kContainersTitle));
  setModal(true);
  ApplyAgentLook(this);

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(HsmUserLine(bag_.usr, this));

  table_ = new QTableWidget(0, 3, this);
  table_->setObjectName("containers");
  table_->setHorizontalHeaderLabels({Q(text::kContainerColumn), Q(text::kSignatureKeyColumn), Q(text::kExchangeKeyColumn)});
  for (int c = 0; c < 3; ++c) table_->setColumnWidth(c, 203);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  EditInPlace(table_, 0, kMaxContainerName,
              [this](int row, const QString &text, bool cancelled) { finishNameEdit(row, text, cancelled); });
  // The signal comes for clicks in the name column as well; chooseKey() ignores those.
  connect(table_, &QTableWidget::cellClicked, this, &ContainersDialog::chooseKey);
  layout->addWidget(table_);

  auto *combo = new QComboBox(this);
  combo->setObjectName("key_chooser");
  // Must be set before lineEdit() is used, which returns null for a combo box that is not
  // editable. NoInsert keeps typed names out of the list.
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->lineEdit()->setMaxLength(kMaxKeyName);
  chooser_ = new CellChooser(table_, combo,
                             [this](int row, int column, const QString &text) { finishKeyEdit(row, column, text); });

  auto *buttons = new QHBoxLayout();
  add_ = MakeButton("add", "+", this);
  remove_ = MakeButton("remove", "-", this);
  quit_ = MakeButton("quit", text::kQuit, this);
  MarkQuitButton(quit_);
  buttons->addWidget(add_);
  buttons->addWidget(remove_);
  buttons->addStretch();
  buttons->addWidget(quit_);
  layout->addLayout(buttons);
  connect(add_, &QPushButton::clicked, this, &ContainersDialog::addRow);
  connect(remove_, &QPushButton::clicked, this, &ContainersDialog::removeRow);
  connect(quit_, &QPushButton::clicked, this, &ContainersDialog::reject);
  resize(660, 360);

  fillRows();
  // Taken on this thread and captured by copy, so the worker's lambda does not read bag_ while the
  // user edits it.
  const HsmLogin login = HsmLogin::From(bag_);
  worker_.Start([this, login] {
    std::vector<std::string> names = FetchRsaKeyNames(login);
    // Widgets may be touched only on the dialog's thread, so the names travel there as a copy in a
    // queued call.
    QMetaObject::invokeMethod(this, [this, names] {
      for (const std::string &name : names) chooser_->combo()->addItem(Q(name));
      // Set after the names are added, and also when the list is empty.
      keys_arrived_ = true;
    }, Qt::QueuedConnection);
  });
}

QList<QWidget *> ContainersDialog::closingControls() const { return {table_, chooser_->combo(), add_, remove_, quit_}; }

// The result tells the caller whether a chooser was open and had to be ended.
bool ContainersDialog::endOpenEdit() {
  if (!chooser_->isOpen()) return false;
  chooser_->Finish();
  return true;
}

// Deletes the existing items, so pointers to them taken before the call are invalid afterwards.
void ContainersDialog::fillRows() {
  table_->setRowCount(0);
  for (const ContainerRow &row : ContainerRows(bag_)) {
    const int r = table_->rowCount();
    table_->insertRow(r);
    auto *name = new QTableWidgetItem(Q(row.name));
    name->setData(kNameRole, Q(row.name));
    table_->setItem(r, 0, name);
    for (int c = 1; c < 3; ++c) {
      auto *key = new QTableWidgetItem(Q(c == 1 ? row.signature_key : row.exchange_key));
      // Not editable, so a double click opens no text editor here; key cells change through the
      // chooser alone.
      key->setFlags(key->flags() & ~Qt::ItemIsEditable);
      table_->setItem(r, c, key);
    }
  }
}

// An outcome without a message passes silently.
void ContainersDialog::report(EditOutcome outcome) {
  if (const char *message = OutcomeMessage(outcome)) {
    services_.Message(outcome == EditOutcome::kSaved ? BoxKind::kInfo : BoxKind::kError, message);
  }
}

void ContainersDialog::addRow() {
  if (chooser_->isOpen() || closing()) return;
  const int r = table_->rowCount();
  table_->insertRow(r);
  auto *name = new QTableWidgetItem();
  // Marks the row as new; nothing enters the bag until its name edit is finished.
  name->setData(kNameRole, QString());
  table_->setItem(r, 0, name);
  for (int c = 1; c < 3; ++c) {
    auto *key = new QTableWidgetItem();
    key->setFlags(key->flags() & ~Qt::ItemIsEditable);
    table_->setItem(r, c, key);
  }
  table_->setCurrentCell(r, 0);
  table_->editItem(name);
}

// A saved name rebuilds the table, which deletes `item`, so that branch must not use it again.
// Otherwise a new row is dropped unless the outcome is kUnchanged, and a named row gets its old
// name back.
void ContainersDialog::finishNameEdit(int row, const QString &text, bool cancelled) {
  QTableWidgetItem *item = table_->item(row, 0);
  if (item == nullptr) return;
  const std::string old_name = item->data(kNameRole).toString().toStdString();
  EditOutcome outcome = FinishNameEdit(&bag_, old_name, text.toStdString(), cancelled);
  if (outcome == EditOutcome::kSaved) {
    fillRows();
  } else if (old_name.empty() && outcome != EditOutcome::kUnchanged) {
    table_->removeRow(row);
  } else {
    item->setText(Q(old_name));
  }
  report(outcome);
}

void ContainersDialog::chooseKey(int row, int column) {
  if (column < 1 || column > 2 || chooser_->isOpen() || closing()) return;
  QTableWidgetItem *name = table_->item(row, 0);
  // A key is bound to a container by name, so a row whose name is not saved yet offers no keys.
  if (name == nullptr || name->data(kNameRole).toString().isEmpty()) return;
  chooser_->Open(row, column, table_->item(row, column)->text());
}

// Column 1 stands for the signature key and column 2 for the exchange key. The cell itself is not
// written here: it changes only when kSaved rebuilds the table, so a refused text leaves the old
// one showing.
void ContainersDialog::finishKeyEdit(int row, int column, const QString &text) {
  const std::string container = table_->item(row, 0)->data(kNameRole).toString().toStdString();
  const std::string old_text = table_->item(row, column)->text().toStdString();
  EditOutcome outcome =
      FinishKeyEdit(&bag_, container, old_text, text.toStdString(), column == 1 ? kAtSignature : kAtKeyExchange);
  if (outcome == EditOutcome::kSaved) fillRows();
  report(outcome);
}

void ContainersDialog::removeRow() {
  if (chooser_->isOpen() || closing()) return;
  const int row = table_->currentRow();
  if (row < 0 || table_->item(row, 0) == nullptr) return;
  EditOutcome outcome = RemoveContainer(&bag_, table_->item(row, 0)->data(kNameRole).toString().toStdString());
  // Here only the table row goes, with no rebuild from the bag.
  if (outcome == EditOutcome::kRemoveRow) table_->removeRow(row);
  if (outcome == EditOutcome::kSaved) fillRows();
  report(outcome);
}

}  // namespace kelagent::ui
