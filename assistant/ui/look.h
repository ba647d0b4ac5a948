// The look shared by the assistant's wizard and its set-up dialogs: white windows, transparent texts,
// buttons on green (RGB 121, 210, 113).
#pragma once

class QWidget;
class QPixmap;

namespace fennik::ui {

void ApplySharedLook(QWidget *window);

// The header picture and the window icon, drawn (no picture files to ship).
QPixmap HeaderPixmap();
QPixmap IconPixmap();

}  // namespace fennik::ui
