/*
 * Shows the client library's environment values in a form and writes them back on request. The
 * constructor builds and connects the widgets, then calls fill() with the form that LoadClientForm
 * reads through ReadValue. Each server row keeps its last accepted text beside the visible one,
 * and finishRowEdit compares against it to undo a refused edit or drop a new row. save() gathers
 * the widgets into a fresh ClientForm, stores it and hands the change to the running session
 * before it reports the result.
 */
#include "ui/client_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cstdio>

#include "core/texts.h"
#include "ui/look.h"
#include "ui/qt_ui_services.h"
#include "ui/widgets.h"
#include "userenv/session_environment.h"
#include "userenv/user_environment.h"

namespace kelagent::ui {

namespace {

constexpr int kWasRole = Qt::UserRole;  // the row's text before the edit ("" for a row added with "+")

// Programs the running session starts from now on get the saved values; without a session bus they wait for
// the next login, which the agent says once.
void TellHandOver(qelvo::SessionHandOver result) {
  // Static, so the notice appears once per process even when the dialog is opened again; later
  // kNoSession results pass both branches silently.
  static bool told = false;
  if (result == qelvo::SessionHandOver::kNoSession && !told) {
    told = true;
    std::fprintf(stderr, "kelagent: no session bus: the client settings hold from the next login on\n");
  } else if (result == qelvo::SessionHandOver::kFailed) {
    // Unlike the missing bus, a failed hand-over is told at every save.
    std::fprintf(stderr, "kelagent: the client settings could not be handed to the running session\n");
  }
}

// The pattern accepts an empty field, and nine digits keep the number at 999999999 or less, which
// fits a signed 32-bit integer.
QLineEdit *Digits(const char *name, QWidget *parent) {
  auto *edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setMaxLength(9);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  return edit;
}

// Gives LoadClientForm its values by name; save() passes the matching writer to SaveClientForm.
std::optional<std::string> ReadValue(std::string_view name) { return qelvo::GetUserEnvironmentValue(name); }

}  // namespace

// `services` is kept by reference and must outlive the dialog. The widgets have the dialog as
// their parent, which deletes them.
ClientDialog::ClientDialog(UiServices &services, QWidget *parent) : QDialog(parent), services_(services) {
  setObjectName("client_dialog");
  setWindowTitle(Q(text::kClientTitle));
  ApplyAgentLook(this);

  auto *layout = new QVBoxLayout(this);
  balancing_ = new QCheckBox(Q(text::kBalancingBox), this);
  balancing_->setObjectName("balancing");
  layout->addWidget(balancing_);
  // Hidden and in no layout: it carries list_path from fill() to save(), so that saving writes
  // back the loaded value instead of an empty one.
  list_path_ = new QLineEdit(this);
  list_path_->setObjectName("list_path");
  list_path_->hide();

  auto *list = new QHBoxLayout();
  servers_ = new QTableWidget(0, 1, this);
  servers_->setObjectName("servers");
  servers_->setHorizontalHeaderLabels({Q(text::kAddressColumn)});
  servers_->setColumnWidth(0, 165);
  servers_->horizontalHeader()->setStretchLastSection(true);
  servers_->verticalHeader()->hide();
  servers_->setSelectionBehavior(QAbstractItemView::SelectRows);
  servers_->setSelectionMode(QAbstractItemView::SingleSelection);
  servers_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
  // The callback needs the cancelled edits too, because a cancelled new row has to be taken out
  // again.
  EditInPlace(servers_, -1, static_cast<int>(kMaxServerText),
              [this](int row, const QString &text, bool cancelled) { finishRowEdit(row, text, cancelled); });
  list->addWidget(servers_, 1);
  auto *list_buttons = new QVBoxLayout();
  auto *add = MakeButton("add", "+", this);
  auto *remove = MakeButton("remove", "-", this);
  list_buttons->addWidget(add);
  list_buttons->addWidget(remove);
  list_buttons->addStretch();
  list->addLayout(list_buttons);
  layout->addLayout(list);

  auto *grid = new QGridLayout();
  log_level_ = new QComboBox(this);
  log_level_->setObjectName("log_level");
  // The order of the entries is the meaning of log_level: fill() sets the index from it, save()
  // reads it back, and updateEnabled() takes index 2 as off.
  log_level_->addItems({Q(text::kLevelErrors), Q(text::kLevelDebug), Q(text::kLevelOff)});
  grid->addWidget(new QLabel("Log:", this), 0, 0);
  grid->addWidget(log_level_, 0, 1, 1, 2);
  log_path_ = new QLineEdit(this);
  log_path_->setObjectName("log_path");
  browse_ = MakeButton("browse", "...", this);
  grid->addWidget(log_path_, 1, 1);
  grid->addWidget(browse_, 1, 2);
  log_flush_ = new QCheckBox(Q(text::kLogFlushBox), this);
  log_flush_->setObjectName("log_flush");
  grid->addWidget(log_flush_, 2, 1, 1, 2);
  session_cache_ = new QCheckBox(Q(text::kSessionCacheBox), this);
  session_cache_->setObjectName("session_cache");
  grid->addWidget(session_cache_, 3, 1, 1, 2);
  suspend_time_ = Digits("suspend_time", this);
  grid->addWidget(new QLabel(Q(text::kSuspendTime), this), 4, 0);
  grid->addWidget(suspend_time_, 4, 1);
  grid->addWidget(new QLabel("s", this), 4, 2);
  retries_ = new QSpinBox(this);
  retries_->setObjectName("retries");
  // The range binds fill() as well: setValue() moves a number outside it to the nearer limit, and
  // the next save would write that limit.
  retries_->setRange(kMinRetries, kMaxRetries);
  grid->addWidget(new QLabel(Q(text::kRetries), this), 5, 0);
  grid->addWidget(retries_, 5, 1);
  send_timeout_ = Digits("send_timeout", this);
  grid->addWidget(new QLabel(Q(text::kSendTimeout), this), 6, 0);
  grid->addWidget(send_timeout_, 6, 1);
  grid->addWidget(new QLabel("ms", this), 6, 2);
  recv_timeout_ = Digits("recv_timeout", this);
  grid->addWidget(new QLabel(Q(text::kRecvTimeout), this), 7, 0);
  grid->addWidget(recv_timeout_, 7, 1);
  grid->addWidget(new QLabel("ms", this), 7, 2);
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);

