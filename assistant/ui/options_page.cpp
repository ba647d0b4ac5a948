/*
 * Drives the options page: a chosen option opens its dialog, while a start-up chain runs on a
 * worker thread and access checks run on a second background task. Both read the configured user's
 * rights mask off the GUI thread and hand results back to it, where the widgets and plain flags
 * are changed. chain_running_ and checking_ together make the page busy, which blocks Next and
 * Back. Changing the user restarts the chain from the PUK step. Stop must join both threads before
 * the page's members are destroyed, because their lambdas use the page.
 */
#include "ui/options_page.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWizard>

#include "core/admin/directory.h"
#include "core/admin/puk_store.h"
#include "core/app_log.h"
#include "core/java/tool_options.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "core/settings/environment.h"
#include "core/texts.h"
#include "core/util/files.h"
#include "ui/look.h"
#include "ui/wait_cursor.h"

namespace fennik::ui {

// The real steps, on the worker: device work there, the page's widgets through the GUI thread.
class OptionsPage::Steps : public ChainSteps {
 public:
  explicit Steps(OptionsPage &page) : page_(page) {}

  void Title(bool check_directory) override {
    // Runs on the worker, so the mode is stored in an atomic that GUI code such as ChangeUser can
    // read. With check_directory false the mode found earlier is kept and just the title is
    // rebuilt.
    if (check_directory) page_.directory_mode_ = IsAdIntegrationActive(GetCSPIniValue("host"));
    const std::string title = BuildOptionsTitle(page_.directory_mode_);
    const bool directory = page_.directory_mode_;
    // The lambda borrows title and directory by reference, so it depends on RunOnGui finishing
    // before it returns.
    page_.worker_boxes_->RunOnGui([&] {
      page_.SetTitle(title);
      if (check_directory && directory) {
        for (int id : {kOptionCreateUser, kOptionChangePassword, kOptionChangeUser}) page_.option(id)->setEnabled(false);
      }
    });
  }
  void PukRecords() override { EnsurePukRecords(*page_.worker_boxes_); }
  void ConvertCertificates() override {
    const int result = ConvertCertificatesToDer();
    if (result != 0) WriteAppLog(kInfo, "Fennik::converte_todos_os_certs_para_DER() [%d]", result);
  }
  void JavaProvider() override {
    // One of the two exists: the constructor creates own_elevator_ exactly when parts_.elevator is
    // null.
    Elevator &elevator = page_.parts_.elevator != nullptr ? *page_.parts_.elevator : *page_.own_elevator_;
    JavaProviderStep(*page_.worker_boxes_, elevator, page_.parts_.java);
  }
  void DeviceStartToken() override { KeepDeviceStartToken(); }
  void InstallationDate() override { StoreInstallationDate(); }

 private:
  OptionsPage &page_;
};

OptionsPage::OptionsPage(MessageBoxes &boxes, OptionsParts parts, QWidget *parent)
    : WizardPage(parent), boxes_(boxes), parts_(std::move(parts)), group_(new QButtonGroup(this)) {
  openers_ = BuiltOptionOpeners();
  // Assignment by key lets a caller's opener replace the built one for the same dialog id, or add
  // a new id.
  for (auto &[dialog, opener] : parts_.openers) openers_[dialog] = opener;
  if (parts_.elevator == nullptr) own_elevator_ = std::make_unique<PkexecElevator>();
  worker_boxes_ = std::make_unique<GuiMessageBoxes>(boxes_);

  auto *layout = new QVBoxLayout(this);
  layout->addWidget(WrappedText(text::kOptionsChoose, this));
  auto *box = new QGroupBox(Q(text::kOptionsGroup), this);
  box->setObjectName("c1062");
  auto *options = new QVBoxLayout(box);
  for (const OptionEntry &entry : kOptionEntries) {
    auto *b = new QRadioButton(Q(entry.caption), box);
    b->setObjectName(QString("c%1").arg(entry.id));
    group_->addButton(b, entry.id);
    options->addWidget(b);
    buttons_[entry.id] = b;
  }
  layout->addWidget(box);
  layout->addStretch();
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) { Choose(id); });
}

