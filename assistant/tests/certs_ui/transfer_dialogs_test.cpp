// Dialogs 194 and 147 driven on Qt's offscreen platform against the emulator: the export's file names,
// bytes and refused overwrite; the import of PKCS #12 files made by `openssl pkcs12 -export` (current and
// legacy encryption), a wrong password, and the same file imported twice.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "certstore/certstore.h"
#include "core/certs/binding.h"
#include "core/certs/cert_file.h"
#include "core/texts.h"
#include "support/cert_env.h"
#include "support/cert_ui.h"
#include "ui/certs/certificate_table.h"
#include "ui/certs/export_certs_dialog.h"
#include "ui/certs/import_certs_dialog.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// Drives the export and import dialogs with simulated clicks and keys, then checks the files,
// device objects, store entries and messages they leave. The export tests start from a device
// holding one certificate, wait for the list, choose its row and click. The import tests go
// through ImportRun, which does a whole import in its constructor and leaves the dialog open to
// questions. Device work can outlast the click that starts it, so tests wait on busy() or
// isVisible() before they look at results.
struct ExportHome : CertHome {
  std::string der;
  ExportHome() {
    der = DerOf(IssueFor("A", "Ana Souza"));
    // EXPECT and not ASSERT, because ASSERT returns from the function in a way a constructor does
    // not allow.
    EXPECT_EQ(Put("A_cer", der), 0);
  }
};

// Dialog 194 shown with its list built, and A chosen.
void OpenWithAChosen(ExportCertsDialog &dialog) {
  dialog.show();
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(WaitUntil([&] { return !dialog.busy(); }));
  ASSERT_EQ(dialog.table()->rowCount(), 1);
  EXPECT_FALSE(dialog.export_button()->isEnabled());
  dialog.table()->selectRow(0);
  EXPECT_TRUE(dialog.export_button()->isEnabled());
}

// "Exportar", with the chooser answering `chosen`.
void Export(ExportCertsDialog &dialog, ScriptedChooser &chooser, const std::string &chosen) {
  // The answer has to be in place before the click, which asks the chooser. An export that goes
  // ahead may still be running on return, so callers wait for the dialog to close.
  chooser.answer = chosen;
  QTest::mouseClick(dialog.export_button(), Qt::LeftButton);
}

TEST(ExportCertsDialog, WritesTheDeviceObjectUnderTheNameRule) {
  ExportHome home;
  // Only the exact ending ".CER" is kept. Anything else gets ".cer" added, even a name that
  // already ends in lower-case ".cer".
  const std::pair<std::string, std::string> names[] = {
      {"x", "x.cer"}, {"x.cer", "x.cer.cer"}, {"x.CER", "x.CER"}};
  for (const auto &[chosen, written] : names) {
    RecordingBoxes boxes;
    ScriptedChooser chooser;
    ExportCertsDialog dialog(boxes, chooser);
    OpenWithAChosen(dialog);
    Export(dialog, chooser, home.root() + "/" + chosen);
    ASSERT_TRUE(WaitUntil([&] { return !dialog.isVisible(); })) << "the dialog closes after an export";
    EXPECT_EQ(Slurp(home.root() + "/" + written), home.der) << chosen;
    EXPECT_EQ(FileMode(home.root() + "/" + written), 0644u) << "a public certificate";
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{std::string(text::kExportDone)});
    EXPECT_EQ(chooser.title, std::string(text::kExportChooserTitle));
    fs::remove(home.root() + "/" + written);
  }
}

