// Dialog 157 driven on Qt's offscreen platform against the emulator: which device certificates it lists,
// enabling and disabling one or all of them (the store, the CSP settings and the device's metadata checked
// afterwards), the search, the viewer, and an empty list.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "core/certs/binding.h"
#include "core/texts.h"
#include "core/util/files.h"
#include "support/cert_env.h"
#include "support/cert_ui.h"
#include "ui/certs/certificate_table.h"
#include "ui/certs/certificate_viewer.h"
#include "ui/certs/workstation_certs_dialog.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// alice's A (certificate "Ana Souza"), B without a certificate, C_cer without a key, D whose certificate
// object holds A's certificate, and joao's J ("Joana Lima") that joao lets alice use.
struct ListHome : CertHome {
  std::string a_pem, j_pem;
  ListHome() {
    a_pem = IssueFor("A", "Ana Souza");
    EXPECT_EQ(Put("A_cer", DerOf(a_pem)), 0);
    HKEYCTX b = nullptr;
    EXPECT_EQ(DGenerateKey(session.get(), "B", ALG_RSA_2048, 0, &b), 0);
    DDestroyKey(&b, 0);
    EXPECT_EQ(Put("C_cer", DerOf(a_pem)), 0);
    IssueFor("D", "Dora");
    EXPECT_EQ(Put("D_cer", Slurp(a_pem)), 0);
    DeviceSession joao;
    EXPECT_EQ(OpenSession(joao, emu.host(), "joao", kJoaoPassword), 0);
    j_pem = IssueFor("J", "Joana Lima", joao.get());
    EXPECT_EQ(Put("J_cer", Slurp(j_pem), joao.get()), 0);  // PEM, as some writers leave it
    JoaoTrustsAlice();
  }
  std::string Meta(const std::string &owner, const std::string &name) {
    return hsmemu::EmulatorProcess::Decode(emu.Command("meta-get owner=" + owner + " name=" + name));
  }
};

std::vector<std::string> Row(CertificateTable *table, int row) {
  std::vector<std::string> texts;
  for (int c = 0; c < table->columnCount(); ++c) texts.push_back(table->Text(row, c));
  return texts;
}

