// The containers dialog (123) with QTest against the emulator: the key chooser holds exactly the HSM's RSA
// keys; renames, new rows, key choices and removals each change the file once, or not at all; the dialog
// waits for its worker before it closes.
#include "agent_env.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QTableWidget>

#include "core/texts.h"
#include "qelvo_common/hex.h"
#include "qelvocsp/config_bag.h"
#include "ui/containers_dialog.h"

using namespace agenttest;
using kelagent::ui::ContainersDialog;
using qelvocsp::CConfigBag;

namespace {

class ContainersDialogTest : public AgentTest {
 protected:
  std::unique_ptr<CConfigBag> Bag() {
    auto bag = std::make_unique<CConfigBag>(settings_path());
    EXPECT_TRUE(bag->read_config_bag());
    return bag;
  }
  std::unique_ptr<ContainersDialog> Open(CConfigBag &bag) {
    auto dialog = std::make_unique<ContainersDialog>(bag, services_);
    dialog->show();
    dialog->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    EXPECT_TRUE(WaitUntil([&] { return dialog->keysArrived(); }));
    return dialog;
  }
  QTableWidget *Table(ContainersDialog &d) { return Child<QTableWidget>(&d, "containers"); }
  QComboBox *Chooser(ContainersDialog &d) { return Child<QComboBox>(&d, "key_chooser"); }
  QStringList Column(ContainersDialog &d, int column) {
    QStringList out;
    for (int r = 0; r < Table(d)->rowCount(); ++r) out << Table(d)->item(r, column)->text();
    return out;
  }

  // Types into the name editor of `row` (a row added with "+" when -1) and ends the edit with `key`.
  void EditName(ContainersDialog &d, int row, const QString &text, Qt::Key key = Qt::Key_Return) {
    if (row < 0) {
      Click(&d, "add");
    } else {
      Table(d)->setCurrentCell(row, 0);
      Table(d)->editItem(Table(d)->item(row, 0));
    }
    QPointer<QWidget> editor = QApplication::focusWidget();
    ASSERT_TRUE(editor && qobject_cast<QLineEdit *>(editor));
    qobject_cast<QLineEdit *>(editor)->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, key);
    ASSERT_TRUE(WaitUntil([&] { return editor.isNull(); }));
    QCoreApplication::processEvents();
  }
  // Opens the chooser over a key cell, types `text` and ends with Enter.
  void ChooseKey(ContainersDialog &d, int row, int column, const QString &text) {
    const QRect cell = Table(d)->visualItemRect(Table(d)->item(row, column));
    QTest::mouseClick(Table(d)->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_TRUE(Chooser(d)->isVisible());
    EXPECT_FALSE(Table(d)->isEnabled());
    Chooser(d)->lineEdit()->selectAll();
    QTest::keyClicks(Chooser(d)->lineEdit(), text);
    QTest::keyClick(Chooser(d)->lineEdit(), Qt::Key_Return);
    EXPECT_FALSE(Chooser(d)->isVisible());
    EXPECT_TRUE(Table(d)->isEnabled());
  }

  // Objects of every kind for alice, made through the library.
  void FillHsm() {
    AUTH_DATA auth{};
    std::strcpy(auth.host, emu_->host().c_str());
    auth.port = 4433;
    std::strcpy(auth.user, "alice");
    std::strcpy(auth.password, "secret");
    HSESSIONCTX s = nullptr;
    ASSERT_EQ(DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, 0), 0);
    struct Key {
      const char *name;
      uint32_t alg;
    } keys[] = {{"rsa2048", ALG_RSA_2048}, {"aes", ALG_AES_128}, {"rsa3072", ALG_RSA_3072}, {"alice/CSP0000002A", ALG_RSA_1024}};
    HKEYCTX rsa = nullptr;
    for (const Key &k : keys) {
      HKEYCTX key = nullptr;
      ASSERT_EQ(DGenerateKey(s, k.name, k.alg, 0, &key), 0) << k.name;
      if (k.alg == ALG_RSA_2048) {
        rsa = key;
      } else {
        DDestroyKey(&key, 0);
      }
    }
    uint8_t pub[2048];
    uint32_t len = sizeof pub;
    ASSERT_EQ(DExportKey(rsa, nullptr, PUBLICKEY_BLOB, 0, pub, &len), 0);
    DDestroyKey(&rsa, 0);
    DCloseSession(&s, CLOSE_PHYSICALLY);
    std::string hex(2 * len + 1, '\0');
    qelvo::BytesToHex(pub, len, hex.data());
    hex.pop_back();
    emu_->Command("obj-put owner=alice name=pubkey alg=" + std::to_string(ALG_OBJ_RSA_PUBKEY) + " hex=" + hex);
    emu_->Command("obj-put owner=alice name=cert alg=" + std::to_string(ALG_OBJ_X509) + " hex=3003020101");
    emu_->Command("obj-put owner=alice name=data alg=" + std::to_string(ALG_OBJ_FILE) + " hex=414243");
  }
};

