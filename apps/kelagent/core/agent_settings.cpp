/*
 * Builds the process's one settings object on first use and rereads a settings object on request.
 */
#include "core/agent_settings.h"

namespace kelagent {

qelvocsp::CConfigBag &AgentSettings() {
  // Never deleted, so no destructor runs at exit.
  static qelvocsp::CConfigBag *bag = [] {
    qelvocsp::CConfigBag::Options options;
    options.log_debug_override = true;
    auto *b = new qelvocsp::CConfigBag(qelvocsp::csp_ini_path(), options);
    b->read_config_bag();
    return b;
  }();
  return *bag;
}

bool ReadSettingsAfresh(qelvocsp::CConfigBag &bag) {
  bag.reset_to_defaults();
  return bag.read_config_bag();
}

}  // namespace kelagent
