// The CSP settings object: reading rules from fixture files, the written file byte for byte, the stored
// password checked with Python's ARC4, and sharing the file with other processes and threads.
#include "qelvocsp/config_bag.h"
#include "qelvo_common/ini_file.h"

#include "csp_test_env.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

using qelvocsp::CConfigBag;

namespace {

// The container calls take one of these to pick a key out of a container line: in "A=s;e" the
// signature key is "s" and the exchange key is "e".
constexpr uint32_t kExchange = 1, kSignature = 2;

// Gives each test a settings path inside its own TempHome folder. Most tests hand that path to a
// bag directly; the ones about the process-wide bag and the path choice go through environment
// variables instead.
class ConfigBagTest : public csptest::TempHome {
 protected:
  // Just the path: there is no file here until a test calls Write() or a bag's write().
  std::string ini() const { return File("zubera_hsm_csp.ini"); }
  // Walks nth_container from 0 until it answers false, so the names come back in slot order and
  // comparisons with a list check the order too. A container that has just an exchange key is
  // listed as well, although the walk asks for the signature key.
  std::vector<std::string> Containers(const CConfigBag &bag) {
    std::vector<std::string> names;
    std::string name;
    for (int n = 0; bag.nth_container(n, kSignature, &name, nullptr); ++n) names.push_back(name);
    return names;
  }
  // The settings with one key changed.
  static std::string General(const std::string &extra) {
    // The user and host lines keep the section from being empty, which would count as not loaded.
    // The closing line feed lets a caller append "[containers]" directly, and `extra` may carry
    // several lines.
    return "[general]\nusr=alice\nhost=10.0.0.1\n" + extra + "\n";
  }
};

// Each row replaces the settings file and reads it with a new bag, so no value can carry over from
// the row before.
TEST_F(ConfigBagTest, ReadingRulesFromFixtureFiles) {
  // `check` stays null for the rows that must not load, since they have no values to compare.
  struct Row {
    const char *what;
    std::string text;
    bool loaded;
    std::function<void(const CConfigBag &)> check;
  } rows[] = {
      {"no general section", "[containers]\nA=s;e\n", false, nullptr},
      {"empty general section", "[general]\n[containers]\nA=s;e\n", false, nullptr},
      {"general without containers", General(""), true,
       [&](const CConfigBag &b) { EXPECT_TRUE(Containers(b).empty()); }},
      {"defaults", General(""), true,
       [](const CConfigBag &b) {
         // The file names just the user and the host, so each value here is what the bag supplies
         // for a missing key.
         EXPECT_EQ(b.port, 4433);
         EXPECT_EQ(b.debug, 1000);
         EXPECT_EQ(b.retpd, 300);
         EXPECT_EQ(b.enc_section, 1);
         EXPECT_EQ(b.sess_timeout, 240);
         EXPECT_EQ(b.auto_reconnect, 1);
         EXPECT_EQ(b.thread_safe, 0);
         // No log_path: the default one under the state folder, worked out once per process (so under the
         // state folder of the first test that asked, when the program runs several).
         EXPECT_EQ(std::string(b.log_path), qelvocsp::default_csp_log_path());
         EXPECT_THAT(qelvocsp::default_csp_log_path(),
                     ::testing::MatchesRegex("/tmp/csp_test_[^/]+/state/ZuberaNetworks/log/QX_HsmCsp\\.log"));
       }},
      {"container values", General("") + "[containers]\nempty=\nsig-only=sig\nexch-only=;exch\nboth=s;e;x\n", true,
       [](const CConfigBag &b) {
         // The first semicolon splits the value: "s;e;x" gives "s" and "e;x". Without a semicolon
         // everything is the signature key, and an empty value still makes a container, with two
         // empty keys.
         struct {
           const char *name, *sig, *exch;
         } want[] = {{"empty", "", ""}, {"sig-only", "sig", ""}, {"exch-only", "", "exch"}, {"both", "s", "e;x"}};
         for (auto &w : want) {
           std::string sig, exch;
           // A failed ASSERT leaves just this lambda; the loop over the rows goes on.
           ASSERT_TRUE(b.find_container(w.name, kSignature, nullptr, &sig)) << w.name;
           ASSERT_TRUE(b.find_container(w.name, kExchange, nullptr, &exch));
           EXPECT_EQ(sig, w.sig) << w.name;
           EXPECT_EQ(exch, w.exch) << w.name;
         }
       }},
      {"129 container lines", [] {
         // Writes c0 to c128, one line more than the table takes.
         std::string t = General("") + "[containers]\n";
         for (int i = 0; i < 129; ++i) t += 'c' + std::to_string(i) + "=s;e\n";
         return t;
       }(), true,
       [&](const CConfigBag &b) {
         auto names = Containers(b);
         // The table ends at 128 entries: c127 is the last one in, c128 is dropped, and the file
         // still counts as loaded.
         ASSERT_EQ(names.size(), 128u);
         EXPECT_EQ(names.back(), "c127");
         EXPECT_FALSE(b.find_container("c128", kSignature, nullptr, nullptr));
       }},
      {"300-character host", "[general]\nusr=u\nhost=" + std::string(300, 'h') + "\n", true,
       [](const CConfigBag &b) { EXPECT_EQ(std::string(b.host), std::string(129, 'h')); }},
      {"repeated keys keep the last", General("port=1\nport=2\ndebug=0\ndebug=2\nunknown=9\nPORT=3"), true,
       [](const CConfigBag &b) {
         EXPECT_EQ(b.port, 2);  // names match exactly: "PORT" is another key
         EXPECT_EQ(b.debug, 2);
       }},
      {"numbers as the private-profile reader takes them", General("port=12abc\ntimeout=x\nretpd=99999999999"), true,
       [](const CConfigBag &b) {
         // Leading digits count and the rest is ignored, so "12abc" is 12; "x" has no digits and
         // gives 0; 99999999999 is beyond 32 bits and stops at INT32_MAX.
         EXPECT_EQ(b.port, 12);
         EXPECT_EQ(b.timeout, 0);
         EXPECT_EQ(b.retpd, INT32_MAX);
       }},
  };
  // The return value and loaded() are compared separately, because callers such as the
  // process-wide bag's users see just the latter.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Write(ini(), row.text);
    CConfigBag bag(ini());
    EXPECT_EQ(bag.read_config_bag(), row.loaded);
    EXPECT_EQ(bag.loaded(), row.loaded);
    if (row.check) row.check(bag);
  }
  // A missing file makes the read fail, yet the bag must still come out with a log path.
  CConfigBag absent(File("absent.ini"));
  EXPECT_FALSE(absent.read_config_bag());
  EXPECT_NE(absent.log_path[0], '\0');  // the log can still be opened
}

