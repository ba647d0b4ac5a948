// Files written whole: the new bytes with the mode asked for, or, when the write fails, the old file as it was
// and no temporary file left behind.
#include "qelvo_common/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TEST(WholeFileTest, ReplacesOrLeavesTheFileAsItWas) {
  std::string tmpl = (fs::temp_directory_path() / "whole_file_XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  const std::string path = dir + "/list.ini";
  std::ofstream(path) << "old";
  ASSERT_TRUE(qelvo::WriteWholeFile(path, std::string_view("new\0bytes", 9), 0640));
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string("new\0bytes", 9));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A folder in the file's place cannot be replaced: it stays, and nothing else is left in the folder.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(qelvo::WriteWholeFile(path, "x", 0600));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(qelvo::WriteWholeFile(dir + "/missing/list.ini", "x", 0600));
  fs::remove_all(dir);
}
