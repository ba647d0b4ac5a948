/*
 * Decides whether texts typed in the set-up dialogs may go to the device, and builds the contact
 * line of the first-user dialog. Lengths are counted in the device's encoding, not in UTF-8 bytes,
 * so "São" counts as 3 and not 4.
 */
#include "core/setup/forms.h"

#include "core/app_log.h"
#include "core/texts.h"
#include "core/util/text.h"
#include "qelvo_common/installation_settings.h"

namespace fennik {
namespace {

// The device's length of a text, or -1 when it cannot travel whole.
int DeviceLength(const std::string &text) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end after
  // CR and LF.
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return -1;
  auto narrow = ToDeviceText(text);
  return narrow ? static_cast<int>(narrow->size()) : -1;
}

}  // namespace

bool InitPasswordAcceptable(const std::string &password, const std::string &repeat) {
  const int n = DeviceLength(password);
  // A text that cannot travel gives -1 and so fails the lower bound; no separate test is needed.
  return password == repeat && n >= 6 && n <= 42;
}

bool FirstUserAcceptable(const std::string &id, const std::string &password, const std::string &repeat) {
  const int id_length = DeviceLength(id);
  const int n = DeviceLength(password);
  return id_length >= 1 && id_length <= 15 && id.find('/') == std::string::npos && password == repeat && n >= 8 &&
         n <= 15;
}

std::string FirstUserContactLine() {
  const auto setting = [](const char *name) {
    std::string value = qelvo::InstallationSetting(name).value_or("");
    // An empty setting is treated like a missing one: logged, while the line is still built.
    if (value.empty()) WriteAppLog(kErro, "Configuração da instalação ausente [%s]", name);
    return value;
  };
  const std::string site = setting("support_site");
  const std::string email = setting("support_email");
  return text::FirstUserContact(site, email);
}

bool StartPasswordSendable(const std::string &password) {
  const int n = DeviceLength(password);
  return n >= 1 && n <= 42;
}

}  // namespace fennik
