// Takes a picture of one certificate issuance dialog for a person to look at:
// fennik_issuance_screenshot 175|180|182|184|186|188 <file.png>. Run under xvfb-run.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/ra/issuance_texts.h"
#include "ui/issuance/issuance_dialogs.h"
#include "ui/issuance/issuance_processing.h"

using namespace fennik;
using namespace fennik::ui;

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s 175|180|182|184|186|188 <file.png>\n", argv[0]);
    return 2;
  }
  // The CA's contacts of dialog 175 come from the installation settings: an example file here.
  char settings[] = "/tmp/fennik-shot-XXXXXX";
  const int fd = mkstemp(settings);
  const char example[] = "ca_phones = 0800 000 0000; (11) 4000-0000\nca_site = https://ac.example\n";
  if (fd < 0 || write(fd, example, sizeof example - 1) != static_cast<ssize_t>(sizeof example - 1)) return 1;
  close(fd);
  setenv("HSM_INSTALLATION_SETTINGS", settings, 1);
  struct Remove {
    const char *path;
    ~Remove() { unlink(path); }
  } remove_settings{settings};
  QApplication app(argc, argv);
  const std::string which = argv[1];
  const QString file = QString::fromLocal8Bit(argv[2]);
  SDadosAR ar;
  ar.nomeAR = "AR Central de Exemplo";
  ar.foneAR = "(11) 5555-0000";
  ar.siteAR = "https://ar.example";
  SDadosEmissao dados;
  dados.CN = "ANA MARIA DA SILVA";
  dados.cnpj = "123.456.789-01";
  dados.email = "ana@example.com";
  dados.midia = "HSM/Fennik";
  dados.validade = "36";
  dados.categoria = "A3";
  dados.nome = "Certificado A3 3 anos";

  std::unique_ptr<QDialog> dialog;
  if (which == "175") {
    dialog = std::make_unique<IssuanceWelcomeDialog>();
  } else if (which == "180") {
    auto term = std::make_unique<IssuanceTermDialog>(IssuanceServices{}, nullptr);
    term->findChild<QLineEdit *>("c1000")->setText("ANA");
    term->findChild<QLineEdit *>("c1040")->setText("segredo");
    term->findChild<QCheckBox *>("c1104")->setChecked(true);
    dialog = std::move(term);
  } else if (which == "182") {
    // Drawn without being shown: shown, it would start its work.
    IssuanceProcessingDialog processing(IssuanceServices{}, nullptr);
    processing.findChild<QLabel *>("c1043")->setText(QString::fromUtf8(text::issuance::kValidatingTerm.data()));
    processing.findChild<QProgressBar *>("c1041")->setValue(41);
    processing.processing().Cancelar();
    return processing.grab().save(file) ? 0 : 1;
  } else if (which == "184") {
    auto data = std::make_unique<IssuanceDataDialog>();
    data->Set_AR_CERT_data(dados, ar);
    dialog = std::move(data);
  } else if (which == "186") {
    auto ra = std::make_unique<RaDataDialog>();
    ra->SetRaData(ar);
    dialog = std::move(ra);
  } else if (which == "188") {
    dialog = std::make_unique<IssuanceConfirmDialog>();
  } else {
    return 2;
  }
  dialog->show();
  int code = 1;
  QTimer::singleShot(300, [&] {
    code = dialog->grab().save(file) ? 0 : 1;
    app.quit();
  });
  app.exec();
  return code;
}