TEST(ExportCertsDialog, AnExistingFileIsReplacedOnlyWhenTheUserSaysSo) {
  ExportHome home;
  const std::string path = home.root() + "/old.CER";
  WriteText(path, "old content, longer than nothing");
  // Set explicitly, so that the later check of the kept mode does not depend on the mode WriteText
  // gives.
  chmod(path.c_str(), 0644);

  RecordingBoxes boxes;
  boxes.set_answer(MessageAnswer::kNo);
  ScriptedChooser chooser;
  ExportCertsDialog dialog(boxes, chooser);
  OpenWithAChosen(dialog);
  // Counted once the list is built, so the equal count below shows that neither the cancelled
  // chooser nor the refused overwrite reached the device.
  const int64_t connections = home.emu.Counter("connections");
  Export(dialog, chooser, "");
  EXPECT_TRUE(boxes.texts().empty() && dialog.isVisible()) << "the chooser was cancelled";
  Export(dialog, chooser, path);
  EXPECT_EQ(Slurp(path), "old content, longer than nothing");
  EXPECT_EQ(boxes.texts(),
            (std::vector<std::string>{std::string(text::kExportReplace), std::string(text::kExportCancelled)}));
  EXPECT_TRUE(dialog.isVisible()) << "the dialog stays with its list";
  EXPECT_EQ(home.emu.Counter("connections"), connections);

  boxes.set_answer(MessageAnswer::kYes);
  // The chooser still answers with the same path, so only the reply to the replace question has
  // changed.
  QTest::mouseClick(dialog.export_button(), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return !dialog.isVisible(); }));
  EXPECT_EQ(Slurp(path), home.der) << "replaced whole, nothing of the old content left";
  EXPECT_EQ(FileMode(path), 0644u) << "the file keeps its mode";

  // A failed read keeps the file as it was.
  WriteText(path, "kept");
  RecordingBoxes boxes2;
  ScriptedChooser chooser2;
  ExportCertsDialog again(boxes2, chooser2);
  OpenWithAChosen(again);
  // Set up after the list is built, so the refusal falls on the export's own read and not on one
  // made for the list.
  home.emu.RefuseNext(5004, 20);
  Export(again, chooser2, path);
  ASSERT_TRUE(WaitUntil([&] { return !again.isVisible(); }));
  EXPECT_EQ(Slurp(path), "kept");
  // The replace question is asked before the read, so only the last message is compared.
  EXPECT_EQ(boxes2.texts().back(), std::string(text::kExportFailed));
}

// One import from choosing the file to the end of the work. After construction the members hold
// the messages shown and the dialog's result, whether it succeeded or not.
struct ImportRun {
  RecordingBoxes boxes;
  ScriptedChooser chooser;
  // Declared after the boxes and the chooser because it is built from them; members are destroyed
  // in reverse order, so the dialog goes first.
  ImportCertsDialog dialog{boxes, chooser};
  ImportRun(const std::string &pfx, const std::string &password) {
    dialog.show();
    EXPECT_FALSE(dialog.continue_button()->isEnabled());
    chooser.answer = pfx;
    QTest::mouseClick(dialog.choose_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.path()->text().toStdString(), pfx);
    // The button needs both a file and a password, so it is checked after each of the two steps.
    EXPECT_FALSE(dialog.continue_button()->isEnabled()) << "no password yet";
    QTest::keyClicks(dialog.password(), QString::fromStdString(password));
    EXPECT_TRUE(dialog.continue_button()->isEnabled());
    QTest::mouseClick(dialog.continue_button(), Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return !dialog.busy(); }));
  }
};

