// M-of-N markers, with a fake agent that removes markers at the provider's pause between checks.
#include "mofn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using namespace qelvop11;
namespace fs = std::filesystem;

class MofN : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qelvop11-mofn-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ResetMxNStateForTests();
    // The agent: sees which markers exist, removes them after the second check.
    SetMxNPauseForTests([this] {
      ++pauses_;
      for (const char *m : {kAuthorizeMarker, kUnauthorizeMarker}) {
        fs::path p = dir_.string() + m;
        if (fs::is_regular_file(p) && ++checks_ == 2) {
          seen_.push_back(m);
          fs::remove(p);
          checks_ = 0;
        }
      }
    });
  }
  void TearDown() override {
    SetMxNPauseForTests([] {});
    ResetMxNStateForTests();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  int pauses_ = 0;
  int checks_ = 0;
  std::vector<std::string> seen_;
};

TEST_F(MofN, EachStateChangeAsksOnceAndWaitsForTheAgent) {
  std::optional<std::string> folder = dir_.string();
  MxNAuthorize(folder);
  MxNAuthorize(folder);
  MxNUnauthorize(folder);
  MxNUnauthorize(folder);
  MxNAuthorize(folder);
  EXPECT_EQ(seen_, (std::vector<std::string>{kAuthorizeMarker, kUnauthorizeMarker, kAuthorizeMarker}));
  EXPECT_EQ(pauses_, 6);  // two checks per marker: the call returned only after the removal
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(MofN, WithoutAFolderNothingHappens) {
  MxNAuthorize(std::nullopt);
  MxNUnauthorize(std::nullopt);
  EXPECT_EQ(pauses_, 0);
}

TEST_F(MofN, ALinkAtTheMarkerNameIsNotFollowed) {
  fs::path target = dir_ / "victim";
  { std::ofstream(target) << "keep me"; }
  fs::create_symlink(target, dir_.string() + kAuthorizeMarker);
  MxNAuthorize(dir_.string());
  EXPECT_EQ(pauses_, 0);  // the marker could not be made: no wait
  EXPECT_EQ(fs::file_size(target), 7u);
}

}  // namespace
