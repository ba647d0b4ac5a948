// The PDF signing dialogs as widgets, end to end: dialog 210 lists the user's certificate from the emulator,
// signs through the PKCS #11 provider libqelvop11.so (checked by pdfsig), finds the signature (dialog 212,
// which shows its certificate) and shows the device certificate; dialog 216 stores "nao" for a checked box
// without an address; a certificate of another key gives no row and its file goes when the dialog closes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "core/device/mi_client.h"
#include "core/device/wrappers.h"
#include "core/pdfsign/dialog_texts.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "core/util/files.h"
#include "pdfsign/env/pdfsign_env.h"
#include "support/device_env.h"
#include "support/ui_support.h"
#include "ui/pdfsign/pdf_signing_dialog.h"
#include "ui/pdfsign/signatures_dialog.h"
#include "ui/pdfsign/timestamp_dialog.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;
namespace t = pdfsign::text;

constexpr const char *kKey = "ABCDEF123456";

// A device (the emulator at 4433 of its own address) where alice keeps the key kKey and its certificate
// kKey_cer, put in from a PKCS #12 and tied for PKCS #11; the provider is the one this build made.
struct ProviderHome : DeviceHome {
  hsmemu::EmulatorProcess emu = StartEmulator({{"alice", "alice-pw", 0xFF}});
  ScopedEnv special_pin{"KORVAL_PKCS11_SPECIAL_PWD", "1"};
  std::string dir = root() + "/work";
  SigningPki signing = (std::filesystem::create_directories(dir), SigningPki::Create(dir));
  RecordingBoxes boxes;

  ProviderHome() {
    AddInstallationSetting("pkcs11_module = " QELVOP11_PATH);
    EXPECT_TRUE(SetCSPHost(emu.host()));
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw"));
    EXPECT_EQ(InitNetworkClient(), 0);
  }

  // Puts `identity` into the device as the key `key` and the certificate object `certificate`.
  void Import(const TestIdentity &identity, const std::string &key, const std::string &certificate) {
    const std::string p12 = dir + "/" + key + ".p12";
    const auto r = RunShell("openssl pkcs12 -export -in " + Quote(identity.cert_pem) + " -inkey " +
                            Quote(identity.key_pem) + " -out " + Quote(p12) + " -passout pass:pw");
    ASSERT_EQ(r.code, 0) << r.output;
    ASSERT_EQ(ImportPkcs12(p12, "pw", key, certificate), 0);
  }
};

TEST(PdfSigningDialogs, SignThroughTheProviderVerifyAndShowTheCertificate) {
  ProviderHome home;
  home.Import(home.signing.signer, kKey, std::string(kKey) + "_cer");
  ASSERT_EQ(AssociateKeyWithPkcs11(kKey, "", std::string(kKey) + "_cer"), 0);
  const std::string pdf = home.dir + "/contrato.pdf";
  MakeHaruPdf(pdf, 2);

  PdfSigningDialog dialog(home.boxes);
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Assinatura Digital de arquivos PDF  -  ID do seu usuário: alice"));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.list_filled() && !dialog.busy(); }, 30000));
  ASSERT_EQ(dialog.list()->rowCount(), 1);
  EXPECT_EQ(dialog.list()->item(0, 0)->text(), "Alice Signer");
  EXPECT_EQ(dialog.list()->item(0, 3)->text(), QString::fromUtf8("esse é seu mesmo"));
  EXPECT_EQ(dialog.list()->item(0, 4)->text(), kKey);

  QTest::mouseClick(dialog.sign_button(), Qt::LeftButton);
  EXPECT_EQ(home.boxes.texts().back(), std::string(t::kChooseCertificateAndFile)) << "no row chosen yet";

  dialog.list()->selectRow(0);
  dialog.file()->setText(QString::fromStdString(pdf));
  QTest::mouseClick(dialog.sign_button(), Qt::LeftButton);
  EXPECT_EQ(dialog.sign_button()->text(), QString::fromUtf8("Aguarde..."));
  EXPECT_FALSE(dialog.verify_button()->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.busy(); }, 60000));
  EXPECT_EQ(dialog.sign_button()->text(), "Assinar Agora");
  EXPECT_TRUE(dialog.verify_button()->isEnabled());
  EXPECT_EQ(home.boxes.texts().back(), "O arquivo foi assinado com sucesso!") << Slurp(home.Zubera("assistentefennik.log"));
  const PdfsigReport report = Pdfsig(pdf);
  EXPECT_EQ(report.valid, 1);
  EXPECT_NE(report.last_block.find("Common Name: Alice Signer"), std::string::npos);
  EXPECT_NE(report.last_block.find("ETSI.CAdES.detached"), std::string::npos);

  // "Verificar Assinatura" opens dialog 212 with the signer's row, intact; its double click shows the
  // certificate the file carries.
  {
    DialogHandlers dialogs;
    std::vector<uint8_t> shown;
    dialogs.On<SignaturesDialog>([&](SignaturesDialog *d) {
      EXPECT_EQ(d->count_text()->text(), QString::fromUtf8("O arquivo PDF indicado contém 1 assinatura digital."));
      ASSERT_EQ(d->list()->rowCount(), 1);
      EXPECT_EQ(d->list()->item(0, 0)->text(), "CN=Alice Signer,O=Fennik Test");
      EXPECT_EQ(d->list()->item(0, 2)->text().toStdString(), std::string(t::kIntact));
      d->show_certificate = [&](const std::vector<uint8_t> &der, QWidget *) {
        shown = der;
        return true;
      };
      emit d->list()->cellDoubleClicked(0, 0);
      d->reject();
    });
    QTest::mouseClick(dialog.verify_button(), Qt::LeftButton);
    EXPECT_EQ(dialogs.handled(), 1);
    EXPECT_EQ(std::string(shown.begin(), shown.end()), Slurp(home.signing.signer.cert_der));
  }

  std::string viewed;
  dialog.show_certificate = [&](const std::string &path) {
    viewed = Slurp(path);
    return true;
  };
  emit dialog.list()->cellDoubleClicked(0, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !viewed.empty() && !dialog.busy(); }, 30000));
  EXPECT_EQ(viewed, Slurp(home.signing.signer.cert_der));

  // "Carimbo de Tempo ..." opens dialog 216; a checked box without an address is stored unchecked.
  ASSERT_TRUE(SetTsaSettings("", true));
  DialogHandlers dialogs;
  dialogs.On<TimestampDialog>([](TimestampDialog *d) {
    EXPECT_TRUE(d->use()->isChecked());
    d->url()->setText("   ");
    QTest::mouseClick(d->close_button(), Qt::LeftButton);
  });
  QTest::mouseClick(dialog.timestamp_button(), Qt::LeftButton);
  EXPECT_EQ(dialogs.handled(), 1);
  EXPECT_EQ(GetAssistantIniValue("tsa", "utilizar"), "nao");
  EXPECT_EQ(home.boxes.boxes().back().kind, MessageKind::kInfo);
  EXPECT_EQ(home.boxes.texts().back().rfind(std::string(t::kTimestampNoUrl), 0), 0u);
  QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
}

