#include "ui/containers_dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/texts.h"
#include "ui/look.h"

namespace kelagent::ui {

namespace {

QString Q(const char *text) { return QString::fromUtf8(text); }
QString Q(const std::string &text) { return QString::fromStdString(text); }

constexpr int kNameRole = Qt::UserRole;  // the container's name in the table ("" for a row added with "+")

// The in-place editor of the name column: it reports the text and whether the edit was cancelled, and leaves
// the cell to the dialog, which writes the table first.
class NameDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const override {
    auto *edit = new QLineEdit(parent);
    edit->setMaxLength(kMaxContainerName);
    editing_row = index.row();
    committed = false;
    return edit;
  }
  void setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &) const override {
    text = static_cast<QLineEdit *>(editor)->text();
    committed = true;
  }
  mutable int editing_row = -1;
  mutable bool committed = false;
  mutable QString text;
};

QPushButton *Button(const char *name, const char *text, QWidget *parent) {
  auto *button = new QPushButton(Q(text), parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

}  // namespace

ContainersDialog::ContainersDialog(qelvocsp::CConfigBag &bag, UiServices &services, QWidget *parent)
    : QDialog(parent), bag_(bag), services_(services) {
  setObjectName("containers_dialog");
  setWindowTitle(Q(text::kContainersTitle));
  setModal(true);
  ApplyAgentLook(this);

  auto *layout = new QVBoxLayout(this);
  auto *user = new QHBoxLayout();
  user->addWidget(new QLabel(Q(text::kHsmUser), this));
  auto *usr = new QLabel(Q(std::string(bag_.usr)), this);
  usr->setObjectName("usr");
  user->addWidget(usr, 1);
  layout->addLayout(user);

  table_ = new QTableWidget(0, 3, this);
  table_->setObjectName("containers");
  table_->setHorizontalHeaderLabels({Q(text::kContainerColumn), Q(text::kSignatureKeyColumn), Q(text::kExchangeKeyColumn)});
  for (int c = 0; c < 3; ++c) table_->setColumnWidth(c, 203);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setShowGrid(true);
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  auto *names = new NameDelegate(table_);
  table_->setItemDelegateForColumn(0, names);
  connect(names, &QAbstractItemDelegate::closeEditor, this, [this, names](QWidget *, QAbstractItemDelegate::EndEditHint hint) {
    const int row = names->editing_row;
    const bool cancelled = !names->committed || hint == QAbstractItemDelegate::RevertModelCache;
    const QString text = names->committed ? names->text : QString();
    names->committed = false;
    // The view is still closing its editor: change the rows afterwards.
    QMetaObject::invokeMethod(this, [this, row, text, cancelled] { finishNameEdit(row, text, cancelled); },
                              Qt::QueuedConnection);
  });
  connect(table_, &QTableWidget::cellClicked, this, &ContainersDialog::chooseKey);
  layout->addWidget(table_);

  chooser_ = new QComboBox(this);
  chooser_->setObjectName("key_chooser");
  chooser_->setEditable(true);
  chooser_->setInsertPolicy(QComboBox::NoInsert);
  chooser_->lineEdit()->setMaxLength(kMaxKeyName);
  chooser_->hide();
  chooser_->installEventFilter(this);
  chooser_->lineEdit()->installEventFilter(this);
  connect(chooser_, &QComboBox::activated, this, [this](int index) {
    chooser_->setEditText(chooser_->itemText(index));
    finishKeyEdit();
  });

  auto *buttons = new QHBoxLayout();
  add_ = Button("add", "+", this);
  remove_ = Button("remove", "-", this);
  quit_ = Button("quit", text::kQuit, this);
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
  const HsmLogin login = HsmLogin::From(bag_);
  worker_.Start([this, login] {
    std::vector<std::string> names = FetchRsaKeyNames(login);
    QMetaObject::invokeMethod(this, [this, names] {
      for (const std::string &name : names) chooser_->addItem(Q(name));
      keys_arrived_ = true;
    }, Qt::QueuedConnection);
  });
}

ContainersDialog::~ContainersDialog() { worker_.WaitFor(std::chrono::hours(24)); }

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
      key->setFlags(key->flags() & ~Qt::ItemIsEditable);
      table_->setItem(r, c, key);
    }
  }
}