// The index of nth_container counts used slots, not slot numbers, which the gap between slots 0
// and 5 brings out.
TEST_F(ConfigBagTest, NthContainerSkipsFreeSlots) {
  CConfigBag bag(ini());
  // The braces zero the entries, so the keys that are not set below are empty strings.
  qelvocsp::ContainerEntry a{}, b{};
  std::strcpy(a.name, "A");
  std::strcpy(b.name, "B");
  std::strcpy(b.signature_key, "alice/CSP00000001");
  bag.set_container_slot(0, a);
  bag.set_container_slot(5, b);
  std::string name, key;
  // Index 1 is the second used slot, here slot 5.
  ASSERT_TRUE(bag.nth_container(1, kSignature, &name, &key));
  EXPECT_EQ(name, "B");
  EXPECT_EQ(key, "alice/CSP00000001");
  // Two slots are used, so index 2 is past the end. The name left from the call before must be
  // cleared, not kept.
  EXPECT_FALSE(bag.nth_container(2, kSignature, &name, &key));
  EXPECT_EQ(name, "");
  // An index far beyond the table's 128 slots gets the same plain false.
  EXPECT_FALSE(bag.nth_container(500, kSignature, &name, nullptr));
  int slot = -1;
  // A free slot is one with an empty name, so a search for "" finds one: slot 0 is taken by A,
  // which makes it slot 1.
  ASSERT_TRUE(bag.find_container("", kSignature, &slot, nullptr));  // the first free slot
  EXPECT_EQ(slot, 1);
}

