/*
 * Reads and writes the assistant's own settings file and builds the per-user folder path. The
 * typed helpers at the end go through GetAssistantIniValue and SetAssistantIniValue, which look
 * the path up on each call and fail when it is empty. No value is cached here, so a change made by
 * the updater is seen at the next read.
 */
#include "core/settings/assistant_ini.h"

#include <cstdlib>

#include "places/places.h"
#include "qelvo_common/ini_file.h"

namespace fennik {

namespace ini = qelvo::ini;
namespace places = qelvo::places;

std::string GetAssistantIniPath() { return places::ZuberaFile(places::Folder::kAppData, "assistentefennik.ini"); }

std::string GetHomeFolder() {
  const std::string home = places::FolderPath(places::Folder::kProfile);
  return home == "/" ? std::string() : home;
}

std::string GetFennikUserFolder() {
  const std::string home = GetHomeFolder();
  return home.empty() ? std::string() : home + "/Zubera Fennik";
}

std::optional<std::string> GetAssistantIniValue(std::string_view section, std::string_view key) {
  const std::string path = GetAssistantIniPath();
  if (path.empty()) return std::nullopt;
  return ini::GetKey(path, section, key);
}

bool SetAssistantIniValue(std::string_view section, std::string_view key, std::string_view value) {
  const std::string path = GetAssistantIniPath();
  return !path.empty() && ini::SetKey(path, section, key, value, ini::Privacy::kSecret) == ini::Status::kOk;
}

bool SetTsaSettings(std::string_view url, bool use) {
  SetAssistantIniValue("tsa", "url", url);
  return SetAssistantIniValue("tsa", "utilizar", use ? "sim" : "nao");
}

void GetTsaSettings(std::string *url, bool *use) {
  if (url == nullptr || use == nullptr) return;
  *url = GetAssistantIniValue("tsa", "url").value_or("");
  // The setter writes sim or nao; nao, a missing key and other spellings such as Sim all read as
  // false.
  const std::string value = GetAssistantIniValue("tsa", "utilizar").value_or("");
  *use = value == "sim" || value == "yes";
}

bool SetPemDerUpdate(bool reset, time_t now) {
  const time_t t = reset ? 0 : now;
  struct tm local {};
  localtime_r(&t, &local);
  char text[64] = "";
  asctime_r(&local, text);
  // asctime ends its text with a line feed, which a settings value cannot hold.
  std::string when(text);
  while (!when.empty() && (when.back() == '\n' || when.back() == ' ')) when.pop_back();
  // The result is kept and combined after the second call, so that the readable time is written
  // even when this write fails.
  const bool stored = SetAssistantIniValue("pem_der", "atualizacao", std::to_string(static_cast<int64_t>(t)));
  return SetAssistantIniValue("pem_der", "atualizacao_", when) && stored;
}

int64_t ReadPemDerUpdate() {
  const std::string value = GetAssistantIniValue("pem_der", "atualizacao").value_or("");
  char *end = nullptr;
  const long long n = strtoll(value.c_str(), &end, 10);
  // strtoll leaves `end` at the start when it finds no number, so an empty text gives 0; 12abc
  // gives 12.
  return end != value.c_str() ? n : 0;
}

}  // namespace fennik
