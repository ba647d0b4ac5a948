// The assistant's own ini `assistentefennik.ini` (in the roaming ZuberaNetworks folder, shared with the
// updater) and the per-user folder "Zubera Fennik". Written through the shared settings-file layer,
// one key at a time, mode 0600 (the file holds protected start tokens).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace fennik {

// `GetAssistantIniPath`: "" when no home folder is known.
std::string GetAssistantIniPath();
// The user's home folder, or "" when there is none (unknown, or the root folder: nothing of one user
// belongs there).
std::string GetHomeFolder();
// `GetFennikUserFolder`: <home>/Zubera Fennik, or "" when there is no home folder (callers then fail).
std::string GetFennikUserFolder();

// One key of the assistant ini: nullopt when the file, section or key is missing.
std::optional<std::string> GetAssistantIniValue(std::string_view section, std::string_view key);
// Writes one key (an empty text stores an empty value); false when refused or not written.
bool SetAssistantIniValue(std::string_view section, std::string_view key, std::string_view value);

// `SetTsaSettings`: [tsa] url, then utilizar "sim" or "nao"; the result of the second write.
bool SetTsaSettings(std::string_view url, bool use);
// `GetTsaSettings`: [tsa] url ("" when missing) and whether utilizar is exactly "sim" or "yes".
void GetTsaSettings(std::string *url, bool *use);

// `SetPemDerUpdate`: [pem_der] atualizacao = the time (now, or 0 with `reset`) in decimal seconds, and
// atualizacao_ = its local time as asctime writes it.
bool SetPemDerUpdate(bool reset, time_t now = time(nullptr));
// `ReadPemDerUpdate`: atualizacao, 0 when missing or not a number.
int64_t ReadPemDerUpdate();

}  // namespace fennik
