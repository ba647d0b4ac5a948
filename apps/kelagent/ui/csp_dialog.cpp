/*
 * Edits the general CSP settings held in bag_, which the containers dialog opened from here shares
 * by reference. fill() copies the bag into the widgets; save() goes the other way through a
 * CspForm, first into the bag by ApplyCspForm and then to storage by write_general().
 * updateEnabled() works out which fields can be used from the interactive box, the log level and
 * the stored load balancing state. runTest() starts agent_program_ as a child process, one at a
 * time, and reports its end through signals, so the dialog keeps responding meanwhile.
 */
#include "ui/csp_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QVBoxLayout>

#include <exception>
#include <memory>

#include "core/agent_settings.h"
#include "core/csp_call_test.h"
#include "core/csp_form.h"
#include "core/texts.h"
#include "ui/containers_dialog.h"
#include "ui/look.h"
#include "ui/qt_ui_services.h"
#include "ui/widgets.h"

namespace kelagent::ui {

namespace {

// A label laid over a field that it stands for while the field is disabled.
QLabel *Overlay(const char *name, const char *text, QWidget *parent) {
  auto *label = new QLabel(Q(text), parent);
  label->setObjectName(name);
  // Needs an opaque background, or the disabled field below would show through.
  label->setAutoFillBackground(true);
  label->setStyleSheet("QLabel { background-color: white; color: rgb(90, 90, 90); padding-left: 4px; }");
  return label;
}

}  // namespace

CspDialog::CspDialog(qelvocsp::CConfigBag &bag, UiServices &services, std::string agent_program, QWidget *parent)
    : QDialog(parent), bag_(bag), services_(services), agent_program_(std::move(agent_program)) {
  setObjectName("csp_dialog");
  setWindowTitle(Q(text::kCspTitle));
  ApplyAgentLook(this);

  auto *grid = new QGridLayout();
  host_ = new QLineEdit(this);
  host_->setObjectName("host");
  host_->setMaxLength(129);
  balancing_ = Overlay("balancing", text::kBalancingOn, this);
  grid->addWidget(new QLabel("HSM:", this), 0, 0);
  grid->addWidget(host_, 0, 1, 1, 2);
  // Shares the cells of the host field; as the later sibling it is stacked above it.
  grid->addWidget(balancing_, 0, 1, 1, 2);

  user_ = new QLineEdit(this);
  user_->setObjectName("user");
  user_->setMaxLength(32);
  interactive_label_ = Overlay("interactive_label", text::kInteractiveOn, this);
  grid->addWidget(new QLabel(Q(text::kLoginUser) + ":", this), 1, 0);
  grid->addWidget(user_, 1, 1, 1, 2);
  grid->addWidget(interactive_label_, 1, 1, 1, 2);

  password_ = new QLineEdit(this);
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  // Asks input methods neither to store the typed text nor to offer predictions from it.
  password_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  grid->addWidget(new QLabel(Q(text::kLoginPassword) + ":", this), 2, 0);
  grid->addWidget(password_, 2, 1, 1, 2);

  timeout_ = new QLineEdit(this);
  timeout_->setObjectName("timeout");
  timeout_->setMaxLength(9);
  timeout_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), timeout_));
  grid->addWidget(new QLabel(Q(text::kTimeout), this), 3, 0);
  grid->addWidget(timeout_, 3, 1);
  grid->addWidget(new QLabel("s", this), 3, 2);

  interactive_ = new QCheckBox(Q(text::kInteractiveBox), this);
  interactive_->setObjectName("show_dlg");
  spb_ = new QCheckBox(Q(text::kSpbBox), this);
  spb_->setObjectName("spb_mode");
  grid->addWidget(interactive_, 4, 1, 1, 2);
  grid->addWidget(spb_, 5, 1, 1, 2);

  log_level_ = new QComboBox(this);
  log_level_->setObjectName("log_level");
  // The index is the form's log_level, so the order must agree with kLogErrorsOnly and
  // kLogOffEntry.
  log_level_->addItems({Q(text::kLevelErrors), Q(text::kLevelDebug), Q(text::kLevelOff)});
  grid->addWidget(new QLabel("Log:", this), 6, 0);
  grid->addWidget(log_level_, 6, 1, 1, 2);
  log_path_ = new QLineEdit(this);
  log_path_->setObjectName("log_path");
  log_path_->setMaxLength(259);
  browse_ = MakeButton("browse", "...", this);
  grid->addWidget(log_path_, 7, 1);
  grid->addWidget(browse_, 7, 2);
  grid->setColumnStretch(1, 1);

  auto *buttons = new QHBoxLayout();
  test_ = MakeButton("test", text::kTest, this);
  auto *containers = MakeButton("containers", text::kContainersButton, this);
  auto *save = MakeButton("save", text::kSave, this);
  auto *quit = MakeButton("quit", text::kQuit, this);
  MarkQuitButton(quit);
  buttons->addWidget(test_);
  buttons->addWidget(containers);
  buttons->addStretch();
  buttons->addWidget(save);
  buttons->addWidget(quit);

  auto *layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);

  connect(save, &QPushButton::clicked, this, &CspDialog::save);
  connect(quit, &QPushButton::clicked, this, &CspDialog::reject);
  connect(test_, &QPushButton::clicked, this, &CspDialog::runTest);
  connect(containers, &QPushButton::clicked, this, &CspDialog::openContainers);
  connect(browse_, &QPushButton::clicked, this, &CspDialog::chooseLogFile);
  connect(interactive_, &QCheckBox::toggled, this, &CspDialog::updateEnabled);
  connect(log_level_, &QComboBox::currentIndexChanged, this, &CspDialog::updateEnabled);
  new QShortcut(QKeySequence(Qt::Key_F3), this, this, &CspDialog::openContainers);
  auto *folder = new QAction(Q(text::kOpenLogFolderEntry), this);
  folder->setShortcut(QKeySequence(Qt::Key_F7));
  connect(folder, &QAction::triggered, this, &CspDialog::openLogFolder);
  // Both the F7 shortcut and the context menu entry come from this one action once the dialog owns
  // it.
  addAction(folder);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  fill();
}

