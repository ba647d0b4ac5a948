// Per-user places: the XDG rules for each folder, the desktop folder of user-dirs.dirs, folder creation and
// the user name (checked against `id -un`).
#include "places/places.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace places = qelvo::places;
namespace fs = std::filesystem;
using places::Folder;

namespace {

// Checks the folder rules against a throwaway home. The fixture makes a temporary folder, points
// HOME at it and unsets the three XDG variables, so expected paths can be built from home_ and the
// settings of whoever runs the tests don't leak in. Tests then change the environment or write
// files below home_ and call the public functions again, which works because the environment is
// read on each call.
class PlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "places_test_XXXXXX").string();  // honours TMPDIR
    // mkdtemp writes the final name into the string's own buffer, so tmpl holds the real path
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    for (const char *v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) unsetenv(v);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string home_;
};

// Takes each variable through unset, relative and absolute values. The first two must give the
// same default below home.
TEST_F(PlacesTest, FoldersFollowTheXdgRules) {
  struct Row {
    Folder folder;
    const char *variable;
    const char *below_home;
  } rows[] = {
      {Folder::kAppData, "XDG_CONFIG_HOME", "/.config"},
      {Folder::kLocalAppData, "XDG_STATE_HOME", "/.local/state"},
      {Folder::kData, "XDG_DATA_HOME", "/.local/share"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.variable);
    unsetenv(row.variable);
    EXPECT_EQ(places::FolderPath(row.folder), home_ + row.below_home);
    setenv(row.variable, "relative/path", 1);  // not absolute: ignored
    EXPECT_EQ(places::FolderPath(row.folder), home_ + row.below_home);
    // Both trailing slashes have to go, or the joined paths below would contain empty parts.
    setenv(row.variable, "/srv/cfg//", 1);
    EXPECT_EQ(places::FolderPath(row.folder), "/srv/cfg");
    EXPECT_EQ(places::ZuberaFolder(row.folder), "/srv/cfg/ZuberaNetworks");
    EXPECT_EQ(places::ZuberaFile(row.folder, "log/QX_HsmCsp.log"), "/srv/cfg/ZuberaNetworks/log/QX_HsmCsp.log");
    unsetenv(row.variable);
  }
  EXPECT_EQ(places::FolderPath(Folder::kProfile), home_);
}

// The result depends on the account running the test, so the checks ask for an absolute path and a
// matching default instead of a fixed name.
TEST_F(PlacesTest, WithoutHomeTheAccountsHomeIsUsed) {
  unsetenv("HOME");
  const std::string account_home = places::FolderPath(Folder::kProfile);
  EXPECT_FALSE(account_home.empty());
  EXPECT_EQ(account_home.front(), '/');
  // An account whose home is "/" must give "/.config", so the slash is dropped before joining.
  EXPECT_EQ(places::FolderPath(Folder::kAppData), (account_home == "/" ? "" : account_home) + "/.config");
}

TEST_F(PlacesTest, DesktopComesFromUserDirs) {
  // XDG_CONFIG_HOME is unset by the fixture, so the file is looked up in .config below home.
  fs::create_directories(home_ + "/.config");
  const std::string dirs = home_ + "/.config/user-dirs.dirs";
  struct Row {
    const char *line;
    std::string expected;
  } rows[] = {
      {"", home_ + "/Desktop"},  // no entry
      {"XDG_DESKTOP_DIR=\"$HOME/Área de trabalho\"", home_ + "/Área de trabalho"},
      {"  XDG_DESKTOP_DIR=\"/data/desk/\"", "/data/desk"},
      {"XDG_DESKTOP_DIR=unquoted", home_ + "/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/../escape\"", home_ + "/Desktop"},
  };
  for (const Row &row : rows) {
    // The temporary stream truncates the file and closes it at the end of the statement, so each
    // row is read back complete and without the previous one. The download entry ahead of it shows
    // that other keys are passed over.
    std::ofstream(dirs) << "# written by a test\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n" << row.line << "\n";
    EXPECT_EQ(places::FolderPath(Folder::kDesktop), row.expected) << row.line;
  }
}

TEST_F(PlacesTest, ZuberaFolderIsMadeWithMode0700) {
  // Neither "deep" nor "state" exists yet, so three levels have to be created, and the loop checks
  // the mode of each.
  setenv("XDG_STATE_HOME", (home_ + "/deep/state").c_str(), 1);
  ASSERT_TRUE(places::MakeZuberaFolder(Folder::kLocalAppData));
  for (const std::string &dir : {home_ + "/deep", home_ + "/deep/state", home_ + "/deep/state/ZuberaNetworks"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_TRUE(places::MakeZuberaFolder(Folder::kLocalAppData));  // already there
  std::ofstream(home_ + "/file");
  // mkdir reports EEXIST for the plain file, so this case depends on the final check for a folder.
  EXPECT_FALSE(places::MakeFolders(home_ + "/file"));
  // Here mkdir itself fails, because a parent in the path is not a folder.
  EXPECT_FALSE(places::MakeFolders(home_ + "/file/below"));
}

TEST(Places, UserNameIsTheEffectiveUsers) {
  FILE *p = popen("id -un", "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  std::string expected(buf);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // Compared with an outside program, so the lookup is not checked against itself.
  EXPECT_EQ(places::UserName(), expected);
}

}  // namespace
