/*
 * Implements the agent's user-interface services with modal Qt windows on the user-interface
 * thread. Message, ChooseSaveFile and ShowText block until the user closes their window, and all
 * three hang on parent_, a guarded pointer that turns null if that widget is destroyed. Strings
 * cross the boundary as UTF-8.
 */
#include "ui/qt_ui_services.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/look.h"

namespace kelagent::ui {

// "/var/log/a.log" gives "/var/log"; "/a.log" gives "/", because the root's own slash is kept;
// "a.log" gives an empty string.
std::string FolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

void QtUiServices::Message(BoxKind kind, const std::string &text, const std::string &title) {
  QMessageBox box(kind == BoxKind::kError ? QMessageBox::Critical : QMessageBox::Information,
                  QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok, parent_);
  // Without a parent nothing keeps the box above other windows, so it is then made to stay on top.
  box.setWindowFlag(Qt::WindowStaysOnTopHint, parent_ == nullptr);
  box.exec();
}

std::optional<std::string> QtUiServices::ChooseSaveFile(const std::string &current) {
  // Only the folder of the current path is passed, so no file name is preselected. Picking an
  // existing file raises no overwrite question.
  QString chosen = QFileDialog::getSaveFileName(parent_, QString(), QString::fromStdString(FolderOf(current)),
                                                "All files and folders(*.*)", nullptr,
                                                QFileDialog::DontConfirmOverwrite);
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdString();
}

// An empty folder, as FolderOf returns for a bare name, is refused before the desktop is asked.
bool QtUiServices::OpenFolder(const std::string &folder) {
  return !folder.empty() && QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
}

void QtUiServices::ShowText(const std::string &title, const std::string &text) {
  QDialog viewer(parent_);
  viewer.setWindowTitle(QString::fromStdString(title));
  ApplyAgentLook(&viewer);
  auto *layout = new QVBoxLayout(&viewer);
  auto *body = new QPlainTextEdit(QString::fromStdString(text), &viewer);
  body->setObjectName("text");
  body->setReadOnly(true);
  body->setLineWrapMode(QPlainTextEdit::NoWrap);
  body->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(body);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &viewer);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &viewer, &QDialog::reject);
  layout->addWidget(buttons);
  viewer.resize(720, 560);
  viewer.exec();
}

}  // namespace kelagent::ui
