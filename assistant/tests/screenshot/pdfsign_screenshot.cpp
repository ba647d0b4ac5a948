// Takes a picture of one PDF signing dialog for a person to look at: fennik_pdfsign_screenshot
// sign|signing|signatures|timestamp <file.png> ("signing": dialog 210 while a signing runs). Run under xvfb-run, in a private home (nothing of the user's is read
// or written).
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "pdfsign/env/pdfsign_env.h"
#include "qelvo_common/http_client.h"
#include "ui/pdfsign/pdf_signing_dialog.h"
#include "ui/pdfsign/signatures_dialog.h"
#include "ui/pdfsign/timestamp_dialog.h"

namespace {

struct SilentBoxes : fennik::MessageBoxes {
  fennik::MessageAnswer Show(fennik::MessageKind, const std::string &, const std::string &) override {
    return fennik::MessageAnswer::kOk;
  }
};

fennik::pdfsign::SigningForm::CertificateList SampleList() {
  fennik::pdfsign::SigningForm::CertificateList list;
  list.found = true;
  list.rows = {
      {"ANA SOUZA:12345678900", "habilitado", "15/03/2027", "esse é seu mesmo", "3F2A9C1B7D40"},
      {"EMPRESA EXEMPLO LTDA:12345678000199", "desabilitado", "Venceu em 02/01/2026", "joao", "A1B2C3D4E5F6"},
      {"", "desabilitado", " *", "esse é seu mesmo", "0099AABBCCDD"},
  };
  return list;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s sign|signing|signatures|timestamp <file.png>\n", argv[0]);
    return 2;
  }
  fennik::testing::SettingsHome home;
  fennik::SetCSPIniUserAndPassword("ana", "segredo");
  fennik::SetCSPHost("10.0.0.5");
  fennik::SetTsaSettings("http://act.example.com.br/tsa", true);
  QApplication app(argc, argv);
  const std::string what = argv[1];
  const QString file = QString::fromLocal8Bit(argv[2]);
  SilentBoxes boxes;
  std::unique_ptr<QWidget> window;
  if (what == "sign" || what == "signing") {
    // A signing that waits until it is cancelled (closing the window at the end cancels it).
    auto wait = [](const fennik::pdfsign::SigningRequest &, qelvo::http::CancelSource *cancel) {
      while (cancel != nullptr && !cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return fennik::pdfsign::kSigningFailed;
    };
    auto *d = new fennik::ui::PdfSigningDialog(boxes, fennik::pdfsign::SigningForm(SampleList, wait));
    const std::string pdf = home.root() + "/contrato de prestação de serviços.pdf";
    fennik::testing::WriteText(pdf, "%PDF-1.4\n");
    d->file()->setText(QString::fromStdString(pdf));
    window.reset(d);
    QTimer::singleShot(500, [d, what] {
      d->list()->selectRow(0);
      if (what == "signing") d->sign_button()->click();
    });
  } else if (what == "signatures") {
    const std::string dir = home.root() + "/pki";
    std::filesystem::create_directories(dir);
    const auto pki = fennik::testing::SigningPki::Create(dir);
    auto der = [](const std::string &path) {
      const std::string bytes = fennik::testing::Slurp(path);
      return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    window.reset(new fennik::ui::SignaturesDialog(
        {{{der(pki.other_signer.cert_der)}, fennik::pdfsign::Integrity::kIntact},
         {{der(pki.signer.cert_der), der(pki.ca_cert_der)}, fennik::pdfsign::Integrity::kBroken}},
        "/tmp/contrato.pdf", boxes));
  } else {
    window.reset(new fennik::ui::TimestampDialog(boxes));
  }
  window->show();
  int code = 1;
  QTimer::singleShot(900, [&] {
    code = window->grab().save(file) ? 0 : 1;
    app.quit();
  });
  app.exec();
  window->close();
  window.reset();
  return code;
}
