// Protected values: round trips, the key file's rules, tampering, concurrent first use, and the
// format checked by an independent AES-GCM (python3-cryptography).
#include "protect/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qelvo::ProtectWithKeyFile;
using qelvo::UnprotectWithKeyFile;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "protect_test_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(Protect, RoundTripsAnyBytesAsLowerHexWithAFreshNonce) {
  TempDir dir;
  const std::string key = dir.path + "/ZuberaNetworks/protect.key";
  std::string all_bytes;
  // The 256 values include NUL, which checks that the text is handled by length and not as a C
  // string.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  for (const std::string &text : {std::string(), std::string("ABCD-EFGH-JKLM-NPQR"), all_bytes, std::string(5000, 'x')}) {
    auto hex = ProtectWithKeyFile(key, text);
    ASSERT_TRUE(hex);
    // Two digits per byte of 29 plus the text: 58 for the empty text, 96 for the 19-character one.
    EXPECT_EQ(hex->size(), 2 * (1 + 12 + text.size() + 16));
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hex->substr(0, 2), "01");
    EXPECT_NE(*hex, *ProtectWithKeyFile(key, text)) << "the nonce must differ each time";
    EXPECT_EQ(UnprotectWithKeyFile(key, *hex), text);
  }
}

TEST(Protect, MakesThePrivateKeyFileOnceInAPrivateFolder) {
  TempDir dir;
  const std::string folder = dir.path + "/cfg/ZuberaNetworks";
  const std::string key = folder + "/protect.key";
  // "00" is valid hex, so the call should get past decoding and reach the key lookup, where a
  // missing key must stay missing.
  EXPECT_FALSE(UnprotectWithKeyFile(key, "00")) << "reading never makes a key";
  EXPECT_FALSE(fs::exists(key));
  auto hex = ProtectWithKeyFile(key, "secret");
  ASSERT_TRUE(hex);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // An unchanged write time shows that the second call read the existing key and did not write it
  // again.
  auto before = fs::last_write_time(key);
  ASSERT_TRUE(ProtectWithKeyFile(key, "again"));
  EXPECT_EQ(fs::last_write_time(key), before);
  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "protect.key") << "no temporary file is left";
}

TEST(Protect, AnotherKeyOrAnyChangedDigitOpensToNothing) {
  TempDir dir;
  const std::string key = dir.path + "/a/protect.key";
  const std::string other = dir.path + "/b/protect.key";
  auto hex = *ProtectWithKeyFile(key, "PUK-1234");
  // Protecting anything makes the second key; without it the next check would pass merely because
  // no key exists there.
  ASSERT_TRUE(ProtectWithKeyFile(other, "x"));
  EXPECT_FALSE(UnprotectWithKeyFile(other, hex));
  for (size_t i = 0; i < hex.size(); ++i) {
    std::string changed = hex;
    // Each digit is replaced by a different one that is still valid hex, so the refusal comes from
    // the version check or the tag and not from the hex decoder.
    changed[i] = changed[i] == '0' ? '1' : '0';
    EXPECT_FALSE(UnprotectWithKeyFile(key, changed)) << "digit " << i;
  }
  // In order: nothing, one byte short, an odd number of digits, one byte too many, non-hex digits,
  // and a bare 29-byte form with the right version, which passes the size check and must fail on
  // its tag.
  for (const std::string &bad : {std::string(), hex.substr(0, hex.size() - 2), hex.substr(1), hex + "00",
                                std::string("zz") + hex.substr(2), "01" + std::string(56, '0')}) {
    EXPECT_FALSE(UnprotectWithKeyFile(key, bad)) << bad;
  }
}