// Keys whose certificate object is missing or holds another key's certificate: no row, the message, and the
// other key's certificate file removed when the dialog closes.
TEST(PdfSigningDialogs, NoMatchingCertificateGivesTheMessage) {
  ProviderHome home;
  home.Import(home.signing.signer, "K1", "A_cer");
  home.Import(home.signing.other_signer, "K2", "K1_cer");
  // As the options page opens it.
  DialogHandlers dialogs;
  const std::string mismatched = GetCertificateFilePath("K1");
  dialogs.On<PdfSigningDialog>([&](PdfSigningDialog *dialog) {
    const bool filled = QTest::qWaitFor([&] { return dialog->list_filled() && !dialog->busy(); }, 30000);
    EXPECT_TRUE(filled);
    if (!filled) return dialog->done(QDialog::Rejected);  // never leave the test waiting on the dialog
    EXPECT_EQ(dialog->list()->rowCount(), 0);
    EXPECT_EQ(home.boxes.texts(), std::vector<std::string>{std::string(fennik::text::kNoDeviceCertificates)});
    if (!home.boxes.boxes().empty()) {
      EXPECT_EQ(home.boxes.boxes().back().kind, MessageKind::kInfo);
    }
    struct stat st {};
    EXPECT_EQ(stat(mismatched.c_str(), &st), 0);
    dialog->reject();
  });
  RunPdfSigning(nullptr, &home.boxes);
  EXPECT_EQ(dialogs.handled(), 1);
  struct stat st {};
  EXPECT_NE(stat(mismatched.c_str(), &st), 0) << "deleted when the dialog closes";
}

// "Fechar" while a signing waits on a timestamp service that never answers: the signing is cancelled and
// the dialog closes, saying nothing, with the document as it was.
TEST(PdfSigningDialogs, ClosingWhileSigningCancelsIt) {
  ProviderHome home;
  home.Import(home.signing.signer, kKey, std::string(kKey) + "_cer");
  ASSERT_EQ(AssociateKeyWithPkcs11(kKey, "", std::string(kKey) + "_cer"), 0);
  auto tsa = StartTsa(home.dir, home.signing);
  ASSERT_TRUE(SetTsaSettings(tsa.Origin("127.0.0.1") + "/hang", true));
  const std::string pdf = home.dir + "/contrato.pdf";
  MakeHaruPdf(pdf, 2);
  const std::string before = Slurp(pdf);

  PdfSigningDialog dialog(home.boxes);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.list_filled() && !dialog.busy(); }, 30000));
  ASSERT_EQ(dialog.list()->rowCount(), 1);
  dialog.list()->selectRow(0);
  dialog.file()->setText(QString::fromStdString(pdf));
  const size_t boxes = home.boxes.texts().size();
  QTest::mouseClick(dialog.sign_button(), Qt::LeftButton);
  ASSERT_TRUE(tsa.WaitForRequests(1)) << Slurp(home.Zubera("assistentefennik.log"));
  EXPECT_TRUE(dialog.busy());
  EXPECT_FALSE(dialog.verify_button()->isEnabled());
  ASSERT_TRUE(dialog.close_button()->isEnabled());
  QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.isVisible(); }, 20000)) << "the signing was not cancelled";
  EXPECT_EQ(home.boxes.texts().size(), boxes) << home.boxes.texts().back();
  EXPECT_EQ(Slurp(pdf), before);
  size_t copies = 0;
  for (const auto &entry : std::filesystem::directory_iterator(home.dir)) copies += entry.path().filename().string().front() == '.';
  EXPECT_EQ(copies, 0u);
}

}  // namespace
}  // namespace fennik::ui
