#include "ui/look.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

namespace fennik::ui {

void ApplySharedLook(QWidget *window) {
  window->setStyleSheet(
      "QWizard, QWizardPage, QDialog { background-color: white; }"
      "QLabel, QCheckBox, QRadioButton, QGroupBox { background-color: transparent; }"
      "QPushButton { background-color: rgb(121, 210, 113); border: 1px solid rgb(86, 160, 80);"
      "  border-radius: 3px; padding: 4px 14px; min-width: 64px; }"
      "QPushButton:hover { background-color: rgb(140, 222, 132); }"
      "QPushButton:disabled { background-color: rgb(206, 236, 202); color: rgb(128, 128, 128); }"
      "QCheckBox::indicator { width: 13px; height: 13px; border: 1px solid rgb(120, 120, 120);"
      "  background-color: white; }"
      "QCheckBox::indicator:checked { background-color: rgb(121, 210, 113); }"
      "QRadioButton::indicator { width: 11px; height: 11px; border: 1px solid rgb(120, 120, 120);"
      "  border-radius: 6px; background-color: white; }"
      "QRadioButton::indicator:checked { background-color: rgb(121, 210, 113); }"
      "QRadioButton::indicator:disabled { border-color: rgb(190, 190, 190); background-color: rgb(240, 240, 240); }"
      "QRadioButton:disabled { color: rgb(150, 150, 150); }");
}

QLabel *WrappedText(std::string_view s, QWidget *parent) {
  auto *label = new QLabel(Q(s), parent);
  label->setWordWrap(true);
  return label;
}

QPushButton *TextButton(std::string_view text, const char *name, QWidget *parent) {
  auto *b = new QPushButton(Q(text), parent);
  b->setObjectName(name);
  b->setAutoDefault(false);
  return b;
}

QPixmap HeaderPixmap() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient green(0, 0, 64, 64);
  green.setColorAt(0, QColor(121, 210, 113));
  green.setColorAt(1, QColor(46, 125, 50));
  p.setBrush(green);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(4, 4, 56, 56, 10, 10);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(34);
  p.setFont(font);
  p.drawText(QRect(4, 4, 56, 56), Qt::AlignCenter, "Z");
  return pixmap;
}

QPixmap IconPixmap() { return HeaderPixmap().scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation); }

}  // namespace fennik::ui
