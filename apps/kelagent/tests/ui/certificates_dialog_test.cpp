// The certificates dialog (124) with QTest against the emulator and a store filled with certificates that
// OpenSSL's command line made for keys the emulator holds: which containers are offered, what "Associar"
// writes, the thumbprint and the subject as openssl prints them, and every message.
#include "agent_env.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QLabel>
#include <QTableWidget>

#include "certstore/certstore.h"
#include "core/texts.h"
#include "qelvocsp/config_bag.h"
#include "ui/agent_app.h"
#include "ui/certificates_dialog.h"

using namespace agenttest;
using kelagent::ui::CertificatesDialog;
namespace cs = qelvo::certstore;

namespace {

class CertificatesDialogTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    StartEmulator();
    // A CA made with "req -x509" issues with "x509 -req" for three RSA keys (1024 bits: quick to make); the
    // emulator holds the first two: K1 as alice's own key, and the provider's kind of key, alice/CSP0000002B.
    const std::string d = dir_;
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 2 -subj '/CN=Test CA' 2>/dev/null");
    for (const char *name : {"k1", "k2", "k3"}) {
      const std::string key = d + "/" + name;
      Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key + ".pem 2>/dev/null");
      Shell("openssl req -new -key " + key + ".pem -subj '/C=BR/O=Exemplo/CN=Titular " + name + "' 2>/dev/null | " +
            "openssl x509 -req -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " + key +
            ".crt 2>/dev/null");
    }
    PutKey("K1", d + "/k1.pem");
    PutKey("CSP0000002B", d + "/k2.pem");
    WriteSettings({}, "C1=K1;\nC2=;alice/CSP0000002B\nC3=other;\nC4=;\n");

    store_ = cs::Store::OpenMy();
    ASSERT_TRUE(store_);
    for (const char *name : {"k1", "k2"}) ASSERT_EQ(store_->Add(*cs::LoadCertificateFile(Crt(name)), {}), cs::Status::kOk);
    cs::Properties other;
    other.key_prov_info = cs::KeyProvInfo{"X", "Another Provider", 1, 0, 1};
    ASSERT_EQ(store_->Add(*cs::LoadCertificateFile(Crt("k3")), other), cs::Status::kOk);

    bag_ = std::make_unique<qelvocsp::CConfigBag>(settings_path());
    ASSERT_TRUE(bag_->read_config_bag());
    dialog_ = std::make_unique<CertificatesDialog>(*bag_, services_, store_);
    dialog_->show();
    dialog_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog_.get()));
    ASSERT_TRUE(WaitUntil([&] { return dialog_->keysArrived(); }));
    EXPECT_EQ(dialog_->windowTitle(), QString::fromUtf8(kelagent::text::kCertificatesTitle));
  }

  std::string Crt(const char *name) const { return dir_ + "/" + name + ".crt"; }
  std::string Thumbprint(const char *name) { return cs::Thumbprint(*cs::LoadCertificateFile(Crt(name))); }

  void PutKey(const std::string &name, const std::string &pem) {
    std::string hex = Shell("openssl pkey -in " + pem + " -outform DER | od -An -v -tx1 | tr -d ' \\n'");
    emu_->Command("obj-put owner=alice name=" + name + " alg=" + std::to_string(ALG_RSA_1024) + " hex=" + hex);
  }

  // The dialog the helpers below work on: this test's own, or the one the agent opened.
  CertificatesDialog *Shown() { return agents_dialog_ != nullptr ? agents_dialog_ : dialog_.get(); }
  QTableWidget *Table() { return Child<QTableWidget>(Shown(), "certificates"); }
  int Row(const char *name) {
    const QString issued_to = QString("Titular ") + name;
    for (int r = 0; r < Table()->rowCount(); ++r) {
      if (Table()->item(r, 0)->text() == issued_to) return r;
    }
    ADD_FAILURE() << name;
    return 0;
  }
  void Select(int row) { Table()->setCurrentCell(row, 0); }
  // Opens the chooser over the row's "Container" cell: what it offers; picks `pick` when given.
  QStringList Choose(int row, const QString &pick = {}) {
    const QRect cell = Table()->visualItemRect(Table()->item(row, 1));
    QTest::mouseClick(Table()->viewport(), Qt::LeftButton, {}, cell.center());
    auto *chooser = Child<QComboBox>(Shown(), "container_chooser");
    EXPECT_TRUE(chooser->isVisible());
    QStringList offered;
    for (int i = 0; i < chooser->count(); ++i) offered << chooser->itemText(i);
    if (!pick.isEmpty()) chooser->setCurrentIndex(chooser->findText(pick));
    QTest::keyClick(chooser, Qt::Key_Return);
    EXPECT_FALSE(chooser->isVisible());
    return offered;
  }
  cs::KeyProvInfo Bound(const char *name) {
    auto c = store_->Find(Thumbprint(name));
    EXPECT_TRUE(c && c->properties.key_prov_info);
    return c && c->properties.key_prov_info ? *c->properties.key_prov_info : cs::KeyProvInfo{};
  }

  std::optional<cs::Store> store_;
  std::unique_ptr<qelvocsp::CConfigBag> bag_;
  std::unique_ptr<CertificatesDialog> dialog_;
  CertificatesDialog *agents_dialog_ = nullptr;
};

