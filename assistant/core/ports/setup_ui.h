// What the device search and set-up work (run on a worker thread, never on the GUI thread) may ask of
// the window that shows it. Every call blocks the worker until the GUI thread has done it, as the
// window messages of a modal worker would; the worker never touches a widget.
//
// Dialogs that the work opens are added here as the flows that need them arrive; each one's rules
// live in a Qt-free form model, and the call hands the model to the GUI thread and waits for it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ports/message_boxes.h"
#include "core/search/device_choice.h"

namespace fennik {

// How the work ends: go on to the options page, or end the wizard (and the program).
enum class SetupOutcome { kMoveOn, kEnd };

// What dialog 142 opens with besides the stored settings: a user to propose and the reason it opens ("" for
// either keeps the dialog's own).
struct CredentialsPrefill {
  std::string user;
  std::string explanation;
};

class SetupUi : public MessageBoxes {
 public:
  // The status line under the progress bar.
  virtual void SetStatus(const std::string &text) = 0;
  // The progress bar, 0 to 100.
  virtual void SetProgress(int value) = 0;
  // The work is over; the page moves on or ends the sheet.
  virtual void Finish(SetupOutcome outcome) = 0;

  // Dialog 142 "Cadastro de Usuário e Senha": the user types the device's address, user and password
  // (and may test them); returns when the dialog is closed, what was typed being stored.
  virtual void AskCredentials(const CredentialsPrefill &prefill) = 0;
  // Dialog 140 "Fenniks encontrados": the chosen record's index in `devices`, or none (cancelled).
  virtual std::optional<size_t> ChooseDevice(const std::vector<DeviceRecord> &devices) = 0;
  // Dialog 155 "Qual o endereço do HSM/Fennik?": an address that answered, or none (cancelled).
  virtual std::optional<std::string> AskAddress() = 0;

  // Dialog 136 "Fennik no modo de fábrica": the initialisation password, or none (cancelled).
  virtual std::optional<std::string> AskInitialisationPassword() = 0;
  // Dialog 149 "Criação do primeiro usuário no Fennik": the first user's ID and password, or none.
  virtual std::optional<std::pair<std::string, std::string>> AskFirstUser() = 0;
  // Dialog 138 "Iniciar Fennik": a password the device at `address` accepted, or none (cancelled).
  virtual std::optional<std::string> AskStartPassword(const std::string &address) = 0;
};

}  // namespace fennik