// Fills a bag in memory, writes it, compares the file as a whole and reads it back with a second
// bag.
TEST_F(ConfigBagTest, WrittenFileMatchesTheGoldenFileAndReadsBackPacked) {
  CConfigBag bag(ini());
  std::strcpy(bag.usr, "alice");
  std::strcpy(bag.pwd, "secret");
  std::strcpy(bag.host, "hsm.example");
  std::strcpy(bag.log_path, "/var/log/csp.log");
  bag.keep_alive = 1;
  qelvocsp::ContainerEntry a{}, b{};
  std::strcpy(a.name, "A");
  std::strcpy(a.signature_key, "alice/CSP0000000A");
  std::strcpy(a.exchange_key, "alice/CSP0000000B");
  std::strcpy(b.name, "B");
  std::strcpy(b.exchange_key, "alice/CSP0000000C");
  bag.set_container_slot(0, a);
  bag.set_container_slot(3, b);  // slots 1 and 2 free

  ASSERT_TRUE(bag.write());
  // The comparison covers the stored password as well, so the golden file goes with the key in
  // kStoredPasswordKeyHex: changing one means renewing the other.
  EXPECT_EQ(Read(ini()), Read(std::string(CSP_TEST_DIR) + "/unit/data/golden_csp.ini"));
  EXPECT_STREQ(bag.pwd, "secret");  // plain in memory after the write
  struct stat st {};
  ASSERT_EQ(stat(ini().c_str(), &st), 0);
  // The mask drops the file type bits; what is left must let the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second bag, so that the values checked below have been through the file.
  CConfigBag again(ini());
  ASSERT_TRUE(again.read_config_bag());
  EXPECT_STREQ(again.pwd, "secret");
  EXPECT_EQ(again.keep_alive, 1);
  EXPECT_STREQ(again.container(0).name, "A");
  EXPECT_STREQ(again.container(1).name, "B");  // packed into slot 1
  EXPECT_STREQ(again.container(1).exchange_key, "alice/CSP0000000C");
}