TEST_F(CertificatesDialogTest, OffersTheContainersOfTheMatchingKeyAndBindsWithItsKeySpec) {
  ASSERT_EQ(Table()->rowCount(), 3);
  EXPECT_EQ(Table()->item(Row("k3"), 1)->text(), "") << "bound to another provider";
  EXPECT_EQ(Child<QLabel>(dialog_.get(), "usr")->text(), "alice");

  // K1 is only C1's signature key: the binding names AT_SIGNATURE.
  EXPECT_EQ(Choose(Row("k1"), "C1"), QStringList({"C1"}));
  EXPECT_EQ(Table()->item(Row("k1"), 1)->text(), "C1");
  EXPECT_EQ(Table()->item(Row("k1"), 3)->text(), "K1");
  EXPECT_FALSE(store_->Find(Thumbprint("k1"))->properties.key_prov_info) << "nothing written before Associar";
  Select(Row("k1"));
  Click(dialog_.get(), "associate");
  EXPECT_EQ(services_.last(), kelagent::text::kSaved);
  EXPECT_EQ(Bound("k1"), (cs::KeyProvInfo{"C1", "Zubera HSM Cryptographic Provider", 1, 0, 2}));

  // The provider's own key, written "alice/CSP0000002B" in the settings, listed bare by the HSM.
  EXPECT_EQ(Choose(Row("k2"), "C2"), QStringList({"C2"}));
  EXPECT_EQ(Table()->item(Row("k2"), 3)->text(), ";alice/CSP0000002B");
  Select(Row("k2"));
  Click(dialog_.get(), "associate");
  EXPECT_EQ(Bound("k2"), (cs::KeyProvInfo{"C2", "Zubera HSM Cryptographic Provider", 1, 0, 1}));

  // No HSM key has k3's public key: nothing to choose, nothing to bind.
  EXPECT_EQ(Choose(Row("k3")), QStringList());
  Select(Row("k3"));
  Click(dialog_.get(), "associate");
  EXPECT_EQ(services_.last(), kelagent::text::kNoContainer);
  EXPECT_EQ(Bound("k3").provider, "Another Provider");
}