void CspDialog::fill() {
  CspForm form = CspFormFromBag(bag_);
  host_->setText(QString::fromStdString(form.host));
  user_->setText(QString::fromStdString(form.usr));
  password_->setText(QString::fromStdString(form.pwd));
  timeout_->setText(QString::fromStdString(form.sess_timeout));
  interactive_->setChecked(form.interactive);
  spb_->setChecked(form.spb_mode);
  log_level_->setCurrentIndex(form.log_level);
  log_path_->setText(QString::fromStdString(form.log_path));
  // Must end the filling: it sets the "on" property that updateEnabled() reads, and it calls that
  // method even when no widget sent a signal, as with an unchecked interactive box and log level 0
  // in a new dialog.
  reevaluateBalancing();
}

// Derives the whole state anew, so it can be called at any time and in any order of changes.
// Disabled fields keep their text, and save() still reads it.
void CspDialog::updateEnabled() {
  const bool interactive = interactive_->isChecked();
  user_->setEnabled(!interactive);
  password_->setEnabled(!interactive);
  interactive_label_->setVisible(interactive);
  const bool logging = log_level_->currentIndex() != kLogOffEntry;
  log_path_->setEnabled(logging);
  browse_->setEnabled(logging);
  // Read from the property and not from isVisible(), which is false for a child as long as the
  // dialog itself is not shown.
  const bool balancing = balancing_->property("on").toBool();
  host_->setEnabled(!balancing);
  balancing_->setVisible(balancing);
}

// Asks for the load balancing state and keeps the answer on the label. updateEnabled() uses only
// the kept answer, so this has to be called again when the setting may have changed.
void CspDialog::reevaluateBalancing() {
  balancing_->setProperty("on", LoadBalancingOn());
  updateEnabled();
}

