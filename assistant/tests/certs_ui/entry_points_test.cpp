// The calls the options page opens the certificate dialogs with, against the emulator: a PKCS #12 file
// imported through option 1011's call is then listed enabled by option 1025's and exported by option
// 1013's, every message going to the boxes the caller gave.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "core/texts.h"
#include "support/cert_env.h"
#include "support/cert_ui.h"
#include "ui/certs/certificate_table.h"
#include "ui/certs/export_certs_dialog.h"
#include "ui/certs/import_certs_dialog.h"
#include "ui/certs/workstation_certs_dialog.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;

TEST(CertificateDialogCalls, ImportThenListThenExport) {
  CertHome home;
  const std::string pfx = CertHome::MakePkcs12(home.root(), "Paula", "pfx-pw", false);
  RecordingBoxes boxes;
  ScriptedChooser chooser;
  DialogHandlers dialogs;
  std::string key;
  dialogs.On<ImportCertsDialog>([&](ImportCertsDialog *d) {
    chooser.answer = pfx;
    QTest::mouseClick(d->choose_button(), Qt::LeftButton);
    QTest::keyClicks(d->password(), "pfx-pw");
    QTest::mouseClick(d->continue_button(), Qt::LeftButton);
    if (!WaitUntil([&] { return !d->busy(); })) d->reject();  // never leave the test waiting on the dialog
    key = d->last_key();
  });
  EXPECT_EQ(RunImportCertsDialog(nullptr, &boxes, &chooser), QDialog::Accepted);
  ASSERT_EQ(key.size(), 12u);
  EXPECT_EQ(boxes.texts(), std::vector<std::string>{std::string(text::kImportDone)});

  std::vector<std::string> row;
  dialogs.On<WorkstationCertsDialog>([&](WorkstationCertsDialog *d) {
    if (WaitUntil([&] { return !d->busy(); }) && d->table()->rowCount() == 1) {
      for (int c = 0; c < d->table()->columnCount(); ++c) row.push_back(d->table()->Text(0, c));
    }
    QTest::mouseClick(d->close_button(), Qt::LeftButton);
  });
  EXPECT_EQ(RunWorkstationCertsDialog(nullptr, &boxes), QDialog::Accepted);
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(row[0], "Paula");
  EXPECT_EQ(row[1], "habilitado");
  EXPECT_EQ(row[4], key);

  const std::string exported = home.root() + "/paula.CER";
  dialogs.On<ExportCertsDialog>([&](ExportCertsDialog *d) {
    if (!WaitUntil([&] { return !d->busy(); }) || d->table()->rowCount() != 1) return d->reject();
    d->table()->selectRow(0);
    chooser.answer = exported;
    QTest::mouseClick(d->export_button(), Qt::LeftButton);
  });
  EXPECT_EQ(RunExportCertsDialog(nullptr, &boxes, &chooser), QDialog::Accepted);
  EXPECT_EQ(Slurp(exported), home.Object(key + "_cer"));
  EXPECT_EQ(Slurp(exported), home.DerOf(home.root() + "/Paula.pem"));
  EXPECT_EQ(boxes.texts().back(), std::string(text::kExportDone));
  EXPECT_EQ(dialogs.handled(), 3);
}

}  // namespace
}  // namespace fennik::ui
