// Takes a picture of one wizard page or dialog for a person to look at: fennik_screenshot <what> <file.png>.
// Run under xvfb-run so that the picture shows the real platform's drawing.
#include <QRadioButton>
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/texts.h"
#include "support/no_chain_steps.h"
#include "ui/backup_dialogs.h"
#include "ui/create_user_dialog.h"
#include "ui/credentials_dialog.h"
#include "ui/device_dialogs.h"
#include "ui/password_dialogs.h"
#include "ui/recovery_dialogs.h"
#include "ui/setup_dialogs.h"
#include "ui/trust_lists_dialog.h"
#include "ui/wizard.h"

namespace {

struct SilentBoxes : fennik::MessageBoxes {
  fennik::MessageAnswer Show(fennik::MessageKind, const std::string &, const std::string &) override {
    return fennik::MessageAnswer::kOk;
  }
};

// A search that stays at its start for the picture.
struct WaitingSteps : fennik::SearchSteps {
  bool CspModulePresent() override {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return false;
  }
};

// A temporary file holding `text`, named by the variable `name` from now on ("" when it cannot be made).
std::string SettingsFile(const char *name, const char *text) {
  char path[] = "/tmp/fennik_screenshot_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  if (write(fd, text, strlen(text)) < 0) perror("write");
  close(fd);
  setenv(name, path, 1);
  return path;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr,
            "usage: %s welcome|search|options|list|address|credentials|credentials_admin|initpassword|firstuser|startpassword|"
            "recovery|newpassword|create_user|trust_lists|backup_choice|backup_file|restore_confirm|"
            "backup_permission <file.png>\n",
            argv[0]);
    return 2;
  }
  // The administration dialogs show the workstation's user from CSP settings of the picture's own.
  const std::string settings = SettingsFile("HSM_CSP_SETTINGS", "[general]\nusr=alice\nhost=192.168.0.10\n");
  QApplication app(argc, argv);
  const std::string what = argv[1];
  const QString file = QString::fromLocal8Bit(argv[2]);
  SilentBoxes boxes;
  std::unique_ptr<QWidget> window;
  if (what == "list") {
    auto *d = new fennik::ui::DeviceListDialog({{"192.168.0.21", "FNK0001"}, {"", "X"}, {"192.168.0.22", "FNK0002"}}, boxes);
    d->list()->setCurrentItem(d->list()->topLevelItem(0));
    window.reset(d);
  } else if (what == "address") {
    auto *d = new fennik::ui::AddressDialog(boxes);
    d->field()->setText("192.168.0.30");
    window.reset(d);
  } else if (what == "initpassword") {
    auto *d = new fennik::ui::InitPasswordDialog;
    d->first()->setText("inicial-123");
    d->repeat()->setText("inicial-123");
    window.reset(d);
  } else if (what == "firstuser") {
    // The customer-service line comes from the installation's settings.
    const std::string installation = SettingsFile(
        "HSM_INSTALLATION_SETTINGS", "support_site = https://suporte.example\nsupport_email = sac@example.test\n");
    auto *d = new fennik::ui::FirstUserDialog;
    d->id_field()->setText("alice");
    window.reset(d);
    unlink(installation.c_str());
  } else if (what == "startpassword") {
    window.reset(new fennik::ui::StartPasswordDialog("192.168.0.21", boxes));
  } else if (what == "recovery") {
    auto *d = new fennik::ui::RecoveryDialog("192.168.0.21", "alice", boxes);
    d->puk()->setText("ABCD-EFGH-JK12-LM34");
    window.reset(d);
  } else if (what == "newpassword") {
    window.reset(new fennik::ui::NewPasswordDialog("192.168.0.21", "alice", "old"));
  } else if (what == "changepassword") {
    auto *d = new fennik::ui::ChangePasswordDialog(boxes);
    d->current()->setText("senha-atual");
    window.reset(d);
  } else if (what == "changeuser") {
    window.reset(new fennik::ui::ChangeUserDialog(boxes));
  } else if (what == "credentials") {
    auto *d = new fennik::ui::CredentialsDialog(boxes, fennik::CredentialsForm([] { return false; }));
    d->address()->setText("192.168.0.21");
    d->user()->setText("alice");
    d->password()->setText("segredo");
    window.reset(d);
  } else if (what == "credentials_admin") {
    // As the set-up opens it when the device refused the first user.
    auto *d = new fennik::ui::CredentialsDialog(boxes, fennik::CredentialsForm([] { return false; }),
                                                std::string(fennik::text::kAdminCredentialsText));
    d->address()->setText("192.168.0.21");
    d->user()->setText("master");
    window.reset(d);
  } else if (what == "create_user") {
    auto *d = new fennik::ui::CreateUserDialog(boxes);
    d->id()->setText("12345678909");
    d->password()->setText("segredo-1");
    d->repeat()->setText("segredo-1");
    window.reset(d);
  } else if (what == "trust_lists") {
    window.reset(new fennik::ui::TrustListsDialog(boxes, nullptr, [] {
      fennik::TrustLists::Snapshot s;
      s.own_user = "alice";
      s.users = {"alice", "bob", "carol", "dave", "12345678909"};
      s.trusted = {"carol"};
      return s;
    }));
  } else if (what == "backup_choice") {
    window.reset(new fennik::ui::BackupChoiceDialog(boxes));
  } else if (what == "backup_file") {
    auto *d = new fennik::ui::BackupFileDialog(fennik::backup::Mode::kBackup, boxes);
    d->password()->setText("segredo-1");
    d->file()->setText("/home/alice/HSMFennik_192_168_0_10.bhf");
    window.reset(d);
  } else if (what == "restore_confirm") {
    auto *d = new fennik::ui::ConfirmRestoreDialog;
    d->word()->setText("RESTAURAR");
    window.reset(d);
  } else if (what == "backup_permission") {
    auto *d = new fennik::ui::BackupPermissionDialog(boxes);
    d->user()->setText("admin");
    d->password()->setText("segredo-1");
    window.reset(d);
  } else {
    // The options page without its chain (no device here) and with the backup right.
    fennik::ui::OptionsParts options;
    options.chain_steps = [] { return std::make_unique<fennik::testing::NoChainSteps>(); };
    options.read_mask = [] { return std::optional<uint32_t>(0x180); };
    auto *w = new fennik::ui::FennikWizard(fennik::ui::WizardParts{
        fennik::text::OptionsTitle("192.168.0.10", "alice", false), &boxes,
        [] { return std::make_unique<WaitingSteps>(); }, std::move(options)});
    window.reset(w);
    w->show();
    const int target = what == "search" ? fennik::ui::kSearchPageId : what == "options" ? fennik::ui::kOptionsPageId : 0;
    for (int i = 0; i < target; ++i) w->next();
    if (what == "options") w->optionsPage()->option(fennik::kOptionChangeUser)->click();
  }
  window->show();
  int code = 1;
  QTimer::singleShot(400, [&] {
    code = window->grab().save(file) ? 0 : 1;
    app.quit();
  });
  app.exec();
  window.reset();
  unlink(settings.c_str());
  return code;
}