void CspDialog::save() {
  CspForm form;
  // Only the host is trimmed; spaces around a user name or in a password may belong to it and are
  // kept.
  form.host = host_->text().trimmed().toStdString();
  form.usr = user_->text().toStdString();
  form.pwd = password_->text().toStdString();
  form.sess_timeout = timeout_->text().toStdString();
  form.interactive = interactive_->isChecked();
  form.spb_mode = spb_->isChecked();
  // With no entry selected the index is -1, which is saved as errors only.
  form.log_level = log_level_->currentIndex() < 0 ? kLogErrorsOnly : log_level_->currentIndex();
  form.log_path = log_path_->text().toStdString();
  // A non-null result is the text to show, and it stops the save before anything is written.
  if (const char *problem = ApplyCspForm(form, &bag_)) {
    services_.Message(BoxKind::kError, problem);
    host_->setFocus();
    return;
  }
  // Has to come after ApplyCspForm, which reads the password. A plain memset could be dropped by
  // the compiler because the buffer is not read again.
  explicit_bzero(form.pwd.data(), form.pwd.size());
  if (bag_.write_general()) {
    services_.Message(BoxKind::kInfo, text::kSaved);
  } else {
    services_.Message(BoxKind::kError, text::kSaveFailed);
  }
}

void CspDialog::runTest() {
  // A non-null pointer means that a test is running; `done` clears it.
  if (test_process_ != nullptr) return;
  test_->setEnabled(false);
  test_process_ = new QProcess(this);
  // The child tells why it failed on its standard error.
  test_process_->setProcessChannelMode(QProcess::ForwardedOutputChannel);
  // Ends a test and must run once for each, since it clears test_process_ and uses it before that.
  // `started` is false only when the program could not be launched.
  auto done = [this](int code, bool started) {
    const std::string errors = test_process_->readAllStandardError().toStdString();
    // Deleted later because this runs inside a signal of the process object itself.
    test_process_->deleteLater();
    test_process_ = nullptr;
    if (!started) {
      services_.Message(BoxKind::kError, text::kTestNotRun);
    } else if (code == 0) {
      services_.Message(BoxKind::kInfo, text::kTestPassed);
    } else {
      services_.Message(BoxKind::kError, CspCallTestFailure(errors));
    }
    // The child's provider may have written the file (a default container): read it again.
    ReadSettingsAfresh(bag_);
    test_->setEnabled(true);
    // Listeners get the exit code, 1 after a crash, or -1 when the program did not start.
    emit testFinished(started ? code : -1);
  };
  connect(test_process_, &QProcess::finished, this, [done](int code, QProcess::ExitStatus status) {
    // After a crash the exit code has no meaning, so 1 stands in and the test counts as failed.
    done(status == QProcess::NormalExit ? code : 1, true);
  });
  connect(test_process_, &QProcess::errorOccurred, this, [this, done](QProcess::ProcessError error) {
    // A failed start sends no finished signal, so it is ended here. A crash sends both signals and
    // must be skipped, or `done` would run a second time with a null test_process_.
    if (error == QProcess::FailedToStart) done(-1, false);
  });
  // Started only after the signals are connected, because a failure may be reported during start()
  // itself.
  test_process_->start(QString::fromStdString(agent_program_), {"/csp_call_test"});
}

void CspDialog::openContainers() {
  std::unique_ptr<ContainersDialog> dialog;
  try {
    dialog = std::make_unique<ContainersDialog>(bag_, services_, this);
  } catch (const std::exception &) {
    // No thread for its listing, or no memory.
    services_.Message(BoxKind::kError, text::kCannotShowTool);
    return;
  }
  // Blocks until the dialog is closed; the unique_ptr then deletes it at once instead of leaving
  // it to its parent.
  dialog->exec();
}

void CspDialog::openLogFolder() {
  if (!services_.OpenFolder(FolderOf(log_path_->text().toStdString()))) {
    services_.Message(BoxKind::kError, text::kCannotOpenFolder);
  }
}

void CspDialog::chooseLogFile() {
  // Without a choice the field stays as it is; a chosen path reaches the bag only through save().
  if (auto chosen = services_.ChooseSaveFile(log_path_->text().toStdString())) {
    log_path_->setText(QString::fromStdString(*chosen));
  }
}

}  // namespace kelagent::ui
