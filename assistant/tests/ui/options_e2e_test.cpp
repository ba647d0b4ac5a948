// The options page on the real wizard against the emulator: the first activation's PUK records and sheet,
// Back and a second activation, Next without an option; dialog 151 changing passwords (the PUK kept, the
// stored password only for the workstation's user); dialog 192 with a wrong and then a right password.
// And the access checks with fakes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <filesystem>

#include "core/admin/directory.h"
#include "core/admin/puk_store.h"
#include "core/device/mi_client.h"
#include "core/pdf/sheets.h"
#include "core/settings/csp_settings.h"
#include "support/no_chain_steps.h"
#include "support/search_home.h"
#include "ui/password_dialogs.h"
#include "ui/wizard.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// The search finds the station ready at once; the rest of its ready steps are real.
struct ReadySteps : SearchSteps {
  // Fixed answers for the station's checks, so the outcome does not depend on the machine that
  // runs the test.
  bool CspModulePresent() override { return true; }
  bool EnsureSettingsUsable() override { return true; }
  bool SelfTest() override { return true; }
  // Does nothing, so no certificate user is prepared on the emulator during these runs.
  void PrepareCertificateUser() override {}
};

// The order of the members matters: the emulator is started through the home, and the wizard keeps
// a pointer to the home's boxes. Construction leaves the wizard unbuilt, so a test can still
// create PUK records or add settings before Start.
struct OptionsRun {
  SearchHome home;
  hsmemu::EmulatorProcess emu;
  std::unique_ptr<FennikWizard> wizard;
  explicit OptionsRun(std::vector<hsmemu::EmulatorUser> users) : emu(home.StartEmulator(std::move(users))) {
    EXPECT_TRUE(SetCSPHost(emu.host()));
    // Makes alice the workstation's user, so each test has to list her with this password among
    // the emulator's users. Host and credentials are stored before the network client is
    // initialised.
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw1"));
    EXPECT_EQ(InitNetworkClient(), 0);
    EnsureSheetFont();
  }
  // The wizard goes first, while the emulator and the message boxes it uses are still there.
  ~OptionsRun() { wizard.reset(); }
  void Start() {
    wizard = std::make_unique<FennikWizard>(WizardParts{text::OptionsTitle("", "", false), &home.boxes,
                                                        [] { return std::make_unique<ReadySteps>(); }, TestOptions()});
    wizard->show();
    wizard->next();
    WaitForTheChain();
  }
  void WaitForTheChain() {
    // The page is awaited before its busy state, because an idle page proves nothing while the
    // wizard is still searching. Each wait has its own limit of 60 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), static_cast<int>(kOptionsPageId), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!page()->busy(), 60000);
  }
  OptionsPage *page() const { return wizard->optionsPage(); }
  // Chooses an option and presses Next.
  void Open(int option) {
    // Clicking the radio button is what enables Next. A handler for the dialog that the option
    // opens must be registered before this is called. A failed assertion here leaves only this
    // helper, not the test.
    page()->option(option)->click();
    ASSERT_TRUE(wizard->button(QWizard::NextButton)->isEnabled());
    QTest::mouseClick(wizard->button(QWizard::NextButton), Qt::LeftButton);
  }
  size_t Boxes(std::string_view start) const {
    size_t n = 0;
    // Searching backwards from position 0 can only match at the very start, so this counts the
    // boxes whose text begins with the given words and ignores what follows them.
    for (const std::string &t : home.boxes.texts()) n += t.rfind(start, 0) == 0;
    return n;
  }
  // Opens its own session to the PUK store and reads the user's password record with the given
  // secret. With alice's PUK it gives her current password, which shows whether that PUK still
  // opens the record.
  std::string PwdRecordWith(const std::string &user, const std::string &secret) {
    DeviceSession session;
    EXPECT_EQ(OpenPukSession(session), 0);
    return ReadPukRecord(session.get(), user, secret, 1357, user + "_pwd");
  }
};

constexpr std::string_view kPukSheetBox = "Um arquivo PDF com o seu PUK";

