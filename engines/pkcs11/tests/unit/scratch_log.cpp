// Every unit test starts with the provider's log in the scratch folder.
#include "scratch_log.h"

namespace {

class ScratchLog : public ::testing::Environment {
 public:
  void SetUp() override { p11unit::UseScratchLog(); }
  void TearDown() override { qelvop11::SetLogConfig("", qelvop11::kLogOff, false); }
};

[[maybe_unused]] ::testing::Environment *const kScratchLog = ::testing::AddGlobalTestEnvironment(new ScratchLog);

}  // namespace