// Decrypts the stored form with another implementation, so an error made alike in the bag's own
// writing and reading would still show.
TEST_F(ConfigBagTest, StoredPasswordOpensWithPythonsArc4) {
  CConfigBag bag(ini());
  std::strcpy(bag.usr, "alice");
  std::strcpy(bag.pwd, "p@ss word 1");
  ASSERT_TRUE(bag.write());
  // Takes the settings file and the key as arguments, finds the pwd line, which must be upper-case
  // hex, and prints the plain text. The two imports cover versions of the cryptography package
  // that keep ARC4 in different modules.
  const std::string script =
      "import sys, re, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "try:\n"
      "    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4\n"
      "except ImportError:\n"
      "    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher\n"
      "text = open(sys.argv[1]).read()\n"
      "stored = re.search(r'^pwd=([0-9A-F]*)$', text, re.M).group(1)\n"
      "d = Cipher(ARC4(bytes.fromhex(sys.argv[2])), mode=None).decryptor()\n"
      "sys.stdout.write(d.update(bytes.fromhex(stored)).decode())\n";
  Write(File("arc4.py"), script);
  FILE *p = popen(("python3 " + File("arc4.py") + " " + ini() + " " + csptest::kStoredPasswordKeyHex).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[128] = {};
  // The size is one less than the buffer, which was zeroed, so the text stays terminated.
  size_t n = fread(out, 1, sizeof out - 1, p);
  // pclose waits for Python and gives its exit status, so a script that stopped with an exception
  // fails here.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(out, n), "p@ss word 1");
  // Looks for the start of the plain password anywhere in the file, not just in the pwd line.
  EXPECT_EQ(Read(ini()).find("p@ss"), std::string::npos);
}

// Two ways to an unreadable password: text that is not hex, and proper hex without a key to open
// it. Both reads succeed with an empty password.
TEST_F(ConfigBagTest, PasswordThatCannotBeReadCountsAsMissing) {
  Write(ini(), General("pwd=NOT-HEX"));
  CConfigBag bag(ini());
  ASSERT_TRUE(bag.read_config_bag());
  EXPECT_STREQ(bag.pwd, "");

  Write(ini(), General("pwd=F63ECF25F753"));
  unsetenv("HSM_INSTALLATION_SETTINGS");
  // Points at a file that does not exist, which takes away the key that SetUp provided.
  setenv("HSM_INSTALLATION_SETTINGS", File("none.ini").c_str(), 1);  // no stored-password key
  CConfigBag keyless(ini());
  ASSERT_TRUE(keyless.read_config_bag());
  EXPECT_STREQ(keyless.pwd, "");
  // Now there is a password to store and no key to store it under, so the write has to fail and
  // leave the old pwd line as it was.
  std::strcpy(keyless.pwd, "secret");
  EXPECT_FALSE(keyless.write());  // never stored in the clear
  EXPECT_NE(Read(ini()).find("pwd=F63ECF25F753"), std::string::npos);
}

// Both children start from the same empty table. Each add must therefore build on the table in the
// file at that moment; writing back the child's own image would drop the other's entries.
TEST_F(ConfigBagTest, ContainerChangesOfTwoProcessesBothSurvive) {
  Write(ini(), General(""));
  constexpr int kEach = 20;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      CConfigBag bag(ini());
      bool ok = bag.read_config_bag();
      for (int i = 0; i < kEach; ++i) {
        std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        // The call stands before `&& ok`, so the remaining adds still run after one has failed.
        ok = bag.add_container(name.c_str(), "key", kSignature) && ok;
      }
      // _exit ends the child on the spot; otherwise it would go on with the parent's half of the
      // test and remove the shared folder in TearDown.
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  CConfigBag bag(ini());
  ASSERT_TRUE(bag.read_config_bag());
  // The names differ by process and number, p0-0 to p1-19, so nothing collides and 40 must be
  // there.
  EXPECT_EQ(Containers(bag).size(), 2u * kEach);
}

// The child reads the settings, waits while the parent changes the file, then makes one change
// from its outdated image. Two pipes fix that order: "r" says the child has read, "g" lets it go
// on.
TEST_F(ConfigBagTest, ProcessWithAnOldImageLeavesOthersChangesInPlace) {
  Write(ini(), General("") + "[containers]\nold=s;e\n");
  // config_bag_instance takes no path; this variable tells it which file to use.
  setenv("HSM_CSP_SETTINGS", ini().c_str(), 1);
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Called in the child, so this test does not create the process-wide bag in the parent.
    CConfigBag &bag = qelvocsp::config_bag_instance();  // as the provider reads it: once, early
    bool ok = bag.loaded();
    char c;
    ok = write(to_parent[1], "r", 1) == 1 && ok;
    ok = read(to_child[0], &c, 1) == 1 && ok;
    ok = bag.add_container("mine", "k", kSignature) && ok;  // one change of its own, then the end
    _exit(ok ? 0 : 1);
  }
  char c;
  // Blocks until the child holds its old image; a change made earlier would already be in that
  // image and the test would prove nothing.
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  // Meanwhile another writer changes a setting and the container table.
  {
    CConfigBag other(ini());
    ASSERT_TRUE(other.read_config_bag());
    ASSERT_TRUE(other.remove_container("old"));
    ASSERT_TRUE(other.add_container("theirs", "t", kExchange));
  }
  // Changes the host through the ini functions, without a bag, so the child has no way to know but
  // the file.
  ASSERT_EQ(qelvo::ini::SetKey(ini(), "general", "host", "10.9.9.9", qelvo::ini::Privacy::kSecret),
            qelvo::ini::Status::kOk);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  CConfigBag bag(ini());
  ASSERT_TRUE(bag.read_config_bag());
  EXPECT_STREQ(bag.host, "10.9.9.9");
  // "old" must not return from the child's image, and "mine" is added behind "theirs".
  EXPECT_EQ(Containers(bag), (std::vector<std::string>{"theirs", "mine"}));
}

