// `COptions1Page`: the options page. Ten options; Next opens the chosen option's dialog and the page
// stays. Each time the page becomes active the start-up chain (core/options) runs on a worker thread,
// its boxes shown through the GUI thread; while it runs (and while an access check runs) Next and Back
// are off and only Cancel is live. Back goes to the welcome page. When the page goes, the user's
// JAVA_TOOL_OPTIONS is given back and the temporary files are deleted.
#pragma once

#include <QWizardPage>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/java/java_provider.h"
#include "core/options/options.h"
#include "core/ports/elevator.h"
#include "core/ports/message_boxes.h"
#include "ui/background_task.h"
#include "ui/setup_ui_bridge.h"
#include "ui/wizard_page.h"

class QButtonGroup;
class QRadioButton;

namespace fennik::ui {

// The dialogs the options open, by their ids.
enum OptionDialog : int {
  kDialogImportCerts = 147,
  kDialogWorkstationCerts = 157,
  kDialogNewCerts = 175,  // the whole issuance: 175, then 180 when it ends with OK
  kDialogExportCerts = 194,
  kDialogPermissions = 153,
  kDialogCreateUser = 145,
  kDialogChangePassword = 151,
  kDialogChangeUser = 192,
  kDialogPdfSign = 210,          // without owner
  kDialogBackup = 204,           // without owner
  kDialogBackupPermission = 214, // without owner
};

// Opens one dialog modally and gives its result (QDialog::Accepted for OK).
using OptionOpener = std::function<int(QWidget *owner, MessageBoxes &boxes)>;
using OptionOpeners = std::map<int, OptionOpener>;
// The dialogs this build has (option_openers.cpp); a dialog missing here says "not available in this
// build" when chosen.
OptionOpeners BuiltOptionOpeners();

struct OptionsParts {
  OptionOpeners openers;          // added over (or in place of) the built ones
  Elevator *elevator = nullptr;   // null: pkexec
  JavaPlaces java;                // where the Java step looks
  std::function<std::unique_ptr<ChainSteps>()> chain_steps;  // null: the real steps
  std::function<std::optional<uint32_t>()> read_mask;        // null: the configured user's mask
};

class OptionsPage : public WizardPage {
 public:
  OptionsPage(MessageBoxes &boxes, OptionsParts parts, QWidget *parent = nullptr);
  ~OptionsPage() override;

  void initializePage() override;
  bool validatePage() override;
  bool isComplete() const override;
  int nextId() const override { return kOptionsPageId; }  // Next never leaves the page

  QRadioButton *option(int id) const;
  int chosen() const { return chosen_; }
  // A chain or an access check runs.
  bool busy() const { return chain_running_ || checking_; }
  bool backupRight() const { return backup_right_; }
  bool directoryMode() const { return directory_mode_; }
  // Ends the chain and waits for it, gives JAVA_TOOL_OPTIONS back and deletes the temporary files.
  void Stop();
  // Back: the welcome page (not while busy).
  void GoBack();

 private:
  class Steps;
  void Choose(int id);
  void StartChain(int first, bool backup_check);
  void ChainEnded();
  void UpdateButtons();
  int Open(int dialog, bool with_owner = true);
  void CreateUser();
  void CreateUserChecked(bool may);
  void ChangeUser();
  void Backup();
  void SetBackupRight(bool right);
  void SetTitle(const std::string &title);
  std::optional<uint32_t> ReadMask() const;

  MessageBoxes &boxes_;
  OptionsParts parts_;
  OptionOpeners openers_;
  std::unique_ptr<PkexecElevator> own_elevator_;
  QButtonGroup *group_;
  std::map<int, QRadioButton *> buttons_;
  int chosen_ = 0;
  bool chain_running_ = false;
  bool checking_ = false;
  bool backup_right_ = false;
  std::atomic<bool> directory_mode_{false};
  std::atomic<bool> stop_{false};
  bool stopped_ = false;
  std::unique_ptr<GuiMessageBoxes> worker_boxes_;
  std::unique_ptr<GuiCaller> caller_;
  std::unique_ptr<ChainSteps> steps_;
  WorkerThread worker_;
  BackgroundTask check_;
};

}  // namespace fennik::ui
