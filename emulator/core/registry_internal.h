// Registry tables and helpers shared by the core's own files.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry.h"

namespace hsmemu {

struct ControlCommand {
  ControlFn fn = nullptr;
  const char* usage = "";
};

std::map<std::string, ControlCommand, std::less<>>& ControlCommands();
std::map<std::string, OptionSpec, std::less<>>& Options();
std::vector<ModuleSpec>& Modules();
void NotifyRequestObservers(Session& session, int32_t opcode, int32_t result);

std::string PercentDecode(std::string_view s);  // throws ControlError on a bad escape
std::string PercentEncode(std::string_view s);
int64_t ParseInt(std::string_view text);  // decimal or 0x hex; throws ControlError

}  // namespace hsmemu