TEST(OptionsEndToEnd, FirstActivationWritesThePukRecordsAndSheetOnce) {
  OptionsRun run({{"alice", "alice-pw1", 0xFF}, {kPukUser, kPukStorePassword, 0x5F}});
  run.Start();
  // No records were created beforehand, so the ones that open here were written by the activation
  // itself.
  EXPECT_TRUE(ReadPukRecords("alice", "alice-pw1"));
  EXPECT_EQ(run.Boxes(kPukSheetBox), 1u);
  const std::string sheet = run.home.root() + "/home/Desktop/" + PukSheetName("alice", QueryHsmInfoTail());
  ASSERT_TRUE(fs::exists(sheet)) << sheet;
  // The sheet carries the PUK, so only its owner may read or write it.
  EXPECT_EQ(FileMode(sheet), 0600u);
  EXPECT_EQ(run.wizard->windowTitle().toStdString(), text::OptionsTitle(run.emu.host(), "alice", false));
  EXPECT_EQ(run.page()->option(kOptionBackup)->text().toStdString(), text::kOptionBackup) << "0xFF holds 0x80";

  // Next without an option: the page stays.
  EXPECT_FALSE(run.wizard->button(QWizard::NextButton)->isEnabled());
  // Calling next() directly goes round the disabled button, so the page's own validation has to
  // refuse the step too.
  run.wizard->next();
  EXPECT_EQ(run.wizard->currentId(), static_cast<int>(kOptionsPageId));

  // Back goes to the welcome page; the next activation writes no second sheet.
  QTest::mouseClick(run.wizard->button(QWizard::BackButton), Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(run.wizard->currentId(), static_cast<int>(kWelcomePageId), 5000);
  run.wizard->next();
  run.WaitForTheChain();
  // This time the chain finds records that open with alice's password. The count therefore stays
  // at the one box from the first activation.
  EXPECT_EQ(run.Boxes(kPukSheetBox), 1u);
}

TEST(OptionsEndToEnd, ChangePasswordKeepsThePukAndTheStoredPasswordOnlyForTheOwnUser) {
  OptionsRun run({{"alice", "alice-pw1", 0xFF}, {"bob", "bob-pw-01", 0x5F}, {kPukUser, kPukStorePassword, 0x5F}});
  // Created before Start, so the activation finds records that already open and leaves this PUK
  // valid for the check at the end.
  const std::string puk = CreatePukRecords("alice", "alice-pw1", {}, {});
  // Four groups of four characters and three hyphens: 16 + 3 = 19.
  ASSERT_EQ(puk.size(), 19u);
  run.Start();
  EXPECT_EQ(run.Boxes(kPukSheetBox), 0u) << "the records opened: no new PUK";
  // The value is kept as it stands in the settings file, so any rewrite of the entry shows up in
  // the later comparison.
  const std::string stored_before = GetCSPIniValue("pwd");

  std::vector<std::string> listed;
  int opened = 0;
  // One handler serves both openings of the dialog. The counter tells them apart: the first
  // changes bob's password, the second alice's.
  run.home.dialogs.On<ChangePasswordDialog>([&](ChangePasswordDialog *d) {
    ++opened;
    // The user list is read only once the dialog is idle.
    QTRY_VERIFY_WITH_TIMEOUT(!d->busy(), 30000);
    listed.clear();
    for (int i = 0; i < d->users()->count(); ++i) listed.push_back(d->users()->itemText(i).toStdString());
    EXPECT_EQ(d->users()->currentText(), "alice") << "the workstation's user is selected";
    EXPECT_NE(d->windowTitle().toStdString().find("  -  ID do seu usuário: alice"), std::string::npos);
    EXPECT_FALSE(d->change_button()->isEnabled());
    const bool bob = opened == 1;
    if (bob) d->users()->setCurrentIndex(d->users()->findText("bob"));
    d->current()->setText(bob ? "bob-p" : "alice-pw1");  // 5 characters: never enabled
    d->new_password()->setText(bob ? "bob-pw-02" : "alice-pw2");
    d->repeat()->setText(bob ? "bob-pw-02" : "alice-pw2");
    // The two new passwords already agree at this point, so the short current password alone keeps
    // the button off. Typing all nine characters of it turns the button on.
    if (bob) {
      EXPECT_FALSE(d->change_button()->isEnabled());
      d->current()->setText("bob-pw-01");
    }
    ASSERT_TRUE(d->change_button()->isEnabled());
    QTest::mouseClick(d->change_button(), Qt::LeftButton);
  });
  run.Open(kOptionChangePassword);
  // Both conditions are needed: no modal widget is active before the dialog opens either, and the
  // counter already rises while the dialog is still up.
  QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr && opened == 1, 30000);
  EXPECT_EQ(listed, (std::vector<std::string>{"alice", "bob"})) << "sorted, without master and fennikpuk";
  // Asks the emulator itself, so the result does not rest on what the dialog or the settings say.
  EXPECT_EQ(run.emu.Command("user-check bob bob-pw-02"), "match");
  EXPECT_EQ(GetCSPIniValue("pwd"), stored_before) << "another user's password is not stored";
  EXPECT_NE(run.home.boxes.texts().back().find("A Senha do usuário bob foi alterada com sucesso!\n\nNo entanto"),
            std::string::npos) << "bob has no PUK records";

  // The option is still chosen from the first round, so Next alone opens the dialog again.
  QTest::mouseClick(run.wizard->button(QWizard::NextButton), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr && opened == 2, 30000);
  EXPECT_EQ(run.emu.Command("user-check alice alice-pw2"), "match");
  // Alice is the workstation's user, so here the stored password has to follow the change;
  // otherwise the next login from the settings would use the old one.
  EXPECT_EQ(GetCSPIniPassword(), "alice-pw2");
  EXPECT_EQ(run.home.boxes.texts().back(), std::string(text::kPasswordChanged));
  // The records open with the password or with the PUK, and both ways must survive the change. The
  // new password opens them, and the PUK made before the run reads back "alice-pw2".
  EXPECT_TRUE(ReadPukRecords("alice", "alice-pw2"));
  EXPECT_EQ(run.PwdRecordWith("alice", puk), "alice-pw2") << "the same PUK opens the re-keyed records";
  EXPECT_EQ(run.wizard->currentId(), static_cast<int>(kOptionsPageId));
}