void ContainersDialog::report(EditOutcome outcome) {
  if (const char *message = OutcomeMessage(outcome)) {
    services_.Message(outcome == EditOutcome::kSaved ? BoxKind::kInfo : BoxKind::kError, message);
  }
}

void ContainersDialog::addRow() {
  if (chooser_row_ >= 0 || closing_) return;
  const int r = table_->rowCount();
  table_->insertRow(r);
  auto *name = new QTableWidgetItem();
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
  if (column < 1 || column > 2 || chooser_row_ >= 0 || closing_) return;
  QTableWidgetItem *name = table_->item(row, 0);
  if (name == nullptr || name->data(kNameRole).toString().isEmpty()) return;
  chooser_row_ = row;
  chooser_column_ = column;
  QRect cell = table_->visualItemRect(table_->item(row, column));
  cell.moveTopLeft(table_->viewport()->mapTo(this, cell.topLeft()));
  chooser_->setGeometry(cell.adjusted(0, 0, 0, 4));
  chooser_->setEditText(table_->item(row, column)->text());
  table_->setEnabled(false);
  chooser_->show();
  chooser_->raise();
  chooser_->setFocus();
}

void ContainersDialog::finishKeyEdit() {
  if (chooser_row_ < 0) return;
  const int row = chooser_row_, column = chooser_column_;
  chooser_row_ = chooser_column_ = -1;
  const std::string text = chooser_->currentText().toStdString();
  chooser_->hide();
  table_->setEnabled(true);
  table_->setFocus();
  const std::string container = table_->item(row, 0)->data(kNameRole).toString().toStdString();
  const std::string old_text = table_->item(row, column)->text().toStdString();
  EditOutcome outcome =
      FinishKeyEdit(&bag_, container, old_text, text, column == 1 ? kAtSignature : kAtKeyExchange);
  if (outcome == EditOutcome::kSaved) fillRows();
  report(outcome);
}

void ContainersDialog::removeRow() {
  if (chooser_row_ >= 0 || closing_) return;
  const int row = table_->currentRow();
  if (row < 0 || table_->item(row, 0) == nullptr) return;
  EditOutcome outcome = RemoveContainer(&bag_, table_->item(row, 0)->data(kNameRole).toString().toStdString());
  if (outcome == EditOutcome::kRemoveRow) table_->removeRow(row);
  if (outcome == EditOutcome::kSaved) fillRows();
  report(outcome);
}

bool ContainersDialog::eventFilter(QObject *watched, QEvent *event) {
  if (chooser_row_ >= 0 && (watched == chooser_ || watched == chooser_->lineEdit())) {
    if (event->type() == QEvent::FocusOut) {
      auto *focus = static_cast<QFocusEvent *>(event);
      // Opening its own list moves the focus to the list: the edit goes on.
      if (focus->reason() != Qt::PopupFocusReason && !chooser_->view()->isVisible()) {
        QMetaObject::invokeMethod(this, &ContainersDialog::finishKeyEdit, Qt::QueuedConnection);
      }
    } else if (event->type() == QEvent::KeyPress) {
      auto *key = static_cast<QKeyEvent *>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) {
        finishKeyEdit();
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

void ContainersDialog::startClosing() {
  if (chooser_row_ >= 0) {
    finishKeyEdit();
    return;
  }
  if (closing_) return;
  closing_ = true;
  CloseAfterWorker(this, worker_, {table_, chooser_, add_, remove_, quit_}, [this] {
    finished_ = true;
    QDialog::reject();
  });
}

void ContainersDialog::reject() {
  if (finished_) {
    QDialog::reject();
    return;
  }
  startClosing();
}

void ContainersDialog::accept() { reject(); }

void ContainersDialog::closeEvent(QCloseEvent *event) {
  if (finished_) {
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
  startClosing();
}

}  // namespace kelagent::ui
