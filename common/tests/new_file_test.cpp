// Files made by the programs: written whole or not at all, with the mode asked for, and never through a link
// planted at the name, in a folder shared with another user or in the test's own.
#include "qelvo_common/new_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "qelvo_common/log_file.h"
#include "planted_link.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class NewFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "new_file_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  size_t Entries(const std::string &folder) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  std::string dir_;
};

TEST_F(NewFileTest, ReplacesWholeOrLeavesTheFileAsItWas) {
  const std::string path = Path("list.ini");
  std::ofstream(path) << "old";
  ASSERT_TRUE(qelvo::WriteWholeFile(path, std::string_view("new\0bytes", 9), 0640));
  EXPECT_EQ(Slurp(path), std::string("new\0bytes", 9));
  EXPECT_EQ(ModeOf(path) & 07777, 0640u);

  // An ordinary document gets 0666 less the umask.
  const mode_t mask = umask(027);
  ASSERT_TRUE(qelvo::WriteWholeFile(Path("doc.txt"), "text", qelvo::kUsualFileMode));
  umask(mask);
  EXPECT_EQ(ModeOf(Path("doc.txt")) & 07777, 0640u);

  // Abandoned or failed: the old file stays and nothing else is left in the folder.
  {
    qelvo::StagedFile out;
    ASSERT_TRUE(out.Open(path, 0600));
    ASSERT_TRUE(out.Write("lost", 4));
    EXPECT_EQ(out.temporary_path().rfind(dir_ + "/.list.ini.", 0), 0u) << out.temporary_path();
  }
  EXPECT_EQ(Slurp(path), std::string("new\0bytes", 9));
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(qelvo::WriteWholeFile(path, "x", 0600));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(qelvo::WriteWholeFile(Path("missing/list.ini"), "x", 0600));
  EXPECT_EQ(Entries(dir_), 2u);  // list.ini (the folder) and doc.txt

  // A name as long as a folder takes still gets its temporary file beside it.
  const std::string longest = Path(std::string(255, 'n'));
  EXPECT_TRUE(qelvo::WriteWholeFile(longest, "x", 0600));
  EXPECT_EQ(Slurp(longest), "x");
}

TEST_F(NewFileTest, StreamsReleasedStreamsAndCopies) {
  qelvo::StagedFile out;
  ASSERT_TRUE(out.Open(Path("log.txt"), 0600));
  ASSERT_NE(out.file(), nullptr);
  std::fputs("line 1\n", out.file());
  ASSERT_TRUE(out.Write("line 2\n", 7));
  EXPECT_FALSE(fs::exists(Path("log.txt"))) << "nothing at the name before the commit";
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(Slurp(Path("log.txt")), "line 1\nline 2\n");
  EXPECT_EQ(ModeOf(Path("log.txt")) & 07777, 0600u);

  // A sink that closes the stream itself at the end of the data.
  qelvo::StagedFile sink;
  ASSERT_TRUE(sink.Open(Path("object.bin"), 0600));
  std::fputs("object", sink.file());
  std::fclose(sink.file());
  sink.Released();
  ASSERT_TRUE(sink.Commit());
  EXPECT_EQ(Slurp(Path("object.bin")), "object");

  ASSERT_TRUE(qelvo::CopyWholeFile(Path("log.txt"), Path("copy.txt"), 0644));
  EXPECT_EQ(Slurp(Path("copy.txt")), "line 1\nline 2\n");
  EXPECT_EQ(ModeOf(Path("copy.txt")) & 07777, 0644u);
  EXPECT_FALSE(qelvo::CopyWholeFile(dir_, Path("folder.txt"), 0644)) << "only a regular file is copied";
  EXPECT_FALSE(fs::exists(Path("folder.txt")));

  // Made only where nothing is yet: a file another process made first stays.
  qelvo::StagedFile second;
  ASSERT_TRUE(second.Open(Path("copy.txt"), 0600));
  ASSERT_TRUE(second.Write("second", 6));
  EXPECT_FALSE(second.CommitNew());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Slurp(Path("copy.txt")), "line 1\nline 2\n");
  qelvo::StagedFile first;
  ASSERT_TRUE(first.Open(Path("key"), 0600));
  ASSERT_TRUE(first.Write("key", 3));
  ASSERT_TRUE(first.CommitNew());
  EXPECT_EQ(Slurp(Path("key")), "key");
  EXPECT_EQ(Entries(dir_), 4u);
}

// Every way of making a file, at a name where another user planted a link to one of ours.
TEST_F(NewFileTest, NeverWritesThroughAPlantedLink) {
  const std::string victim = Path("victim");
  std::ofstream(victim) << "victim";
  ASSERT_EQ(chmod(victim.c_str(), 0666), 0);  // writable by the other user too: only our care protects it
  const std::string absent = Path("absent");  // a dangling link must not create it either
  struct Row {
    const char *what;
    std::function<bool(const std::string &)> make;
    bool replaces_link;  // the file appears in the link's place (else the name is refused)
  } rows[] = {
      {"whole file", [](const std::string &p) { return qelvo::WriteWholeFile(p, "mine", 0600); }, true},
      {"copy", [&](const std::string &p) { return qelvo::CopyWholeFile(Path("victim"), p, 0600); }, true},
      {"new file",
       [](const std::string &p) {
         int fd = qelvo::CreateNewFile(p, 0600);
         if (fd >= 0) close(fd);
         return fd >= 0;
       },
       false},
      {"log or lock",
       [](const std::string &p) {
         int fd = qelvo::OpenOrCreateFile(p, O_WRONLY | O_APPEND, 0600);
         if (fd >= 0) close(fd);
         return fd >= 0;
       },
       false},
      {"log file", [](const std::string &p) {
         FILE *f = qelvo::OpenLogFile(p.c_str());
         if (f != nullptr) std::fclose(f);
         return f != nullptr;
       },
       false},
  };
  plant::Folders where(dir_);
  for (const plant::Folder &folder : where.all()) {
    for (const Row &row : rows) {
      for (const std::string &target : {victim, absent}) {
        SCOPED_TRACE(std::string(row.what) + (folder.other_user ? " in a shared folder" : " in our folder") +
                     (target == absent ? ", dangling link" : ""));
        const std::string at = folder.path + "/out";
        ASSERT_TRUE(plant::Link(folder, target, at));
        EXPECT_EQ(row.make(at), row.replaces_link);
        EXPECT_EQ(Slurp(victim), "victim");
        EXPECT_FALSE(fs::exists(absent));
        EXPECT_EQ(S_ISREG(ModeOf(at)), row.replaces_link);
        fs::remove(at);
        EXPECT_EQ(Entries(folder.path), 0u);
      }
    }
  }
}

TEST_F(NewFileTest, LogsAndLocksOpenOnlyRegularFiles) {
  const std::string log = Path("app.log");
  int fd = qelvo::OpenOrCreateFile(log, O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "one\n", 4), 4);
  close(fd);
  fd = qelvo::OpenOrCreateFile(log, O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "two\n", 4), 4);
  close(fd);
  EXPECT_EQ(Slurp(log), "one\ntwo\n");
  EXPECT_EQ(ModeOf(log) & 07777, 0600u);

  // A FIFO at the name is refused at once (no reader would otherwise hold the caller), and so is a folder.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_LT(qelvo::OpenOrCreateFile(Path("fifo"), O_WRONLY | O_APPEND, 0600), 0);
  EXPECT_LT(qelvo::OpenLockFile(dir_), 0);
  fd = qelvo::OpenLockFile(Path("settings.lock"));
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ModeOf(Path("settings.lock")) & 07777, 0600u);
}

}  // namespace
