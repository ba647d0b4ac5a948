// UiServices that show nothing and answer "no": for programs of the tests that only need a dialog on the screen.
#pragma once

#include "core/ui_services.h"

namespace agenttest {

class QuietServices : public kelagent::UiServices {
 public:
  void Message(kelagent::BoxKind, const std::string &, const std::string &) override {}
  std::optional<std::string> ChooseSaveFile(const std::string &) override { return std::nullopt; }
  bool OpenFolder(const std::string &) override { return false; }
  void ShowText(const std::string &, const std::string &) override {}
};

}  // namespace agenttest