OptionsPage::~OptionsPage() { Stop(); }

QRadioButton *OptionsPage::option(int id) const {
  auto it = buttons_.find(id);
  return it != buttons_.end() ? it->second : nullptr;
}

// Called from background lambdas, so a supplied read_mask must be able to run off the GUI thread.
std::optional<uint32_t> OptionsPage::ReadMask() const {
  return parts_.read_mask ? parts_.read_mask() : ReadConfiguredUserMask();
}

void OptionsPage::initializePage() {
  CopyCspCredentialsToEnvironment();
  // steps_ is still empty on the first visit, so the backup right is read then. Later visits rerun
  // the chain with the same steps object and keep the right already known.
  const bool first = !steps_;
  if (first) steps_ = parts_.chain_steps ? parts_.chain_steps() : std::make_unique<Steps>(*this);
  StartChain(kStepTitle, first);
}

bool OptionsPage::isComplete() const { return chosen_ != 0 && !busy(); }

void OptionsPage::UpdateButtons() {
  emit completeChanged();
  // The wizard's Back button is shared by its pages, so it is left alone unless this page is
  // showing.
  if (QWizard *w = wizard(); w != nullptr && w->currentPage() == this) {
    w->button(QWizard::BackButton)->setEnabled(!busy());
  }
}

void OptionsPage::Choose(int id) {
  chosen_ = id;
  UpdateButtons();
}

// Does nothing if a chain is already running or the page has stopped. chain_running_ is set before
// the worker starts, so the buttons go off at once.
void OptionsPage::StartChain(int first, bool backup_check) {
  if (chain_running_ || stopped_) return;
  chain_running_ = true;
  UpdateButtons();
  worker_.Start([this, first, backup_check] {
    if (backup_check) {
      // The mask is read on the worker; just the finished answer crosses to the GUI thread to
      // change the caption.
      const bool right = HasBackupRight(ReadMask());
      worker_boxes_->RunOnGui([&] { SetBackupRight(right); });
    }
    // stop_ is the atomic twin of stopped_: the worker polls it through this callback, while
    // stopped_ stays on the GUI thread.
    RunChain(first, *steps_, ProcessChainFlags(), [this] { return stop_.load(); });
    worker_boxes_->RunOnGui([&] { ChainEnded(); });
  });
}

void OptionsPage::ChainEnded() {
  chain_running_ = false;
  UpdateButtons();
}

void OptionsPage::SetBackupRight(bool right) {
  backup_right_ = right;
  option(kOptionBackup)->setText(Q(BackupCaption(right)));
}

void OptionsPage::SetTitle(const std::string &title) {
  setTabTitle(QString::fromStdString(title));
  if (QWizard *w = wizard(); w != nullptr && w->currentPage() == this) w->setWindowTitle(tabTitle());
}

// Returns false even after a dialog ended with OK, so the wizard does not advance. Create user and
// backup may still be waiting for a check when this returns.
bool OptionsPage::validatePage() {
  if (busy() || chosen_ == 0) return false;
  switch (chosen_) {
    case kOptionImportCerts: Open(kDialogImportCerts); break;
    case kOptionWorkstationCert: Open(kDialogWorkstationCerts); break;
    case kOptionNewCerts: Open(kDialogNewCerts); break;
    case kOptionExportCerts: Open(kDialogExportCerts); break;
    case kOptionPermissions: Open(kDialogPermissions); break;
    case kOptionCreateUser: CreateUser(); break;
    case kOptionChangePassword: Open(kDialogChangePassword); break;
    case kOptionChangeUser: ChangeUser(); break;
    case kOptionPdfSign: Open(kDialogPdfSign, false); break;
    case kOptionBackup: Backup(); break;
    default: break;
  }
  return false;
}

