/*
 * Draws the shared look in code: one style sheet set on a dialog covers its child labels and
 * buttons, and one scalable badge serves both the window icon and the login picture. The style
 * sheet picks out leaving buttons by a dynamic property, which MarkQuitButton sets.
 */
#include "ui/look.h"

#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

namespace kelagent::ui {

namespace {

// All measures are fractions of the side, so each size is drawn sharply rather than scaled; at 64
// the ring's radius is 10.88.
QPixmap Badge(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(121, 184, 113));
  p.drawRoundedRect(QRectF(size * 0.06, size * 0.06, size * 0.88, size * 0.88), size * 0.18, size * 0.18);
  // A key: the ring and the shaft.
  p.setBrush(Qt::white);
  const qreal r = size * 0.17;
  p.drawEllipse(QPointF(size * 0.34, size * 0.5), r, r);
  p.drawRect(QRectF(size * 0.4, size * 0.46, size * 0.38, size * 0.08));
  p.drawRect(QRectF(size * 0.66, size * 0.5, size * 0.06, size * 0.14));
  p.setBrush(QColor(121, 184, 113));
  // The ring's hole comes last: it reaches x = 0.4165 of the side, while the shaft starts at 0.40
  // and would otherwise show inside it.
  p.drawEllipse(QPointF(size * 0.34, size * 0.5), r * 0.45, r * 0.45);
  return pixmap;
}

}  // namespace

void ApplyAgentLook(QWidget *window) {
  window->setWindowIcon(AgentIcon());
  window->setStyleSheet(
      "QDialog { background-color: white; }"
      "QLabel { background-color: transparent; }"
      "QPushButton { background-color: rgb(121, 184, 113); color: black; border: 1px solid rgb(88, 140, 82);"
      "  border-radius: 3px; padding: 4px 14px; min-width: 60px; }"
      "QPushButton:hover { background-color: rgb(140, 200, 132); }"
      "QPushButton:disabled { background-color: rgb(206, 230, 202); color: rgb(128, 128, 128); }"
      "QPushButton[quit=\"true\"] { background-color: rgb(204, 79, 59); color: white; border-color: rgb(160, 60, 45); }"
      "QPushButton[quit=\"true\"]:hover { background-color: rgb(220, 100, 80); }");
}

// Set it before the button is first shown: Qt does not restyle a widget by itself when a property
// changes later.
void MarkQuitButton(QPushButton *button) { button->setProperty("quit", true); }

QIcon AgentIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(Badge(size));
  return icon;
}

QPixmap LoginPicture() { return Badge(64); }

}  // namespace kelagent::ui
