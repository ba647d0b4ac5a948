// The look shared by the assistant's wizard and its set-up dialogs: white windows, transparent texts,
// buttons on green (RGB 121, 210, 113).
#pragma once

#include <QString>

#include <string_view>

class QLabel;
class QPushButton;
class QWidget;
class QPixmap;

namespace fennik::ui {

void ApplySharedLook(QWidget *window);

// A text of the texts table as Qt text, and as a word-wrapped label.
inline QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
QLabel *WrappedText(std::string_view s, QWidget *parent);
// A push button of the texts table with an object name, never the default by focus alone.
QPushButton *TextButton(std::string_view text, const char *name, QWidget *parent);

// The header picture and the window icon, drawn (no picture files to ship).
QPixmap HeaderPixmap();
QPixmap IconPixmap();

}  // namespace fennik::ui
