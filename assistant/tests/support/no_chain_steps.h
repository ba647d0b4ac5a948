// The options page's start-up chain doing nothing: pages shown without a device behind them.
#pragma once

#include "core/options/options.h"

namespace fennik::testing {

struct NoChainSteps : ChainSteps {
  void Title(bool) override {}
  void PukRecords() override {}
  void ConvertCertificates() override {}
  void JavaProvider() override {}
  void DeviceStartToken() override {}
  void InstallationDate() override {}
};

}  // namespace fennik::testing
