#include "ui/certs/file_chooser_qt.h"

#include <QFileDialog>
#include <QStringList>

namespace fennik::ui {
namespace {

// Qt takes the patterns from the last parentheses of a filter's text. File names are case-sensitive
// here, so a pattern in capitals also gets its small-letter twin ("*.PFX" finds "a.pfx" too), in place
// of the parentheses a caption may end with.
QString Filters(const std::vector<FileFilter> &filters) {
  QStringList list;
  for (const FileFilter &f : filters) {
    QString caption = QString::fromStdString(f.caption);
    if (caption.endsWith(')') && caption.lastIndexOf(" (") > 0) caption.truncate(caption.lastIndexOf(" ("));
    QString patterns = QString::fromStdString(f.pattern);
    if (patterns.toLower() != patterns) patterns += " " + patterns.toLower();
    list << caption + " (" + patterns + ")";
  }
  return list.join(";;");
}

}  // namespace

std::string QtFileChooser::ChooseSaveFile(const std::string &title, const std::vector<FileFilter> &filters) {
  // The export dialog asks itself before it replaces a file.
  return QFileDialog::getSaveFileName(owner, QString::fromStdString(title), QString(), Filters(filters), nullptr,
                                      QFileDialog::DontConfirmOverwrite)
      .toStdString();
}

std::string QtFileChooser::ChooseOpenFile(const std::string &title, const std::vector<FileFilter> &filters) {
  return QFileDialog::getOpenFileName(owner, QString::fromStdString(title), QString(), Filters(filters))
      .toStdString();
}

}  // namespace fennik::ui
