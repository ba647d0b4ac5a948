#include "core/admin/puk_store.h"

#include <cstring>

#include "core/app_log.h"
#include "core/device/mi_client.h"
#include "core/device/start_token.h"
#include "core/device/wrappers.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "protect/protect.h"
#include "qelvo_common/installation_settings.h"

namespace fennik {
namespace {

std::string Setting(const char *name) {
  auto value = qelvo::InstallationSetting(name);
  if (!value || value->empty()) {
    WriteAppLog(kErro, "Configuração da instalação ausente [%s]", name);
    return {};
  }
  return *value;
}

// A session as `fennikpuk` at the CSP settings' host.
int32_t OpenPukSession(DeviceSession &session) {
  std::string password = Setting("puk_store_password");
  if (password.empty()) return kMissing;
  InitNetworkClient();
  const int32_t code = OpenSession(session, GetCSPIniValue("host"), kPukUser, password);
  explicit_bzero(password.data(), password.size());
  return code;
}

}  // namespace

bool CreatePukUser(HSESSIONCTX session, std::string_view host, std::string_view user, std::string_view password) {
  DeviceSession own;
  int32_t code = 0;
  if (session == nullptr) {
    InitNetworkClient();
    if (!user.empty() && !password.empty()) {
      code = OpenSession(own, host, user, password);
    } else {
      std::string factory = Setting("factory_admin_password");
      code = factory.empty() ? kMissing : OpenSession(own, host, "master", factory);
      if (!factory.empty()) explicit_bzero(factory.data(), factory.size());
    }
    session = own.get();
  }
  if (code == 0) {
    std::string store_password = Setting("puk_store_password");
    code = store_password.empty() ? kMissing : CreateUserWithAcl(session, 0, kPukUser, store_password);
    if (!store_password.empty()) explicit_bzero(store_password.data(), store_password.size());
  }
  if (code == 0 || code == D_ERR_USR_ALREADY_EXISTS) return true;
  WriteAppLog(kErro, "Não foi possível criar __INTERNAL_USER_PUK_database__ [%d]", code);
  return false;
}

int32_t SaveDeviceOwnPuk(std::string_view token, std::string *held, std::string *word) {
  held->clear();
  word->clear();
  DeviceSession session;
  int32_t code = OpenPukSession(session);
  if (code != 0) return code;
  char text[128] = {};
  TextSink sink{text, sizeof text, 0};
  code = ReadDeviceFile(session.get(), kPukUser, OnReadFileAppendText, &sink);
  if (code == 0) {
    *held = text;
    std::memset(text, 0x0C, sizeof text);
  } else if (!token.empty()) {
    SourceRecord source{reinterpret_cast<const uint8_t *>(token.data()), token.size(), 0};
    code = DWriteFile(session.get(), kPukUser, static_cast<uint32_t>(token.size()), OnWriteFileFromText, &source);
    if (code == 0) {
      *held = token;
      WriteAppLog(kInfo, "A PUK do proprio Fennik foi salva dentro dele");
    } else {
      WriteAppLog(kErro, "Nao foi possivel salvar o arquivo PUK do proprio Fennik [%d]", code);
    }
  }
  *word = GetHsmInfoTail(session.get());
  return code;
}

void StorePukInIni(std::string_view value, std::string_view word) {
  if (!IsValidDeviceWord(word)) return;
  SetAssistantIniValue("puks", word, qelvo::ProtectToHex(value));
}

std::string ReadPukFromIni(std::string_view word) {
  if (!IsValidDeviceWord(word)) return {};
  return qelvo::UnprotectFromHex(GetAssistantIniValue("puks", word).value_or(""));
}

void PreparePukStore() {
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return;
  CreatePukUser(session.get(), "", "", "");
  session.Close();
  std::string held, word;
  SaveDeviceOwnPuk(HeldStartToken(), &held, &word);
}

}  // namespace fennik