TEST_F(CertificatesDialogTest, ThumbprintAndSubjectAsOpensslPrintsThemAndTheMessages) {
  for (const char *name : {"k1", "k2", "k3"}) {
    std::string fingerprint = Shell("openssl x509 -in " + Crt(name) + " -noout -fingerprint -sha1");
    std::string expected;
    for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
      if (c == ':') expected += ' ';
      else if (std::isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(std::tolower(c));
    }
    EXPECT_EQ(Table()->item(Row(name), 2)->text().toStdString(), expected);
  }

  // Nothing selected.
  Table()->clearSelection();
  Table()->setCurrentCell(-1, -1);
  for (const char *button : {"view", "associate"}) {
    Click(dialog_.get(), button);
    EXPECT_EQ(services_.last(), kelagent::text::kSelectCertificate) << button;
  }

  Select(Row("k2"));
  Click(dialog_.get(), "view");
  ASSERT_EQ(services_.shown.size(), 1u);
  EXPECT_EQ(services_.shown[0].first, "Certificado");
  std::string subject = Shell("openssl x509 -in " + Crt("k2") + " -noout -subject");
  subject = subject.substr(subject.find('=') + 1);
  subject.pop_back();
  EXPECT_NE(services_.shown[0].second.find("Subject: " + subject + "\n"), std::string::npos) << subject;
  // A double click: the press, then the double-click event, as the window system sends them.
  const QPoint k1 = Table()->visualItemRect(Table()->item(Row("k1"), 0)).center();
  QTest::mousePress(Table()->viewport(), Qt::LeftButton, {}, k1);
  QTest::mouseDClick(Table()->viewport(), Qt::LeftButton, {}, k1);
  ASSERT_EQ(services_.shown.size(), 2u);
  EXPECT_NE(services_.shown[1].second.find("CN = Titular k1"), std::string::npos);

  // Properties the store cannot read are left as they are.
  Choose(Row("k2"), "C2");
  const std::string k2_properties = store_->folder() + "/" + Thumbprint("k2") + ".properties";
  std::filesystem::remove(k2_properties);
  std::filesystem::create_directory(k2_properties);
  Select(Row("k2"));
  Click(dialog_.get(), "associate");
  EXPECT_EQ(services_.last(), kelagent::text::kReadFailed);
  EXPECT_TRUE(std::filesystem::is_directory(k2_properties));

  // A certificate taken out of the store while the dialog is open.
  Choose(Row("k1"), "C1");
  ASSERT_EQ(store_->Remove(Thumbprint("k1")), cs::Status::kOk);
  Select(Row("k1"));
  Click(dialog_.get(), "associate");
  EXPECT_EQ(services_.last(), kelagent::text::kCertificateMissing);
  Click(dialog_.get(), "view");
  EXPECT_EQ(services_.last(), kelagent::text::kCertificateMissing);

  Click(dialog_.get(), "quit");
  EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(CertificatesDialogTest, TheAgentsDialogOffersContainersMadeSinceItLastReadTheFile) {
  kelagent::ui::AgentApp agent(services_, KELAGENT_PATH);
  int code = -1;
  ASSERT_TRUE(agent.Start(&code));
  auto open = [&] {
    agent.menu()->findChild<QAction *>("certificates")->trigger();
    agents_dialog_ = qobject_cast<CertificatesDialog *>(agent.tool_windows().Find(kelagent::ui::kCertificatesDialogId));
    ASSERT_NE(agents_dialog_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return agents_dialog_->keysArrived(); }));
  };
  open();
  EXPECT_EQ(Choose(Row("k1")), QStringList({"C1"}));
  Click(agents_dialog_, "quit");
  ASSERT_TRUE(WaitUntil([&] { return agent.tool_windows().Find(kelagent::ui::kCertificatesDialogId) == nullptr; }));

  // A CryptoAPI program gives K1 to a container of its own meanwhile.
  qelvocsp::CConfigBag program(settings_path());
  ASSERT_TRUE(program.read_config_bag());
  ASSERT_TRUE(program.add_container("made-later", "K1", 1));
  open();
  EXPECT_EQ(Choose(Row("k1")), QStringList({"C1", "made-later"}));
  agents_dialog_ = nullptr;
  agent.Shutdown();
}

TEST(CertificatesDialogStoreTest, StoreThatCannotBeOpenedIsReported) {
  qelvocsp::CConfigBag bag("/nonexistent/zubera_hsm_csp.ini");
  FakeServices services;
  CertificatesDialog dialog(bag, services, std::nullopt);
  dialog.show();
  EXPECT_TRUE(WaitUntil([&] { return !services.boxes.empty() && dialog.keysArrived(); }));
  EXPECT_EQ(services.last(), kelagent::text::kStoreNotOpened);
  EXPECT_EQ(Child<QTableWidget>(&dialog, "certificates")->rowCount(), 0);
}

}  // namespace