TEST(WorkstationCertsDialog, ListsKeysWithTheirOwnCertificatesAndEnablesThem) {
  ListHome home;
  RecordingBoxes boxes;
  DialogHandlers dialogs;
  std::string viewed;
  dialogs.On<CertificateViewer>([&](CertificateViewer *v) {
    viewed = v->text()->toPlainText().toStdString();
    v->accept();
  });
  auto dialog = std::make_unique<WorkstationCertsDialog>(boxes);
  dialog->show();
  ASSERT_TRUE(WaitUntil([&] { return !dialog->busy(); }));
  EXPECT_EQ(dialog->windowTitle().toStdString(),
            "Configurar Certificados Digitais na estação de trabalho  -  ID do seu usuário: alice");
  CertificateTable *table = dialog->table();
  ASSERT_EQ(table->rowCount(), 2) << "only A and joao's J";
  const std::string a_expiry = ExpiryColumnText(home.a_pem), j_expiry = ExpiryColumnText(home.j_pem);
  EXPECT_EQ(Row(table, 0), (std::vector<std::string>{"Ana Souza", "desabilitado", a_expiry, "esse é seu mesmo", "A"}));
  EXPECT_EQ(Row(table, 1), (std::vector<std::string>{"Joana Lima", "desabilitado", j_expiry, "joao", "J"}));
  EXPECT_TRUE(fs::exists(GetCertificateFilePath("D"))) << "D's certificate was read, and is not of D";
  EXPECT_FALSE(dialog->enable_button()->isEnabled());
  EXPECT_FALSE(dialog->disable_button()->isEnabled());

  // The search, in capitals, over every column; an empty text shows everything again.
  const std::pair<const char *, int> searches[] = {{"ANA SOUZA", 1}, {"JOAO", 1}, {"esse é", 1}, {"zz", 0}, {"", 2}};
  for (const auto &[text, rows] : searches) {
    dialog->search()->setText(QString::fromUtf8(text));
    EXPECT_EQ(table->rowCount(), rows) << text;
  }

  // Enabling A: the store, the CSP line and the PKCS #11 metadata; the certificate read again replaces
  // its cache file.
  table->selectRow(0);
  EXPECT_TRUE(dialog->enable_button()->isEnabled());
  QTest::mouseClick(dialog->enable_button(), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return !dialog->busy(); }));
  EXPECT_EQ(table->Text(0, 1), "habilitado");
  EXPECT_FALSE(dialog->enable_button()->isEnabled());
  EXPECT_TRUE(dialog->disable_button()->isEnabled());
  EXPECT_TRUE(IsCertificateInMyStore("A"));
  EXPECT_NE(Slurp(home.CspIni()).find("=A;A\n"), std::string::npos);
  for (const char *object : {"A", "A_cer"}) {
    const std::string meta = home.Meta("alice", object);
    EXPECT_NE(meta.find("\"CKA_ID\""), std::string::npos) << object;
    EXPECT_NE(meta.find("\"CKA_LABEL\":\"A_cer\""), std::string::npos) << object;
  }
  EXPECT_EQ(Slurp(GetCertificateFilePath("A")), home.DerOf(home.a_pem)) << "one certificate after two reads";

  // "Habilitar Todos" enables only J (A is enabled already), through its path joao/J.
  int64_t connections = home.emu.Counter("connections");
  QTest::mouseClick(dialog->enable_all_button(), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return !dialog->busy(); }));
  EXPECT_EQ(table->Text(1, 1), "habilitado");
  EXPECT_NE(Slurp(home.CspIni()).find("=joao/J;joao/J\n"), std::string::npos);
  EXPECT_EQ(home.emu.Counter("connections") - connections, 2) << "one session for J's read, one for its binding";
  connections = home.emu.Counter("connections");
  QTest::mouseClick(dialog->enable_all_button(), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return !dialog->busy(); }));
  EXPECT_EQ(home.emu.Counter("connections"), connections) << "nothing left to enable";

  // The status follows into the snapshot: a search still shows it.
  dialog->search()->setText("joana");
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->Text(0, 1), "habilitado");
  dialog->search()->setText("");

  // The viewer, on a double click.
  const QPoint cell = table->visualItemRect(table->item(1, 0)).center();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell);
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell);
  ASSERT_TRUE(WaitUntil([&] { return dialogs.handled() == 1 && !dialog->busy(); }));
  EXPECT_NE(viewed.find("Subject: CN = Joana Lima"), std::string::npos) << viewed;

  QTest::mouseClick(dialog->disable_all_button(), Qt::LeftButton);
  ASSERT_TRUE(WaitUntil([&] { return !dialog->busy(); }));
  EXPECT_EQ(table->Text(0, 1), "desabilitado");
  EXPECT_EQ(table->Text(1, 1), "desabilitado");
  EXPECT_FALSE(IsCertificateInMyStore("A") || IsCertificateInMyStore("joao/J"));
  EXPECT_EQ(Slurp(home.CspIni()).find(";A"), std::string::npos);
  EXPECT_TRUE(boxes.texts().empty());

  QTest::mouseClick(dialog->close_button(), Qt::LeftButton);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_FALSE(fs::exists(GetCertificateFilePath("D"))) << "deleted when the dialog closes";
  EXPECT_TRUE(fs::exists(GetCertificateFilePath("A"))) << "left to the options page's temporary-file list";
}

TEST(WorkstationCertsDialog, NothingToShowSaysSoAndCloses) {
  CertHome home;
  home.IssueFor("K", "Key without a certificate object");
  RecordingBoxes boxes;
  WorkstationCertsDialog dialog(boxes);
  dialog.show();
  ASSERT_TRUE(WaitUntil([&] { return !dialog.isVisible(); }));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(boxes.texts(), std::vector<std::string>{std::string(text::kNoDeviceCertificates)});
}

}  // namespace
}  // namespace fennik::ui