TEST(Protect, RefusesAKeyFileThatIsALinkOpenToOthersOrOfTheWrongSize) {
  TempDir dir;
  const std::string good = dir.path + "/good/protect.key";
  auto hex = *ProtectWithKeyFile(good, "v");
  // Each case gives the key file a single defect, so the refusal can be put down to it. `hex` was
  // made under the good key, which the link and the copy also hold, so both would open it if they
  // were let through.
  struct Case {
    const char *what;
    void (*make)(const std::string &good, const std::string &key);
  } cases[] = {
      {"link", [](const std::string &g, const std::string &k) { fs::create_symlink(g, k); }},
      {"group readable",
       [](const std::string &g, const std::string &k) {
         fs::copy_file(g, k);
         chmod(k.c_str(), 0640);
       }},
      {"short",
       [](const std::string &g, const std::string &k) {
         std::ofstream(k) << "0123456789";
         chmod(k.c_str(), 0600);
       }},
  };
  for (const Case &c : cases) {
    const std::string folder = dir.path + "/" + c.what;
    fs::create_directories(folder);
    const std::string key = folder + "/protect.key";
    c.make(good, key);
    const auto size = fs::file_size(key);
    EXPECT_FALSE(UnprotectWithKeyFile(key, hex)) << c.what;
    EXPECT_FALSE(ProtectWithKeyFile(key, "v")) << c.what;
    EXPECT_EQ(fs::file_size(key), size) << c.what << ": a refused key is never replaced";
  }
}

TEST(Protect, ProcessesMakingTheKeyAtOnceAllUseTheSameKey) {
  TempDir dir;
  const std::string key = dir.path + "/ZuberaNetworks/protect.key";
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      auto hex = ProtectWithKeyFile(key, "child " + std::to_string(i));
      std::ofstream(dir.path + "/out" + std::to_string(i)) << hex.value_or("");
      // _exit skips destructors and the test framework's shutdown: a child running ~TempDir would
      // delete the folder the others still use. The output file is already closed, since its
      // stream is a temporary.
      _exit(hex ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 6; ++i) {
    std::string hex;
    std::ifstream(dir.path + "/out" + std::to_string(i)) >> hex;
    // A child that had sealed under a key of its own, not the one that stayed on disk, would fail
    // here.
    EXPECT_EQ(UnprotectWithKeyFile(key, hex), "child " + std::to_string(i));
  }
}

TEST(Protect, DefaultKeyFollowsXdgConfigHome) {
  TempDir dir;
  const char *saved = getenv("XDG_CONFIG_HOME");
  // Copied at once, because setenv may invalidate the pointer getenv returned.
  std::string saved_value = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  EXPECT_EQ(qelvo::DefaultProtectKeyPath(), dir.path + "/ZuberaNetworks/protect.key");
  std::string hex = qelvo::ProtectToHex("token");
  EXPECT_EQ(qelvo::UnprotectFromHex(hex), "token");
  EXPECT_TRUE(fs::exists(dir.path + "/ZuberaNetworks/protect.key"));
  setenv("XDG_CONFIG_HOME", (dir.path + "/other").c_str(), 1);
  EXPECT_EQ(qelvo::UnprotectFromHex(hex), "") << "another user's key";
  // The environment belongs to the whole process, so later tests would otherwise see a folder that
  // is gone.
  if (saved) setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST(Protect, FormatOpensWithAnIndependentAesGcm) {
  TempDir dir;
  const std::string key = dir.path + "/k/protect.key";
  auto hex = *ProtectWithKeyFile(key, "Fennik sem segredo: é");
  const std::string script = dir.path + "/open.py";
  // Bytes 1 to 12 are the nonce, the rest is cipher text with its tag, and byte 0 is the
  // associated data. Changing the layout in both Seal and Open would keep the round trips passing
  // but fail here.
  std::ofstream(script) << "import sys\n"
                           "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                           "key = open(sys.argv[1], 'rb').read()\n"
                           "blob = bytes.fromhex(sys.argv[2])\n"
                           "assert blob[0] == 1\n"
                           "sys.stdout.write(AESGCM(key).decrypt(blob[1:13], blob[13:], blob[:1]).decode())\n";
  EXPECT_EQ(RunCommand("python3 " + script + " " + key + " " + hex), "Fennik sem segredo: é");
}
