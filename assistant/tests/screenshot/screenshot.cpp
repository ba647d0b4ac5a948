// Takes a picture of one wizard page for a person to look at: fennik_screenshot <page> <file.png>.
// Run under xvfb-run so that the picture shows the real platform's drawing.
#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <string>

#include "core/texts.h"
#include "ui/wizard.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s welcome|search|options <file.png>\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  const std::string page = argv[1];
  const QString file = QString::fromLocal8Bit(argv[2]);
  fennik::ui::FennikWizard wizard(fennik::text::OptionsTitle("192.168.0.10", "alice", false));
  wizard.show();
  int target = page == "search" ? fennik::ui::kSearchPageId : page == "options" ? fennik::ui::kOptionsPageId : 0;
  for (int i = 0; i < target; ++i) wizard.next();
  int code = 1;
  QTimer::singleShot(300, [&] {
    code = wizard.grab().save(file) ? 0 : 1;
    app.quit();
  });
  app.exec();
  return code;
}
