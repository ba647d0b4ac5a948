// Password recovery with the PUK against the emulator: the right PUK changes the password and, when the
// renewal is declined, the same PUK opens the re-keyed records; a wrong PUK never reaches dialog 200;
// closing dialog 200 keeps the old password; a refused record write makes a new PUK mandatory.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "core/admin/puk_store.h"
#include "core/device/mi_client.h"
#include "core/pdf/sheets.h"
#include "support/search_home.h"
#include "ui/recovery_dialogs.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// A device where alice has PUK records, and a recovery dialog for her.
struct RecoveryRun {
  // Declared first because the emulator is started through it and the dialog uses its boxes.
  // Members are destroyed in reverse order, so the dialog goes before both.
  SearchHome home;
  hsmemu::EmulatorProcess emu = home.StartEmulator({{"alice", "alice-pw1", 0xFF}, {kPukUser, kPukStorePassword, 0x5F}});
  std::string puk;
  std::unique_ptr<RecoveryDialog> dialog;
  RecoveryRun() {
    EXPECT_TRUE(SetCSPHost(emu.host()));
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw1"));
    EXPECT_EQ(InitNetworkClient(), 0);
    // The records must exist before a recovery starts. The PUK is kept so that tests can type it
    // and later see whether it still opens them.
    puk = CreatePukRecords("alice", "alice-pw1", {}, {});
    EXPECT_EQ(puk.size(), 19u);
    EnsureSheetFont();
    dialog = std::make_unique<RecoveryDialog>(emu.host(), "alice", home.boxes);
    dialog->show();
  }
  // Types a PUK, presses the button and returns when the recovery is over, dialog 200 included. A
  // test that expects dialog 200 must register its handler before calling this.
  void Recover(const std::string &typed) {
    dialog->puk()->setText(QString::fromStdString(typed));
    QTest::mouseClick(dialog->recover_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->recovering(), 60000);
  }
  // Reads alice's password record with the given secret through a session of its own. The result
  // is the password held in the record, or an empty string when the secret no longer opens it.
  std::string PwdRecordWith(const std::string &secret) {
    DeviceSession session;
    EXPECT_EQ(OpenPukSession(session), 0);
    return ReadPukRecord(session.get(), "alice", secret, 1357, "alice_pwd");
  }
};

void TypeNewPassword(NewPasswordDialog *d, const std::string &password) {
  d->first()->setText(QString::fromStdString(password));
  // A different text of seven characters comes first, to show that the button stays off until both
  // fields agree.
  d->repeat()->setText("1234567");
  EXPECT_FALSE(d->apply_button()->isEnabled()) << "different texts";
  d->repeat()->setText(QString::fromStdString(password));
  ASSERT_TRUE(d->apply_button()->isEnabled());
  QTest::mouseClick(d->apply_button(), Qt::LeftButton);
}

TEST(RecoveryEndToEnd, TheRightPukChangesThePasswordAndStillOpensTheRecords) {
  RecoveryRun run;
  // Set before the recovery, because the question about a new PUK comes while it runs. Declining
  // keeps the old PUK in force, which the record check below relies on.
  run.home.boxes.set_answer(MessageAnswer::kNo);  // no new PUK now
  run.home.dialogs.On<NewPasswordDialog>([](NewPasswordDialog *d) { TypeNewPassword(d, "nova-senha9"); });
  std::string typed = run.puk;
  // The hyphens have no case and pass through unchanged, so only the letters differ from the PUK
  // as it was issued.
  for (char &c : typed) c = static_cast<char>(tolower(c));
  run.Recover(typed);  // letters typed in lower case count as upper case
  EXPECT_EQ(run.emu.Command("user-check alice nova-senha9"), "match");
  EXPECT_EQ(GetCSPIniPassword(), "nova-senha9") << "the workstation's user keeps the new password";
  // The PUK was not replaced but the password was, so the record must now hold the new password
  // and still open with the PUK from before.
  EXPECT_EQ(run.PwdRecordWith(run.puk), "nova-senha9") << "the old PUK opens the re-keyed records";
  EXPECT_TRUE(ReadPukRecords("alice", "nova-senha9"));
  const std::vector<std::string> boxes = run.home.boxes.texts();
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), std::string(text::kNewPasswordUpdated)), boxes.end());
  // The advice to renew comes last, after the box that confirms the new password.
  EXPECT_EQ(boxes.back(), std::string(text::kPukRenewalAdvised));
}