TEST(ImportCertsDialog, ImportsIntoTheDeviceTheStoreAndTheCertificateUser) {
  CertHome home;
  home.emu.RemoveUser(kCertUser);  // made by the first import
  // The first pass has to create the certificate user removed above; the second finds it already
  // there and must work as well.
  for (bool legacy : {false, true}) {
    const std::string pfx = CertHome::MakePkcs12(home.root(), legacy ? "legacy" : "current", "pfx-pw", legacy);
    ImportRun run(pfx, "pfx-pw");
    EXPECT_EQ(run.boxes.texts(), std::vector<std::string>{std::string(text::kImportDone)});
    EXPECT_EQ(run.dialog.result(), QDialog::Accepted);
    const std::string key = run.dialog.last_key();
    ASSERT_EQ(key.size(), 12u);
    // The key's name is twelve upper-case hex digits.
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
    EXPECT_NE(home.emu.Command("obj-get owner=alice name=" + key).find("alg="), std::string::npos);
    const std::string der = home.DerOf(home.root() + (legacy ? "/legacy.pem" : "/current.pem"));
    EXPECT_EQ(home.Object(key + "_cer"), der);
    // The certificate is stored twice, once for alice and once for the certificate user. The
    // second copy is read through that user's own session, which also proves that the account and
    // its password work.
    DeviceSession cert_user;
    ASSERT_EQ(OpenSession(cert_user, home.emu.host(), kCertUser, kCertUserPassword), 0) << "made by the import";
    StagingRecord copy;
    ASSERT_EQ(ReadDeviceObject(cert_user.get(), key + "_cer", &copy), 0);
    EXPECT_EQ(std::string(copy.bytes.begin(), copy.bytes.end()), der);
    EXPECT_TRUE(IsCertificateInMyStore(key));
    // The ini line ends in the key name given twice, as in "=3F2A91C07BDE;3F2A91C07BDE", after a
    // container name this test does not check.
    EXPECT_NE(Slurp(home.CspIni()).find("=" + key + ";" + key + "\n"), std::string::npos);
  }
  // The first 15 characters are exactly "mask=" and the ten of the hex value; the rest of the
  // reply is left out of the comparison.
  EXPECT_EQ(home.emu.Command("user-get " + std::string(kCertUser)).substr(0, 15), "mask=0x0000007F");
}

TEST(ImportCertsDialog, AWrongPasswordIsSaidAndTheDialogStays) {
  CertHome home;
  const std::string pfx = CertHome::MakePkcs12(home.root(), "c", "right-pw", false);
  // Shows that the device starts empty, so an empty list after the failed import means nothing was
  // left behind.
  ASSERT_EQ(home.emu.Command("obj-list owner=alice"), "");
  ImportRun run(pfx, "wrong-pw");
  EXPECT_EQ(run.boxes.texts(), std::vector<std::string>{std::string(text::kImportWrongPassword)});
  EXPECT_TRUE(run.dialog.isVisible());
  EXPECT_EQ(home.emu.Command("obj-list owner=alice"), "") << "nothing imported";
  // Shown in clear and hidden again.
  run.dialog.show_password()->click();
  EXPECT_EQ(run.dialog.password()->echoMode(), QLineEdit::Normal);
  run.dialog.show_password()->click();
  EXPECT_EQ(run.dialog.password()->echoMode(), QLineEdit::Password);
}

TEST(ImportCertsDialog, TheSameFileTwiceGivesTwoKeysAndOneStoreEntryForTheSecond) {
  CertHome home;
  const std::string pfx = CertHome::MakePkcs12(home.root(), "c", "pw", false);
  std::string keys[2];
  // Each pass uses a new dialog, and the key name is copied out before that dialog is destroyed.
  for (std::string &key : keys) {
    ImportRun run(pfx, "pw");
    EXPECT_EQ(run.boxes.texts(), std::vector<std::string>{std::string(text::kImportDone)});
    key = run.dialog.last_key();
  }
  ASSERT_NE(keys[0], keys[1]);
  auto store = qelvo::certstore::Store::OpenMy();
  ASSERT_TRUE(store);
  const auto stored = store->List();
  // The device gets a new key on each import, but the store holds the certificate once.
  ASSERT_EQ(stored.size(), 1u);
  const std::string container = stored[0].properties.key_prov_info->container;
  const std::string ini = Slurp(home.CspIni());
  // The container of the single entry now points to the second key, and the first key's name is
  // gone from the ini file.
  EXPECT_NE(ini.find(container + "=" + keys[1] + ";" + keys[1] + "\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find(keys[0]), std::string::npos) << ini;
  EXPECT_TRUE(IsCertificateInMyStore(keys[0])) << "both keys hold the one stored certificate's key";
}

}  // namespace
}  // namespace fennik::ui