TEST(OptionsEndToEnd, ChangeUserWithAWrongPasswordChangesNothingThenTheRightOneRunsTheChainForTheNewUser) {
  OptionsRun run({{"alice", "alice-pw1", 0xFF}, {"bob", "bob-pw-01", 0x5F}, {kPukUser, kPukStorePassword, 0x5F}});
  run.Start();
  // Taken after the activation, so that anything it writes is already part of the text compared
  // later.
  const std::string settings_before = Slurp(run.home.CspIni());
  int opened = 0;
  run.home.dialogs.On<ChangeUserDialog>([&](ChangeUserDialog *d) {
    ++opened;
    QTRY_VERIFY_WITH_TIMEOUT(!d->busy(), 30000);
    d->users()->setCurrentIndex(d->users()->findText("bob"));
    d->password()->setText("wrong-pw");
    QTest::mouseClick(d->change_button(), Qt::LeftButton);
    // The login runs in the background. Its message box and the untouched settings can be judged
    // only after the dialog is idle again.
    QTRY_VERIFY_WITH_TIMEOUT(!d->busy(), 30000);
    EXPECT_EQ(run.home.boxes.texts().back(), std::string(text::kTypedPasswordWrong));
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(Slurp(run.home.CspIni()), settings_before) << "nothing written after a failed login";
    d->password()->setText("bob-pw-01");
    QTest::mouseClick(d->change_button(), Qt::LeftButton);
  });
  run.Open(kOptionChangeUser);
  QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr && opened == 1, 30000);
  // Only the beginning is compared, since the message may go on after the fixed text.
  EXPECT_EQ(run.home.boxes.texts().back().rfind(text::kUserChanged, 0), 0u);
  EXPECT_EQ(GetCSPIniValue("usr"), "bob");
  EXPECT_EQ(GetCSPIniPassword(), "bob-pw-01");
  EXPECT_EQ(run.wizard->windowTitle().toStdString(), text::OptionsTitle(run.emu.host(), "bob", false));
  EXPECT_TRUE(run.page()->option(kOptionChangeUser)->isChecked());
  // The chain again from its PUK step, for bob.
  run.WaitForTheChain();
  // Bob had no records when the run began, so the chain creates them for him. That also explains
  // the box count: one sheet for alice and one for bob.
  EXPECT_TRUE(ReadPukRecords("bob", "bob-pw-01"));
  EXPECT_EQ(run.Boxes(kPukSheetBox), 2u);
  // 0x5F is 0101 1111 in binary: bit 0x80 is clear and 0x100 lies above it. The caption must
  // change from the one alice's 0xFF gave.
  EXPECT_EQ(run.page()->option(kOptionBackup)->text().toStdString(), text::kOptionBackupNoRight)
      << "0x5F holds neither 0x100 nor 0x80";
}