// A missing or empty opener shows a message and counts as Rejected, so ChangeUser then leaves
// everything as it was.
int OptionsPage::Open(int dialog, bool with_owner) {
  auto it = openers_.find(dialog);
  if (it == openers_.end() || !it->second) {
    boxes_.Show(MessageKind::kInfo, std::string(text::kNotAvailable));
    return QDialog::Rejected;
  }
  return it->second(with_owner ? this : nullptr, boxes_);
}

// Reads the right in the background, since it may differ from what the page last knew. The wait
// cursor set here is taken off by the callback, or by Stop if the callback did not run.
void OptionsPage::CreateUser() {
  checking_ = true;
  UpdateButtons();
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  check_.Start<bool>(
      this, [this] { return MayCreateUsers(ReadMask()); },
      [this](bool may) {
        QGuiApplication::restoreOverrideCursor();
        checking_ = false;
        CreateUserChecked(may);
      });
}

void OptionsPage::CreateUserChecked(bool may) {
  if (may) {
    UpdateButtons();
    Open(kDialogCreateUser);
    return;
  }
  boxes_.Show(MessageKind::kError, std::string(text::kCreateUserRefused));
  QRadioButton *b = option(kOptionCreateUser);
  b->setText(Q(text::kOptionCreateUserDisabled));
  b->setEnabled(false);
  // An exclusive QButtonGroup does not let its checked button be unchecked, so exclusivity is
  // lifted for a moment. chosen_ must be cleared too, or Next would stay available for the refused
  // option.
  group_->setExclusive(false);
  b->setChecked(false);
  group_->setExclusive(true);
  chosen_ = 0;
  UpdateButtons();
}

void OptionsPage::ChangeUser() {
  if (Open(kDialogChangeUser) != QDialog::Accepted) return;
  SetTitle(BuildOptionsTitle(directory_mode_));
  QRadioButton *create = option(kOptionCreateUser);
  create->setText(Q(text::kOptionCreateUser));
  // Undoes a refusal given to the previous user, except in directory mode, where creating users
  // stays off.
  create->setEnabled(!directory_mode_);
  group_->setExclusive(false);
  create->setChecked(false);
  group_->setExclusive(true);
  option(kOptionChangeUser)->setChecked(true);
  // Checking a button from code does not emit idClicked, so Choose is not called and chosen_ is
  // set by hand.
  chosen_ = kOptionChangeUser;
  SetPemDerUpdate(true);
  // The chain again from the PUK step, for the new user; the backup right is read again first.
  StartChain(kStepPukRecords, true);
}

void OptionsPage::Backup() {
  if (backup_right_) {
    Open(kDialogBackup, false);
    return;
  }
  // The dialog's result is not used. The right is read again afterwards, and if it has been
  // granted the backup dialog opens without a second press of Next.
  Open(kDialogBackupPermission, false);
  checking_ = true;
  UpdateButtons();
  check_.Start<bool>(
      this, [this] { return HasBackupRight(ReadMask()); },
      [this](bool right) {
        checking_ = false;
        SetBackupRight(right);
        UpdateButtons();
        if (right) Open(kDialogBackup, false);
      });
}

void OptionsPage::GoBack() {
  if (busy() || wizard() == nullptr) return;
  wizard()->restart();
}

// Can be called before the destructor, which then finds stopped_ set and returns. Both joins come
// before the Java options are restored and the temporary files deleted, so no background step is
// still running at that point.
void OptionsPage::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_ = true;
  worker_.StopAndJoin(*worker_boxes_);
  check_.Join();
  // checking_ still set means the check's callback did not run and its cursor may remain. The
  // backup check sets checking_ without a cursor, hence the test for one.
  if (QGuiApplication::overrideCursor() != nullptr && checking_) QGuiApplication::restoreOverrideCursor();
  RestoreJavaToolOptions();
  DeleteTempFiles();
}

}  // namespace fennik::ui