// First the rules for changes that are refused or have nothing to do, then changes that fail
// because the file cannot be written.
TEST_F(ConfigBagTest, ChangesTakeTheFilesTableAndFailedWritesChangeNothing) {
  Write(ini(), General("") + "[containers]\nA=s;e\n");
  CConfigBag bag(ini());
  ASSERT_TRUE(bag.read_config_bag());
  EXPECT_FALSE(bag.add_container("A", "k", kSignature));  // exists
  EXPECT_FALSE(bag.set_container_key("missing", "k", kSignature));
  EXPECT_TRUE(bag.remove_container("missing"));            // nothing to remove
  // Replaces the exchange half alone: "A=s;e" becomes "A=s;alice/CSP00000042".
  ASSERT_TRUE(bag.set_container_key("A", "alice/CSP00000042", kExchange));
  std::string key;
  ASSERT_TRUE(bag.find_container("A", kExchange, nullptr, &key));
  EXPECT_EQ(key, "alice/CSP00000042");
  EXPECT_NE(Read(ini()).find("A=s;alice/CSP00000042\n"), std::string::npos);
  // An equals sign in the name would be taken as the end of the name when the line is read back.
  EXPECT_FALSE(bag.add_container("bad=name", nullptr, kSignature));  // the format cannot hold it

  // The file replaced by a folder: every change fails and the table stays as it was.
  std::filesystem::remove(ini());
  // A folder in the file's place makes writing fail even for root, whom file permissions would not
  // stop.
  std::filesystem::create_directory(ini());
  EXPECT_FALSE(bag.add_container("B", "k", kSignature));
  EXPECT_FALSE(bag.remove_container("A"));
  // The refused removal must leave A in memory and the refused add must not leave B there.
  EXPECT_TRUE(bag.find_container("A", kSignature, nullptr, nullptr));
  EXPECT_FALSE(bag.find_container("B", kSignature, nullptr, nullptr));
  EXPECT_FALSE(bag.write());
}

// write_general saves the general section without the container table, so a bag read before
// another process added a container does not undo that addition.
TEST_F(ConfigBagTest, GeneralWriteAndRenameLeaveOtherContainersAlone) {
  Write(ini(), General("debug=0") + "[containers]\nA=s;e\nB=t;\n");
  // Holds A and B from here on; "theirs" is added to the file behind its back.
  CConfigBag dialog(ini());
  ASSERT_TRUE(dialog.read_config_bag());
  {  // another process adds a container after the dialog read the file
    CConfigBag other(ini());
    ASSERT_TRUE(other.read_config_bag());
    ASSERT_TRUE(other.add_container("theirs", "k", kSignature));
  }
  std::strcpy(dialog.host, "hsm.example");
  dialog.debug = 2;
  ASSERT_TRUE(dialog.write_general());
  CConfigBag after(ini());
  ASSERT_TRUE(after.read_config_bag());
  EXPECT_STREQ(after.host, "hsm.example");
  EXPECT_EQ(after.debug, 2);
  EXPECT_EQ(Containers(after), (std::vector<std::string>{"A", "B", "theirs"}));

  // A rename is one change: same slot, both keys; a taken or missing name changes nothing.
  ASSERT_TRUE(dialog.rename_container("A", "A2"));
  // A2 keeps A's place and both its keys, and the lines after it are unchanged.
  EXPECT_NE(Read(ini()).find("[containers]\nA2=s;e\nB=t;\ntheirs=k;\n"), std::string::npos) << Read(ini());
  // The rename also brought "theirs" into this bag: a change starts from the file's table, not
  // from the one in memory.
  EXPECT_EQ(Containers(dialog), (std::vector<std::string>{"A2", "B", "theirs"}));
  EXPECT_FALSE(dialog.rename_container("B", "theirs"));
  EXPECT_FALSE(dialog.rename_container("missing", "C"));
  std::filesystem::remove(ini());
  std::filesystem::create_directory(ini());
  // The file cannot be written now, so the new name must not stay in memory either.
  EXPECT_FALSE(dialog.rename_container("B", "B2"));
  EXPECT_TRUE(dialog.find_container("B", kSignature, nullptr, nullptr));
}

