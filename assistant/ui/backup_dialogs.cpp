/*
 * Takes the user through a device backup or restore in a chain of modal dialogs. RunBackupDialogs
 * asks for the right first if it is lacking, then opens the choice dialog, which opens a file
 * dialog for the chosen mode; a restore also has to pass the typed confirmation. The file and
 * permission dialogs check their fields, hand copies of the texts to a DeviceStep and show the
 * notice it brings back on the GUI thread. Both refuse to close while the step runs. The message
 * port is held by reference all the way down, so it must outlive the dialogs.
 */
#include "ui/backup_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "ui/look.h"

namespace fennik::ui {
namespace {

// The backup dialogs' own background.
void ApplyBackupLook(QDialog *dialog) {
  // The shared look goes first and the background rule is appended to the sheet then in force:
  // setStyleSheet replaces the whole text, so setting the rule alone would drop what was there.
  ApplySharedLook(dialog);
  dialog->setStyleSheet(dialog->styleSheet() + "QDialog { background-color: rgb(255, 250, 255); }");
}

// The stretch keeps the left buttons and the right one at opposite edges; with an empty `left`, as
// in the choice dialog, the right button still sits at the right. The row has no parent until the
// caller adds it to a layout.
QHBoxLayout *ButtonRow(std::initializer_list<QPushButton *> left, QPushButton *right) {
  auto *row = new QHBoxLayout;
  for (QPushButton *b : left) row->addWidget(b);
  row->addStretch();
  row->addWidget(right);
  return row;
}

}  // namespace

std::string ChooseBackupFile(backup::Mode mode, const std::string &initial, QWidget *parent) {
  QFileDialog dialog(parent, Q(text::kBackupFileDialogTitle), QDir::homePath());
  // The text holds its filters in one string joined by ";;", while setNameFilters wants a list: "A
  // (*.a);;B (*.b)" becomes two entries.
  dialog.setNameFilters(Q(text::kBackupFileFilter).split(";;"));
  if (mode == backup::Mode::kBackup) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(QString::fromStdString(initial));
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  // Cancelling and an empty selection both come out as an empty string, which Choose takes as
  // "keep the file already shown".
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first().toStdString();
}

// ---- 208

ConfirmRestoreDialog::ConfirmRestoreDialog(QWidget *parent)
    : QDialog(parent), word_(new QLineEdit(this)), confirm_(PlainButton(text::kConfirmButton, "confirm", this)) {
  setWindowTitle(Q(text::kConfirmTitle));
  word_->setObjectName("word");
  // The field starts empty and textChanged fires only on a change, so the button's first state has
  // to be set by hand.
  confirm_->setEnabled(false);
  auto *cancel = PlainButton(text::kCancel, "cancel", this);
  auto *layout = new QVBoxLayout(this);
  for (std::string_view t : text::kConfirmTexts) layout->addWidget(WrappedText(t, this));
  layout->addWidget(word_);
  layout->addLayout(ButtonRow({confirm_}, cancel));
  ApplyBackupLook(this);
  resize(460, 260);
  // Tested again at each edit, so changing the word after it was right turns the button off again.
  connect(word_, &QLineEdit::textChanged, this,
          [this](const QString &t) { confirm_->setEnabled(backup::IsConfirmWord(t.toStdString())); });
  connect(confirm_, &QPushButton::clicked, this, &ConfirmRestoreDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &ConfirmRestoreDialog::reject);
}

// The word is tested here as well as on the button, so that a call to accept() from elsewhere
// cannot confirm a restore without it.
void ConfirmRestoreDialog::accept() {
  if (backup::IsConfirmWord(word_->text().toStdString())) QDialog::accept();
}

// ---- 206

BackupFileDialog::BackupFileDialog(backup::Mode mode, MessageBoxes &boxes, BackupFileChooser chooser, QWidget *parent)
    : QDialog(parent),
      mode_(mode),
      boxes_(boxes),
      chooser_(std::move(chooser)),
      user_name_(GetCSPIniValue("usr")),
      user_(new QLineEdit(this)),
      password_(DeviceField("password", this, true)),
      file_(new QLineEdit(this)),
      choose_(PlainButton(text::kChooseBackupFile, "choose", this)),
      run_(PlainButton(mode == backup::Mode::kRestore ? text::kRunRestore : text::kRunBackup, "run", this)),
      step_(this) {
  const bool restore = mode == backup::Mode::kRestore;
  setWindowTitle(Q(restore ? text::kRestoreFileTitle : text::kBackupFileTitle));
  user_->setObjectName("user");
  // For display only: RunNow passes on user_name_, read once from the settings when the dialog was
  // made, and not this field's text.
  user_->setReadOnly(true);
  user_->setText(QString::fromStdString(user_name_));
  file_->setObjectName("file");
  // Typing is off, so a path the user picks gets here through Choose, which has already put a
  // backup's name through WithExtension.
  file_->setReadOnly(true);
  auto *close = PlainButton(text::kClose, "close", this);

  auto *group = new QGroupBox(Q(text::kBackupFileGroup), this);
  auto *fields = new QFormLayout(group);
  fields->addRow(Q(text::kUserField), user_);
  fields->addRow(Q(text::kPasswordField), password_);
  fields->addRow(Q(text::kFileField), file_);
  fields->addRow(QString(), choose_);
  auto *explanation = WrappedText(restore ? text::kRestoreFileText : text::kBackupFileText, this);
  explanation->setObjectName("explanation");
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(explanation);
  layout->addWidget(group);
  layout->addStretch();
  layout->addLayout(ButtonRow({run_}, close));
  ApplyBackupLook(this);
  resize(560, 300);

  connect(choose_, &QPushButton::clicked, this, &BackupFileDialog::Choose);
  connect(run_, &QPushButton::clicked, this, &BackupFileDialog::RunNow);
  connect(close, &QPushButton::clicked, this, &BackupFileDialog::reject);
}

void BackupFileDialog::Choose() {
  // A restore has no name to offer, so it passes an empty one. The setting is read at each press,
  // unlike `usr`, which is read once in the constructor.
  const std::string initial = mode_ == backup::Mode::kBackup ? backup::DefaultFileName(GetCSPIniValue("host")) : "";
  std::string path = chooser_(mode_, initial, this);
  if (path.empty()) return;
  if (mode_ == backup::Mode::kBackup) path = backup::WithExtension(std::move(path));
  file_->setText(QString::fromStdString(path));
}

// The order matters: the fields are checked before the restore confirmation, so nobody has to type
// the word for a request that cannot start.
void BackupFileDialog::RunNow() {
  if (step_.running()) return;
  const std::string password = password_->text().toStdString(), path = file_->text().toStdString();
  // A returned notice means that the check failed; it is shown and the dialog stays open with its
  // fields as they were.
  if (auto missing = backup::CheckFields(user_name_, password, path)) {
    missing->ShowOn(boxes_);
    return;
  }
  if (mode_ == backup::Mode::kRestore) {
    ConfirmRestoreDialog confirm(this);
    // Leaving the confirmation in any way but accept() ends the run before the device step starts,
    // and the user is told so.
    if (confirm.exec() != QDialog::Accepted) {
      boxes_.Show(MessageKind::kInfo, std::string(text::kOperationCancelled));
      return;
    }
  }
  // The worker gets its own copies of the mode and texts, so it never reads the dialog's members
  // or widgets from its thread. Only the second function, which runs on the GUI thread, uses
  // `this`.
  const backup::Mode mode = mode_;
  const std::string user = user_name_;
  step_.Run<Notice>([mode, user, password, path] { return backup::Run(mode, user, password, path); },
                    [this](Notice notice) { notice.ShowOn(boxes_); });
}

// Esc and the window's close box come here as well as the Close button. Ignoring them during a
// step keeps the dialog there for the result; closing would otherwise let the owner destroy it,
// and the destructor would block the GUI thread joining the worker.
void BackupFileDialog::reject() {
  if (!step_.running()) QDialog::reject();
}

// ---- 204

BackupChoiceDialog::BackupChoiceDialog(MessageBoxes &boxes, BackupFileChooser chooser, QWidget *parent)
    : QDialog(parent),
      boxes_(boxes),
      chooser_(std::move(chooser)),
      backup_(PlainButton(text::kBackupCreateChoice, "backup", this)),
      restore_(PlainButton(text::kBackupRestoreChoice, "restore", this)) {
  setWindowTitle(Q(text::kBackupChoiceTitle));
  auto *close = PlainButton(text::kClose, "close", this);
  auto *layout = new QVBoxLayout(this);
  for (std::string_view t : text::kBackupChoiceTexts) layout->addWidget(WrappedText(t, this));
  auto *group = new QGroupBox(Q(text::kBackupChoiceGroup), this);
  auto *warning = new QVBoxLayout(group);
  warning->addWidget(WrappedText(text::kBackupChoiceWarning, group));
  layout->addWidget(group);
  layout->addWidget(WrappedText(text::kBackupChoiceQuestion, this));
  layout->addWidget(backup_);
  layout->addWidget(restore_);
  layout->addLayout(ButtonRow({}, close));
  ApplyBackupLook(this);
  resize(560, 460);
  connect(backup_, &QPushButton::clicked, this, [this] { Open(backup::Mode::kBackup); });
  connect(restore_, &QPushButton::clicked, this, [this] { Open(backup::Mode::kRestore); });
  connect(close, &QPushButton::clicked, this, &BackupChoiceDialog::reject);
}

void BackupChoiceDialog::Open(backup::Mode mode) {
  // The chooser is copied, not moved, because the choice dialog stays open underneath and may open
  // another file dialog later. Each one is new, so its password and file start empty.
  BackupFileDialog dialog(mode, boxes_, chooser_, this);
  dialog.exec();
}

// ---- 214

BackupPermissionDialog::BackupPermissionDialog(MessageBoxes &boxes, QWidget *parent)
    : QDialog(parent),
      boxes_(boxes),
      user_(DeviceField("user", this, false)),
      password_(DeviceField("password", this, true)),
      authorise_(PlainButton(text::kAuthorise, "authorise", this)),
      step_(this) {
  setWindowTitle(Q(text::kPermissionTitle));
  auto *close = PlainButton(text::kClose, "close", this);
  auto *group = new QGroupBox(Q(text::kPermissionGroup), this);
  auto *fields = new QFormLayout(group);
  fields->addRow(Q(text::kPermissionUserField), user_);
  fields->addRow(Q(text::kPermissionPasswordField), password_);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(text::kPermissionText1, this));
  layout->addWidget(WrappedText(text::kPermissionText2, this));
  layout->addWidget(group);
  layout->addStretch();
  layout->addLayout(ButtonRow({authorise_}, close));
  ApplyBackupLook(this);
  resize(520, 340);
  connect(authorise_, &QPushButton::clicked, this, &BackupPermissionDialog::Authorise);
  connect(close, &QPushButton::clicked, this, &BackupPermissionDialog::reject);
}

