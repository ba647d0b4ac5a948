// Takes a picture of one certificate dialog for a person to look at:
// fennik_certs_screenshot workstation|export|import|viewer <file.png>. Run under xvfb-run.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>

#include "support/ui_support.h"
#include "ui/certs/certificate_table.h"
#include "ui/certs/certificate_viewer.h"
#include "ui/certs/export_certs_dialog.h"
#include "ui/certs/import_certs_dialog.h"
#include "ui/certs/workstation_certs_dialog.h"

namespace {

// Shows one of four certificate windows filled with sample data, saves a picture of it and exits
// with 0 only if the picture was written. The first argument picks the window, and the two table
// dialogs get SampleList as the source of their rows. The chooser answers with an empty path and
// opens nothing. Timers started before the event loop choose a row at 250 ms and take the picture
// at 500 ms, so the choice must come first.
struct NoChooser : fennik::FileChooser {
  std::string ChooseSaveFile(const std::string &, const std::vector<fennik::FileFilter> &) override { return {}; }
  std::string ChooseOpenFile(const std::string &, const std::vector<fennik::FileFilter> &) override { return {}; }
};

fennik::DeviceCertificateRow Row(const char *certificate, const char *status, const char *expiry, const char *owner,
                                 const char *name) {
  fennik::DeviceCertificateRow row;
  row.certificate = certificate;
  row.status = status;
  row.expiry = expiry;
  row.owner = owner;
  row.object = name;
  return row;
}

// The rows differ in what they show: enabled, expired and outside the period, with both the user's
// own objects and one of another owner.
fennik::DeviceCertificateList SampleList() {
  fennik::DeviceCertificateList list;
  list.found = true;
  list.rows = {
      Row("ANA SOUZA:12345678901", "habilitado", "05/03/2027", "esse é seu mesmo", "3F2A91C07BDE"),
      Row("EMPRESA EXEMPLO LTDA:12345678000199", "desabilitado", "Venceu em 10/01/2025", "joao", "A81C44D2E903"),
      Row("Certificado de Teste", "desabilitado", "Fora do periodo", "esse é seu mesmo", "77C0B1A2D3E4"),
  };
  return list;
}

// These values only fill the layout; they are written by hand and not worked out from one
// certificate.
fennik::CertificateDetails SampleDetails() {
  fennik::CertificateDetails d;
  d.subject_name = "ANA SOUZA:12345678901";
  d.subject = "C = BR, O = Exemplo, CN = ANA SOUZA:12345678901";
  d.issuer_name = "AC Exemplo v5";
  d.issuer = "C = BR, O = Exemplo, CN = AC Exemplo v5";
  d.serial = "5D53AA58F9983C5D399F6AB26A92799B7BB4067D";
  d.not_before = "05/03/2024 10:15:00";
  d.not_after = "05/03/2027 10:15:00";
  d.sha1 = "3F:2A:91:C0:7B:DE:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE";
  d.sha256 = "9A:0B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9:FA:0B:1C:2D:3E:4F:50:61:72:83:94:A5:B6:C7:D8:E9";
  d.text = "Certificate:\n    Data:\n        Version: 3 (0x2)\n        Serial Number:\n            5d:53:aa:58\n";
  return d;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s workstation|export|import|viewer <file.png>\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  const std::string what = argv[1];
  const QString file = QString::fromLocal8Bit(argv[2]);
  fennik::testing::RecordingBoxes boxes;
  NoChooser chooser;
  std::unique_ptr<QWidget> window;
  if (what == "workstation") {
    // The row is chosen after a delay because the table has nothing to select until its list is
    // built.
    auto *d = new fennik::ui::WorkstationCertsDialog(boxes, nullptr, SampleList);
    QTimer::singleShot(250, [d] { d->table()->selectRow(0); });
    window.reset(d);
  } else if (what == "export") {
    auto *d = new fennik::ui::ExportCertsDialog(boxes, chooser, nullptr, SampleList);
    QTimer::singleShot(250, [d] { d->table()->selectRow(1); });
    window.reset(d);
  } else if (what == "import") {
    auto *d = new fennik::ui::ImportCertsDialog(boxes, chooser);
    // The fields are filled directly, so the picture shows a completed form without going through
    // the chooser.
    d->path()->setText("/home/ana/Documentos/certificado.pfx");
    d->password()->setText("segredo");
    window.reset(d);
  } else {
    // Any word other than the three above lands here, not only "viewer", so a mistyped name gives
    // no usage message.
    window = std::make_unique<fennik::ui::CertificateViewer>(SampleDetails(), std::string());
  }
  window->show();
  // Stays 1 if the event loop ends before the picture is taken, for example when the window is
  // closed early.
  int code = 1;
  QTimer::singleShot(500, [&] {
    code = window->grab().save(file) ? 0 : 1;
    app.quit();
  });
  app.exec();
  // Widgets must be destroyed while the QApplication still exists.
  window.reset();
  return code;
}
