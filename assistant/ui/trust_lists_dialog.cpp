/*
 * Shows two lists of user names and moves a name across by changing the device first and the lists
 * after. The constructor builds the widgets and starts the read through step_, and Loaded fills
 * model_ from the result. Arrows and double clicks end in Move, which runs a grant or a revocation
 * as a step and hands its result code to the model. The widgets only mirror model_, and a move or
 * a close asked for while a step runs is ignored.
 */
#include "ui/trust_lists_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "ui/look.h"

namespace fennik::ui {
namespace {

QListWidget *List(const char *name, const char *colour, QWidget *parent) {
  auto *list = new QListWidget(parent);
  list->setObjectName(name);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setStyleSheet(QString("QListWidget { background-color: %1; }").arg(colour));
  return list;
}

// An item can be current without being selected, so both are checked; an empty string means that
// no user is picked.
QString Selected(QListWidget *list) {
  QListWidgetItem *item = list->currentItem();
  return item != nullptr && item->isSelected() ? item->text() : QString();
}

}  // namespace

TrustListsDialog::TrustListsDialog(MessageBoxes &boxes, QWidget *parent, Reader read)
    : QDialog(parent),
      boxes_(boxes),
      left_(List("untrusted", "rgb(248, 251, 251)", this)),
      right_(List("trusted", "rgb(244, 251, 247)", this)),
      add_(PlainButton(">>", "add", this)),
      remove_(PlainButton("<<", "remove", this)),
      step_(this) {
  setWindowTitle(Q(text::YourUserCaption(text::kTrustTitle, GetCSPIniValue("usr"))));
  auto *close = PlainButton(text::kClose, "close", this);

  auto *group = new QGroupBox(Q(text::kTrustGroup), this);
  auto *grid = new QGridLayout(group);
  grid->addWidget(WrappedText(text::kTrustLeftCaption, group), 0, 0);
  grid->addWidget(WrappedText(text::kTrustRightCaption, group), 0, 2);
  grid->addWidget(left_, 1, 0);
  auto *arrows = new QVBoxLayout;
  arrows->addStretch();
  arrows->addWidget(add_);
  arrows->addWidget(remove_);
  arrows->addStretch();
  grid->addLayout(arrows, 1, 1);
  grid->addWidget(right_, 1, 2);
  auto *row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(close);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(text::kTrustText1, this));
  layout->addWidget(WrappedText(text::kTrustText2, this));
  layout->addWidget(group, 1);
  layout->addWidget(WrappedText(text::kTrustText3, this));
  layout->addLayout(row);
  ApplySharedLook(this);
  resize(640, 560);

  connect(add_, &QPushButton::clicked, this, &TrustListsDialog::Add);
  connect(remove_, &QPushButton::clicked, this, &TrustListsDialog::Remove);
  connect(left_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
    // Move reads the list's selection, not the clicked item, so the item is made current first.
    left_->setCurrentItem(item);
    Add();
  });
  connect(right_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
    right_->setCurrentItem(item);
    Remove();
  });
  connect(close, &QPushButton::clicked, this, &TrustListsDialog::reject);

  step_.Run<TrustLists::Snapshot>(std::move(read),
                                  [this](TrustLists::Snapshot snapshot) { Loaded(snapshot); });
}

void TrustListsDialog::Loaded(const TrustLists::Snapshot &snapshot) {
  const Notice failure = model_.Fill(snapshot);
  // The lists are filled and loaded_ is set before the notice, so a failure is reported over a
  // dialog that already shows its state.
  Show();
  loaded_ = true;
  failure.ShowOn(boxes_);
}

void TrustListsDialog::Show() {
  for (auto [list, names] : {std::pair{left_, &model_.left()}, std::pair{right_, &model_.right()}}) {
    // Clearing also drops the selection, so after a move the user has to pick a name again before
    // the next one.
    list->clear();
    for (const std::string &name : *names) list->addItem(QString::fromStdString(name));
  }
}

void TrustListsDialog::Add() { Move(true); }
void TrustListsDialog::Remove() { Move(false); }

void TrustListsDialog::Move(bool grant) {
  if (step_.running()) return;
  const std::string name = Selected(grant ? left_ : right_).toStdString();
  if (name.empty()) {
    boxes_.Show(MessageKind::kError, std::string(grant ? text::kTrustSelectLeft : text::kTrustSelectRight));
    return;
  }
  // Read here on the GUI thread and copied into the step, so the work never touches model_ from
  // another thread.
  const bool directory = model_.directory();
  step_.Run<int32_t>(
      [grant, directory, name] { return grant ? TrustLists::Grant(directory, name) : TrustLists::Revoke(directory, name); },
      [this, grant, name](int32_t code) {
        // The model takes in the result code first, and Show then redraws both lists from it,
        // whatever the code was.
        const Notice notice = grant ? model_.Granted(name, code) : model_.Revoked(name, code);
        Show();
        notice.ShowOn(boxes_);
      });
}

void TrustListsDialog::reject() {
  // The Close button, Escape and the window's own close all come here; they are ignored during a
  // step, whose result handler still uses this dialog.
  if (!step_.running()) QDialog::reject();
}

int RunTrustListsDialog(MessageBoxes &boxes, QWidget *parent) {
  TrustListsDialog dialog(boxes, parent);
  return dialog.exec();
}

}  // namespace fennik::ui
