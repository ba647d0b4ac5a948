#include "core/agent_settings.h"

namespace kelagent {

qelvocsp::CConfigBag &AgentSettings() {
  static qelvocsp::CConfigBag *bag = [] {
    qelvocsp::CConfigBag::Options options;
    options.log_debug_override = true;
    auto *b = new qelvocsp::CConfigBag(qelvocsp::csp_ini_path(), options);
    b->read_config_bag();
    return b;
  }();
  return *bag;
}

}  // namespace kelagent