TEST(RecoveryEndToEnd, AWrongPukNeverReachesTheNewPassword) {
  RecoveryRun run;
  // Well formed, with 19 characters like a real PUK, so it passes the format check and fails only
  // on the comparison. The nine characters of "ABCD-EFGH" further down are stopped by the format
  // check and get a different message.
  run.Recover("ABCD-EFGH-JKLM-NPQR");
  EXPECT_EQ(run.home.dialogs.handled(), 0);
  EXPECT_EQ(run.home.boxes.texts(), std::vector<std::string>{std::string(text::kPukMismatch) + text::SupportBlock()});
  run.Recover("ABCD-EFGH");
  EXPECT_EQ(run.home.boxes.texts().back(), std::string(text::kRecoveryFormat));
  // Neither attempt may change anything on the device: the old password still matches there.
  EXPECT_EQ(run.emu.Command("user-check alice alice-pw1"), "match");
}

TEST(RecoveryEndToEnd, ClosingTheNewPasswordDialogKeepsTheOldPassword) {
  RecoveryRun run;
  // The PUK was right, but closing the dialog gives no new password. The device and the record
  // must both stay as they were.
  run.home.dialogs.On<NewPasswordDialog>([](NewPasswordDialog *d) { d->reject(); });
  run.Recover(run.puk);
  EXPECT_EQ(run.home.boxes.texts().back(), std::string(text::kPasswordNotUpdated));
  EXPECT_EQ(run.emu.Command("user-check alice alice-pw1"), "match");
  EXPECT_EQ(run.PwdRecordWith(run.puk), "alice-pw1");
}

TEST(RecoveryEndToEnd, ARefusedRecordWriteMakesANewPukMandatory) {
  RecoveryRun run;
  run.home.dialogs.On<NewPasswordDialog>([&](NewPasswordDialog *d) {
    // Armed only once dialog 200 is open, so the records the fixture created have already been
    // written and cannot use up the refusal.
    run.emu.RefuseNext(5002, 25);  // the re-keyed password record is refused once
    TypeNewPassword(d, "nova-senha9");
  });
  run.Recover(run.puk);
  const std::vector<std::string> boxes = run.home.boxes.texts();
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), std::string(text::kPukMustBeRenewed)), boxes.end());
  EXPECT_TRUE(run.dialog->puk()->text().isEmpty()) << "the typed PUK no longer counts";
  // The password change itself stands although the record write was refused. The records had to be
  // made anew, and they open with the new password.
  EXPECT_TRUE(ReadPukRecords("alice", "nova-senha9")) << "new records with a new PUK";
  // The opposite of the declined renewal: here the PUK from before the recovery must be worthless,
  // so the user depends on the new sheet.
  EXPECT_EQ(run.PwdRecordWith(run.puk), "") << "the old PUK opens nothing";
  const std::string sheet = run.home.root() + "/home/Desktop/puk_alice__fennik_EMU0001.pdf";
  ASSERT_TRUE(fs::exists(sheet));
  // The sheet is written twice, to the desktop and to the home directory. Both copies hold the new
  // PUK, so both must be closed to other users.
  EXPECT_EQ(FileMode(sheet), 0600u);
  EXPECT_EQ(FileMode(run.home.root() + "/home/puk_alice__fennik_EMU0001.pdf"), 0600u) << "the profile copy";
}

}  // namespace
}  // namespace fennik::ui