  auto *buttons = new QHBoxLayout();
  auto *save = MakeButton("save", text::kSave, this);
  auto *quit = MakeButton("quit", text::kQuit, this);
  MarkQuitButton(quit);
  buttons->addStretch();
  buttons->addWidget(save);
  buttons->addWidget(quit);
  layout->addLayout(buttons);

  connect(add, &QPushButton::clicked, this, &ClientDialog::addRow);
  connect(remove, &QPushButton::clicked, this, &ClientDialog::removeRow);
  connect(save, &QPushButton::clicked, this, &ClientDialog::save);
  connect(quit, &QPushButton::clicked, this, &ClientDialog::reject);
  connect(browse_, &QPushButton::clicked, this, &ClientDialog::chooseLogFile);
  connect(log_level_, &QComboBox::currentIndexChanged, this, &ClientDialog::updateEnabled);
  auto *folder = new QAction(Q(text::kOpenLogFolderEntry), this);
  folder->setShortcut(QKeySequence(Qt::Key_F7));
  connect(folder, &QAction::triggered, this, &ClientDialog::openLogFolder);
  // Adding the action to the dialog makes its shortcut work and also puts it in the context menu,
  // which the policy below builds from the dialog's actions.
  addAction(folder);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  // Comes last because fill() touches nearly every widget made above.
  fill(LoadClientForm(ReadValue));
}

void ClientDialog::fill(const ClientForm &form) {
  balancing_->setChecked(form.balancing);
  list_path_->setText(Q(form.list_path));
  // Dropping the old rows first lets the form replace the list instead of adding to it.
  servers_->setRowCount(0);
  for (const std::string &server : form.servers) {
    const int r = servers_->rowCount();
    servers_->insertRow(r);
    auto *item = new QTableWidgetItem(Q(server));
    item->setData(kWasRole, Q(server));
    servers_->setItem(r, 0, item);
  }
  log_level_->setCurrentIndex(form.log_level);
  log_path_->setText(Q(form.log_path));
  log_flush_->setChecked(form.log_flush);
  suspend_time_->setText(Q(form.suspend_time));
  session_cache_->setChecked(form.session_cache);
  retries_->setValue(form.retries);
  send_timeout_->setText(Q(form.send_timeout));
  recv_timeout_->setText(Q(form.recv_timeout));
  // Called directly because currentIndexChanged is silent when the index stays the same: the
  // filled combo box already stands at 0, so a form with log_level 0 sends no signal.
  updateEnabled();
}

