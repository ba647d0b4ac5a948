// The look every agent dialog shares: a white background, green action buttons (RGB 121, 184, 113), the
// red "Sair"/"Cancelar" button (RGB 204, 79, 59), and the agent's icon.
#pragma once

class QIcon;
class QPixmap;
class QPushButton;
class QWidget;

namespace kelagent::ui {

void ApplyAgentLook(QWidget *window);
// Marks the button that leaves a dialog, drawn red.
void MarkQuitButton(QPushButton *button);

// The icon (drawn, no picture files to ship) and the login dialog's picture.
QIcon AgentIcon();
QPixmap LoginPicture();

}  // namespace kelagent::ui