TEST_F(ContainersDialogTest, ChooserHoldsTheRsaKeysAndEachChangeWritesOnce) {
  StartEmulator();
  FillHsm();
  WriteSettings({}, "A=rsa2048;rsa3072\nB=;\n");
  auto bag = Bag();
  auto dialog = Open(*bag);
  EXPECT_EQ(Child<QLabel>(dialog.get(), "usr")->text(), "alice");
  EXPECT_EQ(Column(*dialog, 0), QStringList({"A", "B"}));
  QStringList offered;
  for (int i = 0; i < Chooser(*dialog)->count(); ++i) offered << Chooser(*dialog)->itemText(i);
  offered.sort();
  // RSA keys in both forms: the key pairs and the public-key object, which opens as an RSA public key.
  EXPECT_EQ(offered, QStringList({"CSP0000002A", "pubkey", "rsa2048", "rsa3072"}));

  // A rename keeps both keys and the container's place; only the new name is in the file.
  EditName(*dialog, 0, "A2");
  EXPECT_EQ(services_.last(), kelagent::text::kSaved);
  EXPECT_NE(Slurp(settings_path()).find("[containers]\nA2=rsa2048;rsa3072\nB=;\n"), std::string::npos);
  EXPECT_EQ(Column(*dialog, 1), QStringList({"rsa2048", ""}));

  // A name another container has is refused.
  const std::string before = Slurp(settings_path());
  EditName(*dialog, 1, "A2");
  EXPECT_EQ(services_.last(), kelagent::text::kContainerTaken);
  EXPECT_EQ(Slurp(settings_path()), before);
  EXPECT_EQ(Column(*dialog, 0), QStringList({"A2", "B"}));

  // A new row cancelled, or left empty, leaves nothing.
  const size_t boxes = services_.boxes.size();
  EditName(*dialog, -1, "C", Qt::Key_Escape);
  EditName(*dialog, -1, "");
  EXPECT_EQ(Table(*dialog)->rowCount(), 2);
  EXPECT_EQ(Slurp(settings_path()), before);
  EXPECT_EQ(services_.boxes.size(), boxes);

  // A new row named: a container without keys. Then a key chosen, and chosen again (nothing written).
  EditName(*dialog, -1, "C");
  EXPECT_NE(Slurp(settings_path()).find("\nC=;\n"), std::string::npos);
  ChooseKey(*dialog, 2, 2, "CSP0000002A");
  EXPECT_EQ(services_.last(), kelagent::text::kSaved);
  EXPECT_NE(Slurp(settings_path()).find("\nC=;CSP0000002A\n"), std::string::npos);
  const std::string chosen = Slurp(settings_path());
  const size_t after_choice = services_.boxes.size();
  ChooseKey(*dialog, 2, 2, "CSP0000002A");
  EXPECT_EQ(Slurp(settings_path()), chosen);
  EXPECT_EQ(services_.boxes.size(), after_choice);

  // "-" removes the selected container.
  Table(*dialog)->setCurrentCell(1, 0);
  Click(dialog.get(), "remove");
  EXPECT_EQ(Column(*dialog, 0), QStringList({"A2", "C"}));
  EXPECT_EQ(Slurp(settings_path()).find("\nB="), std::string::npos);

  Click(dialog.get(), "quit");
  EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ContainersDialogTest, FailedRenameKeepsTheContainer) {
  WriteSettings({}, "A=s;e\n");
  auto bag = Bag();
  auto dialog = Open(*bag);
  const std::string before = Slurp(settings_path());
  std::filesystem::remove(settings_path());
  std::filesystem::create_directory(settings_path());  // nothing can be read or written there now
  EditName(*dialog, 0, "A2");
  EXPECT_EQ(services_.last(), kelagent::text::kSaveFailed);
  EXPECT_EQ(Column(*dialog, 0), QStringList({"A"}));
  EXPECT_EQ(Column(*dialog, 2), QStringList({"e"}));
  std::filesystem::remove(settings_path());
  std::ofstream(settings_path()) << before;
  // The container is still there to rename once the file can be written.
  EditName(*dialog, 0, "A2");
  EXPECT_EQ(services_.last(), kelagent::text::kSaved);
  EXPECT_NE(Slurp(settings_path()).find("[containers]\nA2=s;e\n"), std::string::npos);
}

TEST_F(ContainersDialogTest, UnreachableHsmGivesAnEmptyChooserAndClosesAtOnce) {
  WriteSettings({}, "A=;\n");  // a loopback address nobody serves
  auto bag = Bag();
  auto dialog = Open(*bag);
  EXPECT_EQ(Chooser(*dialog)->count(), 0);
  ChooseKey(*dialog, 0, 1, "typed-key");
  EXPECT_NE(Slurp(settings_path()).find("\nA=typed-key;\n"), std::string::npos);
  Click(dialog.get(), "quit");
  EXPECT_FALSE(dialog->isVisible()) << "the worker had ended: no wait";
  EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(kelagent::text::kContainersTitle));
}

TEST_F(ContainersDialogTest, SessionOpenedOnlyForAPasswordChangeIsClosedAtOnce) {
  hsmemu::EmulatorProcess &emu = StartEmulator({{"carla", "velha", 0xFFFFFFFF, false, true}});
  WriteSettings({{"usr", "carla"}, {"pwd", *qelvo::EncodeStoredPassword("velha", kKey)}}, "A=;\n");
  auto bag = Bag();
  auto dialog = Open(*bag);
  EXPECT_EQ(Chooser(*dialog)->count(), 0);
  EXPECT_EQ(emu.Counter("logins.must_change"), 1);
  EXPECT_EQ(emu.Counter("requests.16"), 0) << "nothing listed on that session";
  emu.WaitCounter("sessions_open", 0, "eq");
}

TEST_F(ContainersDialogTest, ClosingWaitsForAWorkerHeldByTheHsm) {
  hsmemu::EmulatorProcess &emu = StartEmulator();
  WriteSettings({}, "A=;\n");
  emu.SetFault("delay", 400);
  auto bag = Bag();
  ContainersDialog dialog(*bag, services_);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  Click(&dialog, "quit");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(kelagent::text::kWaitTitle));
  EXPECT_FALSE(Table(dialog)->isEnabled());
  EXPECT_FALSE(Child<QWidget>(&dialog, "add")->isEnabled());
  EXPECT_TRUE(WaitUntil([&] { return !dialog.isVisible(); }, 60000));
  emu.ClearFaults();
}

}  // namespace