// Only index 2 turns the path off; even -1, no selection, counts as logging. A disabled path field
// keeps its text, and save() still stores it.
void ClientDialog::updateEnabled() {
  const bool logging = log_level_->currentIndex() != 2;
  log_path_->setEnabled(logging);
  browse_->setEnabled(logging);
}

void ClientDialog::addRow() {
  if (servers_->rowCount() >= static_cast<int>(kMaxServers)) {
    services_.Message(BoxKind::kError, text::kServerLimit);
    return;
  }
  const int r = servers_->rowCount();
  servers_->insertRow(r);
  auto *item = new QTableWidgetItem();
  // The empty string marks the row as new, so finishRowEdit removes it if no usable server is
  // entered.
  item->setData(kWasRole, QString());
  servers_->setItem(r, 0, item);
  servers_->setCurrentCell(r, 0);
  // The item must already be in the table here, since the editor opens on its cell at once.
  servers_->editItem(item);
}

// Accepts the text or puts the row back. With "hsm1" stored, clearing the cell restores "hsm1"
// without a message, while an unusable text restores it after an error; a new row has nothing to
// restore and disappears in both cases.
void ClientDialog::finishRowEdit(int row, const QString &text, bool cancelled) {
  QTableWidgetItem *item = servers_->item(row, 0);
  if (item == nullptr) return;
  const QString was = item->data(kWasRole).toString();
  const std::string value = text.toStdString();
  if (cancelled || text.isEmpty() || !IsUsableServer(value)) {
    if (!cancelled && !text.isEmpty()) services_.Message(BoxKind::kError, text::kBadServer);
    if (was.isEmpty()) {
      servers_->removeRow(row);
    } else {
      item->setText(was);
    }
    return;
  }
  item->setText(text);
  // Updated together with the text, so the next refused edit returns to this value and not to an
  // older one.
  item->setData(kWasRole, text);
}

void ClientDialog::removeRow() {
  const int row = servers_->currentRow();
  // currentRow() is -1 when no cell is current, and then nothing is removed.
  if (row >= 0) servers_->removeRow(row);
}

void ClientDialog::save() {
  ClientForm form;
  form.balancing = balancing_->isChecked();
  form.list_path = list_path_->text().toStdString();
  // An index of -1 would be no valid level, so it is saved as 0, the first entry.
  form.log_level = log_level_->currentIndex() < 0 ? 0 : log_level_->currentIndex();
  form.log_path = log_path_->text().toStdString();
  form.log_flush = log_flush_->isChecked();
  form.suspend_time = suspend_time_->text().toStdString();
  form.session_cache = session_cache_->isChecked();
  form.retries = retries_->value();
  form.send_timeout = send_timeout_->text().toStdString();
  form.recv_timeout = recv_timeout_->text().toStdString();
  for (int r = 0; r < servers_->rowCount(); ++r) {
    // Rows that are still empty, such as a new one not yet filled in, are left out of the list.
    if (QTableWidgetItem *item = servers_->item(r, 0); item != nullptr && !item->text().isEmpty()) {
      form.servers.push_back(item->text().toStdString());
    }
  }
  // Built before the first value is written, with the names in kClientValueNames; Hand() follows
  // once the writes are over.
  const qelvo::SessionEnvironmentChange change({std::begin(kClientValueNames), std::end(kClientValueNames)});
  bool ok = SaveClientForm(form, [](std::string_view name, std::string_view value) {
    return qelvo::SetUserEnvironmentValue(name, value);
  });
  // Done even when the save failed. Its own result goes to standard error, while the message box
  // speaks of the save alone.
  TellHandOver(change.Hand());
  services_.Message(ok ? BoxKind::kInfo : BoxKind::kError, ok ? text::kSaved : text::kSaveFailed);
}

void ClientDialog::openLogFolder() {
  // Takes the path as it stands in the field, saved or not.
  if (!services_.OpenFolder(FolderOf(log_path_->text().toStdString()))) {
    services_.Message(BoxKind::kError, text::kCannotOpenFolder);
  }
}

void ClientDialog::chooseLogFile() {
  // Without a choice the field stays as it is; a chosen path reaches the environment only through
  // save().
  if (auto chosen = services_.ChooseSaveFile(log_path_->text().toStdString())) log_path_->setText(Q(*chosen));
}

}  // namespace kelagent::ui
