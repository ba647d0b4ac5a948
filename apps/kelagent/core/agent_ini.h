// The agent's own settings file, $XDG_CONFIG_HOME/ZuberaNetworks/zubera_hsm_agent.ini (section [kelagent]):
// the user name of the last successful prompt.
#pragma once

#include <string>

namespace kelagent {

std::string AgentIniPath();
// "" when there is none.
std::string ReadLastUser();
// Stores the name (the folder is made when missing); false when it cannot be written.
bool WriteLastUser(const std::string &user);

}  // namespace kelagent
