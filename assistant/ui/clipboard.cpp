/*
 * Sets the clipboard to the text, read as UTF-8, if Qt provides a clipboard.
 */
#include "ui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace fennik::ui {

void CopyTextToClipboard(const std::string &text) {
  if (QClipboard *clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
}

}  // namespace fennik::ui
