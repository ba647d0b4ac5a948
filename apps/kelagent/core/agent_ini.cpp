/*
 * Keeps one remembered user name in an ini file, whose path is worked out again for each read and
 * write.
 */
#include "core/agent_ini.h"

#include "places/places.h"
#include "qelvo_common/ini_file.h"

namespace kelagent {
namespace ini = qelvo::ini;

namespace {
constexpr const char *kSection = "kelagent";
constexpr const char *kLastUser = "last_user";
}  // namespace

std::string AgentIniPath() {
  std::string path = qelvo::places::ZuberaFile(qelvo::places::Folder::kAppData, "zubera_hsm_agent.ini");
  // Without a known settings folder, the file is taken from the working directory.
  return path.empty() ? "./zubera_hsm_agent.ini" : path;
}

std::string ReadLastUser() { return ini::GetKey(AgentIniPath(), kSection, kLastUser).value_or(""); }

bool WriteLastUser(const std::string &user) {
  qelvo::places::MakeZuberaFolder(qelvo::places::Folder::kAppData);
  return ini::SetKey(AgentIniPath(), kSection, kLastUser, user, ini::Privacy::kKeepMode) == ini::Status::kOk;
}

}  // namespace kelagent