// A thread compares the password in memory while the main thread writes the file 100 times. If
// write() encrypted the member in place and restored it afterwards, the thread could catch the
// stored form.
TEST_F(ConfigBagTest, ReadersNeverSeeTheStoredFormWhileWriting) {
  CConfigBag bag(ini());
  // Both strings are set before the thread starts, so the test itself does not touch them while
  // they are read.
  std::strcpy(bag.usr, "alice");
  std::strcpy(bag.pwd, "secret");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Mismatches are counted here and judged after the join, by the main thread.
      if (std::strcmp(bag.pwd, "secret") != 0) wrong.fetch_add(1);
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(bag.write());
  // Has to come before join(), as the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Checks the choice between a named file, one in the current folder and the per-user one, along
// with the reason given when the local file is passed over.
TEST_F(ConfigBagTest, FileInTheCurrentFolderOnlyWhenNobodyElseCouldHavePutItThere) {
  const std::string cwd = File("cwd");
  std::filesystem::create_directory(cwd);
  const std::string local = cwd + "/zubera_hsm_csp.ini";
  const std::string user_file = std::string(getenv("XDG_CONFIG_HOME")) + "/ZuberaNetworks/zubera_hsm_csp.ini";
  std::string why;
  EXPECT_EQ(qelvocsp::choose_csp_ini_path(cwd, &why), user_file);  // none there
  EXPECT_EQ(why, "");

  Write(local, General(""));
  // The mode of a new file depends on the umask, so it is set outright.
  chmod(local.c_str(), 0600);
  EXPECT_EQ(qelvocsp::choose_csp_ini_path(cwd, &why), local);

  // `make` turns the local file into the row's case. The rows run in this order on the same path:
  // the second and third first remove what the row before left.
  struct Row {
    const char *what;
    std::function<void()> make;
    const char *why;
  } rows[] = {
      {"group-writable", [&] { chmod(local.c_str(), 0620); }, "others may write it"},
      {"symbolic link", [&] {
         std::filesystem::remove(local);
         Write(File("elsewhere.ini"), General(""));
         chmod(File("elsewhere.ini").c_str(), 0600);
         std::filesystem::create_symlink(File("elsewhere.ini"), local);
       }, "it is a symbolic link"},
      {"another user's", [&] {
         std::filesystem::remove(local);
         Write(local, General(""));
         chmod(local.c_str(), 0600);
         ASSERT_EQ(chown(local.c_str(), 65534, 65534), 0);
       }, "it belongs to another user"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (std::string(row.why) == "it belongs to another user" && geteuid() != 0) continue;  // chown needs root (CI)
    row.make();
    // Each refusal falls back to the user's file and gives its reason.
    EXPECT_EQ(qelvocsp::choose_csp_ini_path(cwd, &why), user_file);
    EXPECT_EQ(why, row.why);
  }
  // A file named by the variable wins over both others. This comes last because the checks above
  // need the variable unset.
  setenv("HSM_CSP_SETTINGS", File("named.ini").c_str(), 1);
  EXPECT_EQ(qelvocsp::choose_csp_ini_path(cwd, &why), File("named.ini"));
}

// HSM_LOG_DEBUG names a folder: a bag made with log_debug_override logs at level 2 into
// qelvocsp.log there, whatever the file says.
TEST_F(ConfigBagTest, AgentsDebugOverride) {
  Write(ini(), General("debug=0\nlog_path=/var/log/x.log"));
  setenv("HSM_LOG_DEBUG", "/tmp/debug-here", 1);
  CConfigBag provider(ini());
  ASSERT_TRUE(provider.read_config_bag());
  EXPECT_EQ(provider.debug, 0);  // only the agent's copy takes it
  CConfigBag agent(ini(), {.log_debug_override = true});
  ASSERT_TRUE(agent.read_config_bag());
  EXPECT_EQ(agent.debug, 2);
  EXPECT_STREQ(agent.log_path, "/tmp/debug-here/qelvocsp.log");
  // The override holds even when there is no settings file to read.
  CConfigBag agent_unread(File("absent.ini"), {.log_debug_override = true});
  EXPECT_FALSE(agent_unread.read_config_bag());
  EXPECT_STREQ(agent_unread.log_path, "/tmp/debug-here/qelvocsp.log");
}

}  // namespace
