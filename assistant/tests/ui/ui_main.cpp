// GoogleTest main for the widget tests: one QApplication on the offscreen platform (unless the
// environment names another, as a screenshot run under xvfb-run does). The options chain's flags, kept
// for the whole run as the assistant does, are put back after each test, so that every test that shows
// the options page meets the first activation of a run.
#include <gtest/gtest.h>

#include <QApplication>

#include "core/options/options.h"

namespace {

class ChainFlagsKeeper : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &) override { saved_ = fennik::ProcessChainFlags(); }
  void OnTestEnd(const ::testing::TestInfo &) override { fennik::ProcessChainFlags() = saved_; }
  fennik::ChainFlags saved_;
};

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChainFlagsKeeper);
  return RUN_ALL_TESTS();
}