TEST(OptionsEndToEnd, DirectoryModeTurnsThreeOptionsOffAndNamesTheLogonInTheTitle) {
  OptionsRun run({{"alice", "alice-pw1", 0xFF}, {kPukUser, kPukStorePassword, 0x5F}, {kAdUser, "ad-pw-01", 0x01}});
  // The same password is given to the directory user on the emulator above. It has to be in the
  // settings before Start, because the activation decides the mode.
  run.home.AddInstallationSetting("ad_user_password = ad-pw-01");
  run.Start();
  EXPECT_TRUE(run.page()->directoryMode());
  for (int id : {kOptionCreateUser, kOptionChangePassword, kOptionChangeUser}) {
    EXPECT_FALSE(run.page()->option(id)->isEnabled()) << id;
  }
  EXPECT_TRUE(run.page()->option(kOptionPermissions)->isEnabled());
  // In this mode the title carries the logon name, although alice is still the user in the
  // settings.
  EXPECT_EQ(run.wizard->windowTitle().toStdString(), text::OptionsTitle(run.emu.host(), LogonName(), true));
}

// Without a device: the chain does nothing and the user's mask is given.
TEST(OptionsPageTest, CreateUserAccessCheck) {
  const struct {
    std::optional<uint32_t> mask;
    bool opens;
  } cases[] = {{0x80, true}, {0x10, true}, {0x100, false}, {0x0, false}, {std::nullopt, false}};
  for (const auto &c : cases) {
    SettingsHome home;
    RecordingBoxes boxes;
    int opened = 0;
    OptionsParts parts = TestOptions();
    parts.chain_steps = [] { return std::make_unique<NoChainSteps>(); };
    parts.read_mask = [&] { return c.mask; };
    // Replaces the real dialog with a counter, so the test sees whether the page got as far as
    // opening it.
    parts.openers[kDialogCreateUser] = [&](QWidget *, MessageBoxes &) { return ++opened, 0; };
    OptionsPage page(boxes, std::move(parts));
    // There is no wizard here to activate the page, so the test starts it by hand.
    page.initializePage();
    QTRY_VERIFY_WITH_TIMEOUT(!page.busy(), 10000);
    EXPECT_EQ(page.option(kOptionBackup)->text().toStdString(), BackupCaption(HasBackupRight(c.mask)));
    page.option(kOptionCreateUser)->click();
    EXPECT_TRUE(page.isComplete());
    // The result is false even for a user with the right: the option opens a dialog from this page
    // and never moves the wizard on. The access check finishes later, hence the wait before the
    // counter is read.
    EXPECT_FALSE(page.validatePage()) << "the page stays";
    QTRY_VERIFY_WITH_TIMEOUT(!page.busy(), 10000);
    EXPECT_EQ(opened, c.opens ? 1 : 0);
    QRadioButton *create = page.option(kOptionCreateUser);
    if (c.opens) {
      EXPECT_TRUE(create->isEnabled());
      EXPECT_TRUE(boxes.texts().empty());
    } else {
      EXPECT_EQ(boxes.texts(), std::vector<std::string>{std::string(text::kCreateUserRefused)});
      EXPECT_FALSE(create->isEnabled());
      // A refused option is unchecked as well as disabled. With nothing chosen the page is
      // incomplete again, so Next goes off.
      EXPECT_FALSE(create->isChecked());
      EXPECT_EQ(create->text().toStdString(), text::kOptionCreateUserDisabled);
      EXPECT_FALSE(page.isComplete()) << "only Back";
    }
  }
}

}  // namespace
}  // namespace fennik::ui
