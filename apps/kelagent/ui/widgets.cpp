/*
 * Lets table cells be edited without the view writing to them: the entered text goes to a
 * callback, which decides what changes. EditInPlace does this with a delegate that stores the text
 * and reports it when the editor closes. CellChooser lays a combo box over one cell, disables the
 * table meanwhile, and funnels picks, keys and focus loss into Finish.
 */
#include "ui/widgets.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QStyledItemDelegate>

#include "core/texts.h"

namespace kelagent::ui {

namespace {

// Reports the editor's text instead of writing it into the cell.
class ReportingDelegate : public QStyledItemDelegate {
 public:
  ReportingDelegate(int max_length, QObject *parent) : QStyledItemDelegate(parent), max_length_(max_length) {}
  QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const override {
    auto *edit = new QLineEdit(parent);
    edit->setMaxLength(max_length_);
    // A new edit starts as not committed, so closing the editor without a commit, as Escape does,
    // counts as cancelled. The fields are mutable because Qt declares these overrides const.
    editing_row = index.row();
    committed = false;
    return edit;
  }
  // The model argument is left unused on purpose: the cell keeps its old text until the callback
  // changes it.
  void setModelData(QWidget *editor, QAbstractItemModel *, const QModelIndex &) const override {
    text = static_cast<QLineEdit *>(editor)->text();
    committed = true;
  }
  mutable int editing_row = -1;
  mutable bool committed = false;
  mutable QString text;

 private:
  int max_length_;
};

}  // namespace

QHBoxLayout *HsmUserLine(const char *user, QWidget *parent) {
  auto *line = new QHBoxLayout();
  line->addWidget(new QLabel(Q(text::kHsmUser), parent));
  auto *usr = new QLabel(Q(user), parent);
  usr->setObjectName("usr");
  line->addWidget(usr, 1);
  return line;
}

QPushButton *MakeButton(const char *name, const char *text, QWidget *parent) {
  auto *button = new QPushButton(Q(text), parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

void EditInPlace(QTableWidget *table, int column, int max_length,
                 std::function<void(int row, const QString &text, bool cancelled)> done) {
  // The table is the delegate's parent because a view does not take ownership of the delegates set
  // on it.
  auto *delegate = new ReportingDelegate(max_length, table);
  if (column < 0) {
    table->setItemDelegate(delegate);
  } else {
    table->setItemDelegateForColumn(column, delegate);
  }
  QObject::connect(delegate, &QAbstractItemDelegate::closeEditor, table,
                   [table, delegate, done](QWidget *, QAbstractItemDelegate::EndEditHint hint) {
                     const int row = delegate->editing_row;
                     // Enter commits first and then closes, giving the text and false; Escape
                     // closes with RevertModelCache and no commit, giving an empty text and true.
                     const bool cancelled = !delegate->committed || hint == QAbstractItemDelegate::RevertModelCache;
                     const QString text = delegate->committed ? delegate->text : QString();
                     delegate->committed = false;
                     // The view is still closing its editor: change the rows afterwards.
                     QMetaObject::invokeMethod(table, [done, row, text, cancelled] { done(row, text, cancelled); },
                                               Qt::QueuedConnection);
                   });
}

CellChooser::CellChooser(QTableWidget *table, QComboBox *combo,
                         std::function<void(int row, int column, const QString &text)> done)
    : QObject(combo), table_(table), combo_(combo), done_(std::move(done)) {
  combo_->hide();
  combo_->installEventFilter(this);
  // An editable combo box keeps the keyboard focus in its inner line edit, so key and focus events
  // have to be watched there as well.
  if (combo_->lineEdit() != nullptr) combo_->lineEdit()->installEventFilter(this);
  connect(combo_, &QComboBox::activated, this, [this](int index) {
    // Puts the picked entry into the edit field, since Finish reads the text from the combo box.
    if (combo_->isEditable()) combo_->setEditText(combo_->itemText(index));
    Finish();
  });
}

void CellChooser::Open(int row, int column, const QString &text) {
  QTableWidgetItem *item = table_->item(row, column);
  // A cell without an item is ignored, and so is a second call while a choice is open.
  if (item == nullptr || isOpen()) return;
  row_ = row;
  column_ = column;
  QRect cell = table_->visualItemRect(item);
  // The cell's position is relative to the viewport, while the combo box is placed in its own
  // parent; mapTo needs that parent to be an ancestor of the viewport.
  cell.moveTopLeft(table_->viewport()->mapTo(combo_->parentWidget(), cell.topLeft()));
  combo_->setGeometry(cell.adjusted(0, 0, 0, 4));
  if (combo_->isEditable()) {
    combo_->setEditText(text);
  } else {
    // A text missing from the list gives index -1: nothing is selected, and Finish would report an
    // empty text.
    combo_->setCurrentIndex(combo_->findText(text));
  }
  table_->setEnabled(false);
  combo_->show();
  combo_->raise();
  combo_->setFocus();
}

void CellChooser::Finish() {
  if (!isOpen()) return;
  const int row = row_, column = column_;
  // Marked closed before hiding, because hiding the combo box raises a focus-out event that must
  // not start another Finish. The callback comes last and may therefore open the chooser again.
  row_ = column_ = -1;
  const QString text = combo_->currentText();
  combo_->hide();
  table_->setEnabled(true);
  table_->setFocus();
  done_(row, column, text);
}

bool CellChooser::eventFilter(QObject *watched, QEvent *event) {
  if (isOpen() && (watched == combo_ || watched == combo_->lineEdit())) {
    if (event->type() == QEvent::FocusOut) {
      auto *focus = static_cast<QFocusEvent *>(event);
      // Opening its own list moves the focus there: the choice goes on.
      if (focus->reason() != Qt::PopupFocusReason && !combo_->view()->isVisible()) {
        // Queued so that the widgets are not hidden and refocused in the middle of Qt's own focus
        // change. If the choice has ended by then, Finish returns at once.
        QMetaObject::invokeMethod(this, &CellChooser::Finish, Qt::QueuedConnection);
      }
    } else if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent *>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        // Escape hands over the current text just like Enter; there is no cancelled state here.
        // Consuming the key keeps it from also closing the surrounding dialog.
        Finish();
        return true;
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kelagent::ui