void BackupPermissionDialog::Authorise() {
  if (step_.running()) return;
  const std::string user = user_->text().toStdString(), password = password_->text().toStdString();
  // As in RunNow, a notice here means that the fields did not pass, and no device step is started.
  if (auto missing = backup::CheckGrantFields(user, password)) {
    missing->ShowOn(boxes_);
    return;
  }
  step_.Run<backup::Grant>([user, password] { return backup::GrantRight(user, password); },
                           [this](backup::Grant result) {
                             // The notice is shown whether or not the right was granted, and the
                             // dialog closes only on a grant. After a refusal it stays open with
                             // both fields kept for another try.
                             result.notice.ShowOn(boxes_);
                             if (result.granted) accept();
                           });
}

// The same rule as in BackupFileDialog: no closing by button, Esc or close box until the step has
// reported.
void BackupPermissionDialog::reject() {
  if (!step_.running()) QDialog::reject();
}

void RunBackupDialogs(MessageBoxes &boxes, bool holds_right, const std::function<bool()> &check_right,
                      BackupFileChooser chooser) {
  if (!holds_right) {
    BackupPermissionDialog permission(boxes);
    const bool granted = permission.exec() == QDialog::Accepted;
    // When `check_right` is given its answer alone decides, so a permission dialog that was
    // cancelled still leads on if the right is found, and one that was accepted does not if it is
    // not found. The dialog's own result counts only when the function is empty.
    if (check_right ? !check_right() : !granted) return;
  }
  BackupChoiceDialog choice(boxes, std::move(chooser));
  choice.exec();
}

}  // namespace fennik::ui
