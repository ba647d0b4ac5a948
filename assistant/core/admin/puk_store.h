// The PUK store's internal device user `fennikpuk` and the device's own start token kept by it, and the
// workstation's protected copies of start tokens (assistant ini, section [puks]). The user's password
// is the installation setting `puk_store_password`; the administrator's factory password
// `factory_admin_password`. Neither is ever logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qelvolib.h"

namespace fennik {

inline constexpr const char *kPukUser = "fennikpuk";

// `CreatePukUser`: makes `fennikpuk` (mask 0x5F) on the given session, or on one opened at `host` with
// the given credentials, or as `master` with the factory password. True when the user exists afterwards.
bool CreatePukUser(HSESSIONCTX session, std::string_view host, std::string_view user, std::string_view password);

// `SaveDeviceOwnPuk`: keeps `token` as the device's object "fennikpuk" unless the device already holds
// one; `held` becomes the token the device holds, `word` the device's identifier word. The code of the
// read (object there) or of the write.
int32_t SaveDeviceOwnPuk(std::string_view token, std::string *held, std::string *word);

// `StorePukInIni` / `ReadPukFromIni`: [puks] word = the protected token. A word that is not a valid
// device word is refused (it keys the settings file).
void StorePukInIni(std::string_view value, std::string_view word);
std::string ReadPukFromIni(std::string_view word);

// `PreparePukStore`: with the CSP settings' session, makes `fennikpuk` and keeps the held start token.
void PreparePukStore();

}  // namespace fennik
