/*
 * Takes a portable device from the state it is found in to a running security service, then
 * records its address as the CSP's host. SetUpPortableDevice keeps the order of steps and talks to
 * the user, while the PortableSteps methods do the device, file and settings work and can be
 * overridden. The start password links the steps: it starts the service, goes onto the sheet and
 * is then wiped. Fatal outcomes return before the host is recorded, so the earlier setting stays.
 */
#include "core/setup/portable_setup.h"

#include <sys/stat.h>

#include <cstring>

#include "core/admin/puk_store.h"
#include "core/app_log.h"
#include "core/device/mi_client.h"
#include "core/device/start_token.h"
#include "core/device/wrappers.h"
#include "core/pdf/sheets.h"
#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "core/util/text.h"
#include "places/places.h"
#include "qelvo_common/installation_settings.h"
#include "qelvo_common/new_file.h"

namespace fennik {

namespace places = qelvo::places;

bool PortableSteps::ServiceRunning(const std::string &address) { return MiServiceRunning(address); }
bool PortableSteps::FactoryState(const std::string &address) { return MiFactoryState(address); }
bool PortableSteps::Register(const std::string &address, const std::string &password) {
  return MiAuthenticate(address, password);
}
bool PortableSteps::StartAndProfile(const std::string &address, const std::string &password, std::string *word) {
  return MiStartAndProfile(address, password, word);
}

// The device's word is read first because it is the key to the kept token. That read and the login
// share one connection. Whatever is missing on the way gives nullopt, which makes the caller ask
// the user instead.
std::optional<std::string> PortableSteps::StartWithKeptToken(const std::string &address) {
  auto connection = MiConnect(address);
  if (!connection) return std::nullopt;
  const std::string word = MiGetHardwareProfile(*connection);
  if (word.empty()) return std::nullopt;
  const std::string token = ReadPukFromIni(word);
  if (token.empty()) return std::nullopt;
  StartTokenParts parts = ParseStartToken(token);
  // The word inside the token must equal the one the device just reported, so a password kept for
  // another device is never presented to this one.
  if (parts.password.empty() || parts.word.empty() || parts.word != word) return std::nullopt;
  // The token holds the device's bytes; the program's text is UTF-8.
  std::string password = MultiByteToWide(parts.password);
  // The converted copy is all that is needed from here on, so the device-encoded bytes are cleared
  // at once.
  explicit_bzero(parts.password.data(), parts.password.size());
  if (MiMiniAuth(*connection, password)) {
    WriteAppLog(kInfo, "O Serviço de Segurança do Fennik foi iniciado de forma transparente pelo Assistente.");
    // The caller still needs the password for StartAndProfile and the sheet, and wipes it
    // afterwards.
    return password;
  }
  WriteAppLog(kErro, "Não foi possível iniciar o Serviço de Segurança do Fennik de forma transparente pelo Assistente.");
  explicit_bzero(password.data(), password.size());
  return std::nullopt;
}

void PortableSteps::WriteSheetFiles(const std::string &address, const std::string &password, const std::string &word,
                                    SetupUi &ui) {
  const std::string desktop = places::FolderPath(places::Folder::kDesktop);
  // Without a usable desktop folder no sheet is written and no message shown; the set-up itself
  // goes on.
  if (desktop.empty() || !places::MakeFolders(desktop, 0755)) return;
  EnsureSheetFont();
  const std::string name = InitSheetName(word, address);
  const std::string path = desktop + "/" + name;
  if (WriteInitPasswordPdf(password, path) != 0) return;
  // The second copy is readable by its owner only, because the sheet carries the password. The
  // message below speaks of the desktop file, so it appears whether or not the copy succeeds.
  const std::string copy = places::ZuberaFile(places::Folder::kAppData, name);
  if (!copy.empty()) qelvo::CopyWholeFile(path, copy, 0600);
  ui.Show(MessageKind::kPlain, std::string(text::kInitSheetSaved) + name);
}

int PortableSteps::CreateFirstUser(const std::string &address, const std::string &id, const std::string &password) {
  auto admin = qelvo::InstallationSetting("factory_admin_password");
  if (!admin || admin->empty()) {
    WriteAppLog(kErro, "Configuração da instalação ausente [%s]", "factory_admin_password");
    return kMissing;
  }
  const int code = CreateUserOnDevice(address, kFactoryAdminUser, *admin, id, password, 0x80);
  // The administrator password is cleared whatever the code, before the caller looks at it.
  explicit_bzero(admin->data(), admin->size());
  return code;
}

void PortableSteps::StoreCredentials(const std::string &id, const std::string &password) {
  SetCSPIniUserAndPassword(id, password);
}

void PortableSteps::RecordHost(const std::string &address) { SetCSPHost(address); }

// The dots of the address become "_", so the only dot left from it is that of ".pdf". A word that
// is not valid is left out, and the name then starts with "fennik___IP_", three underscores in a
// row.
std::string InitSheetName(const std::string &word, const std::string &address) {
  std::string dotted = address;
  for (char &c : dotted) {
    if (c == '.') c = '_';
  }
  return "fennik_" + (IsValidDeviceWord(word) ? word : std::string()) + "__IP_" + dotted + ".pdf";
}

namespace {

// Returns false so that callers can show the box and leave in one statement.
bool Fatal(SetupUi &ui, const std::string &message) {
  ui.Show(MessageKind::kError, message, std::string(text::kErrorBoxTitle));
  return false;
}

void Wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

// `password` holds the device's start password in both longer branches, and `user` the first
// user's name and password. An empty `advance` is allowed.
bool SetUpPortableDevice(const DeviceRecord &device, SetupUi &ui, PortableSteps &steps,
                         const std::function<void(int)> &advance) {
  const auto progress = [&](int n) {
    if (advance) advance(n);
  };
  const std::string &address = device.address;
  // Asked first, so a device whose service already runs is only recorded and no password is
  // requested.
  if (steps.ServiceRunning(address)) {
    steps.RecordHost(address);
    return true;
  }
  if (steps.FactoryState(address)) {
    ui.SetStatus(std::string(text::kFactoryFound));
    auto password = ui.AskInitialisationPassword();
    if (!password || password->empty()) return Fatal(ui, std::string(text::kFatalNoInitPassword));
    // Both dialogs are answered before Register, the first step that changes the device:
    // cancelling either one leaves it in factory state.
    auto user = ui.AskFirstUser();
    if (!user) {
      Wipe(*password);
      return Fatal(ui, text::WithReason(text::kFatalFirstUserCancelled, text::kReasonFirstUserCancelled));
    }
    if (!steps.Register(address, *password)) {
      Wipe(*password);
      return Fatal(ui, text::WithReason(text::kFatalRegister, text::kReasonRegister));
    }
    ui.SetStatus(std::string(text::kFennikInitialised));
    progress(5);
    std::string word;
    if (!steps.StartAndProfile(address, *password, &word)) {
      Wipe(*password);
      return Fatal(ui, text::WithReason(text::kFatalFirstStart, text::kReasonFirstStart));
    }
    ui.SetStatus(std::string(text::kServiceAlsoStarted));
    // A start token needs the device's word and a password the device can carry. If either is
    // lacking no token is held, and the set-up still continues.
    if (!word.empty()) {
      auto narrow = ToDeviceText(*password);
      const std::string token = narrow ? BuildStartToken(*narrow, word) : std::string();
      if (narrow) Wipe(*narrow);
      if (!token.empty()) SetHeldStartToken(token);
    }
    progress(10);
    // The sheet comes before the first user is made, so the user has the password on paper even if
    // that step fails. It is also the last use of the password, hence the wipe right after it.
    steps.WriteSheetFiles(address, *password, word, ui);
    Wipe(*password);
    const int code = steps.CreateFirstUser(address, user->first, user->second);
    // Progress adds up to 35 steps when the user is made (5 + 10 + 20) and to 17 when not (5 + 10
    // + 2). Credentials are stored only for a user the device accepted.
    if (code == 0) {
      ui.SetStatus(std::string(text::kUserCreated));
      progress(20);
      steps.StoreCredentials(user->first, user->second);
      ui.Show(MessageKind::kInfo, std::string(text::kFirstUserCreated));
    } else {
      // Not fatal: the service runs, but the workstation has no user of the device yet. No administrator
      // credential is stored unasked: dialog 142 opens at once with the administrator's name, for the
      // password the manual gives, so that the run still ends with a workstation that reaches the device.
      progress(2);
      ui.Show(MessageKind::kError, text::WithReason(text::kFirstUserFailed, text::kReasonFirstUserFailed));
      ui.SetStatus(std::string(text::kWaitALittle));
    }
    Wipe(user->second);
    // Recorded whether or not the user was made, since the service is running in both cases.
    steps.RecordHost(address);
    if (code != 0) ui.AskCredentials({kFactoryAdminUser, std::string(text::kAdminCredentialsText)});
    return true;
  }
  ui.SetStatus(std::string(text::kCheckingFennik));
  // The kept token is tried first, and the user is asked only when it gave no password.
  std::optional<std::string> password = steps.StartWithKeptToken(address);
  if (!password) password = ui.AskStartPassword(address);
  if (!password || password->empty())
    return Fatal(ui, std::string(text::kFatalNoStartPassword));
  std::string word;
  // Also runs after the kept token was accepted, because it supplies the word that the sheet's
  // name needs.
  if (!steps.StartAndProfile(address, *password, &word)) {
    Wipe(*password);
    return Fatal(ui, text::WithReason(text::kFatalNotStarted, text::kReasonNotStarted) + std::string(text::kApplicationEnds));
  }
  ui.SetStatus(std::string(text::kServiceStarted));
  steps.WriteSheetFiles(address, *password, word, ui);
  Wipe(*password);
  // Reached only once the service has started, so a wrong password leaves the recorded host as it
  // was.
  steps.RecordHost(address);
  return true;
}

}  // namespace fennik
