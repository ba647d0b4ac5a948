// The real Ridadize binary, run with its home, XDG folders and installation settings in a temporary folder,
// against an update server started by the test (Python's http.server with ssl, and OpenSSL's s_server as a
// second peer). Packages are signed with OpenSSL's command line.
#include <fcntl.h>
#include <sys/prctl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "https_test_server.h"
#include "qelvo_common/ini_file.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
namespace ini = qelvo::ini;
using qelvo_test::WebServer;
using Names = std::vector<std::string>;

// Repeats kManifestPath of updater.h instead of using it, so a change of the path there makes
// these tests fail.
constexpr const char *kManifest = "/bin/client/releases/linux/x86_64/assistente/versao.json";
// The triple 1.5.3 is newer than a recorded 1.5.2, equal to 1.5.3 and older than 1.6.0; the cases
// below rely on these three relations.
constexpr const char *kOffer = R"({"versao":1,"revisao":5,"build":3,"arquivo":"qelvop11.so"})";

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void Shell(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Who signs a published package: kOther uses a valid key that the settings do not name, and kNone
// writes no signature file.
enum class Signer { kPublisher, kOther, kNone };

// Sets up certificates, keys, home, ini and web root under base_ for each test, so the runs work
// away from the real user's files. A test writes what the server offers and what is installed,
// starts the program with Run, then judges by the folder, the ini and, where there is one, the
// server's request log. The per-user folder and the ini's folder exist from SetUp on; a test of
// their absence must remove them.
class UpdaterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = hsmemu::TestPki::Create();
    base_ = pki_.dir;
    home_ = base_ + "/home";
    folder_ = home_ + "/Zubera Fennik";
    ini_ = base_ + "/config/ZuberaNetworks/assistentefennik.ini";
    root_ = base_ + "/www";
    ca_file_ = pki_.ca_cert_file;
    for (const std::string &d : {folder_, base_ + "/config/ZuberaNetworks", root_ + "/latest"}) fs::create_directories(d);
    // The publisher's key pair and another one, made and used by OpenSSL's command line.
    Shell("cd '" + base_ + "' && for k in publisher other; do openssl genpkey -algorithm ed25519 -out $k.key && "
          "openssl pkey -in $k.key -pubout -out $k.pub; done");
  }

  // With misnamed, the certificate is for another host name, so a client that checks names must
  // end the connection.
  WebServer StartServer(bool misnamed = false) {
    return WebServer::Start({.cert_file = misnamed ? pki_.misnamed_cert_file : pki_.server_cert_file,
                             .key_file = misnamed ? pki_.misnamed_key_file : pki_.server_key_file,
                             .root = root_});
  }

  // The publisher key as the path of its PEM file, or (`inline_key`) as the base64 line of that file.
  void Settings(const std::string &base_url, const std::string &extra = "", bool inline_key = false) {
    std::string key = base_ + "/publisher.pub";
    if (inline_key) {
      std::string pem = ReadAll(key);
      // The base64 of an Ed25519 public key is 60 characters and fits on the PEM file's second
      // line, so the text between the first two line feeds is the whole key.
      size_t start = pem.find('\n') + 1;
      key = pem.substr(start, pem.find('\n', start) - start);
    }
    WriteFile(base_ + "/installation.ini", "update_base_url = " + base_url + "\nupdate_publisher_key = " + key + "\n" + extra);
  }

  void Manifest(const std::string &text) { WriteFile(root_ + kManifest, text); }

  // Puts a package on the server with its detached signature.
  void Publish(const std::string &name, const std::string &bytes, Signer signer = Signer::kPublisher) {
    const std::string path = root_ + "/latest/" + name;
    WriteFile(path, bytes);
    if (signer == Signer::kNone) return;
    // Ed25519 signs the message itself and not a digest, which is what -rawin asks for. The ".sig"
    // name beside the package is the path the updater requests.
    Shell("openssl pkeyutl -sign -rawin -inkey '" + base_ + (signer == Signer::kOther ? "/other.key" : "/publisher.key") +
          "' -in '" + path + "' -out '" + path + ".sig'");
  }

  void Install(const std::string &bytes, mode_t mode) {
    WriteFile(folder_ + "/qelvop11.so", bytes);
    chmod((folder_ + "/qelvop11.so").c_str(), mode);
  }

  // The guid is written too, so EnsureInstallationGuid finds nothing to do and a test can compare
  // the whole ini before and after a run. Versions are text here, as the ini holds them.
  void Record(const std::string &versao, const std::string &revisao, const std::string &build) {
    ASSERT_EQ(ini::Update(ini_, ini::Privacy::kSecret,
                          [&](ini::Document &doc) {
                            doc.Set("guid", "guid", "A0A0A0A0-0000-4000-8000-000000000000");
                            doc.Set("versao", "versao", versao);
                            doc.Set("versao", "revisao", revisao);
                            doc.Set("versao", "build", build);
                            return true;
                          }),
              ini::Status::kOk);
  }

  // A missing key shows as "-", so "-.-.-" means that no version was recorded.
  std::string Triple() {
    auto get = [&](const char *key) { return ini::GetKey(ini_, "versao", key).value_or("-"); };
    return get("versao") + "." + get("revisao") + "." + get("build");
  }

  // Hidden names are listed too, so a leftover temporary file shows up. Sorting is needed because
  // the directory is read in no fixed order.
  Names FolderNames() {
    Names names;
    for (const auto &e : fs::directory_iterator(folder_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  mode_t InstalledMode() {
    struct stat st {};
    return stat((folder_ + "/qelvop11.so").c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // Starts the program; its process id.
  pid_t Spawn(const std::string &home_override = "") {
    // The environment is built from nothing, so proxy or locale settings of the machine cannot
    // change a run; only the sanitizer options are passed on below.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (home_override.empty() ? home_ : home_override),
        "XDG_CONFIG_HOME=" + base_ + "/config",
        "XDG_STATE_HOME=" + base_ + "/state",
        "XDG_DATA_HOME=" + base_ + "/data",
        "SSL_CERT_FILE=" + ca_file_,
        "HSM_INSTALLATION_SETTINGS=" + base_ + "/installation.ini",
        "https_proxy=http://127.0.0.1:9",  // never used: the server is on loopback
    };
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char *v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    // The pointers refer into env, which must not change after this. They are made before the
    // fork, leaving execve and _exit as the child's only calls.
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      char *argv[] = {const_cast<char *>(RIDADIZE_PATH), nullptr};
      execve(RIDADIZE_PATH, argv, envp.data());
      _exit(127);
    }
    return pid;
  }

  // Runs the program to its end (at most a minute) and gives its exit status.
  int Run(const std::string &home_override = "") {
    const pid_t pid = Spawn(home_override);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "Ridadize did not end";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A death by signal becomes 128 plus its number, so a crash with SIGSEGV (11) gives 139 and
    // cannot pass for exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  hsmemu::TestPki pki_;
  std::string base_, home_, folder_, ini_, root_;
  std::string ca_file_;  // SSL_CERT_FILE of the runs
};

Names Requests(std::initializer_list<std::string> paths) { return Names(paths); }

TEST_F(UpdaterRun, NewerSignedOfferIsInstalledAndItsVersionRecorded) {
  struct Case {
    const char *what;
    bool recorded;        // a [versao] section of 1.5.2 (else none)
    bool installed;       // a file in place, mode 0750 (else none)
    bool inline_key;      // the publisher key given as its base64 line
    mode_t mode_after;
  };
  // The modes show both branches of InstallPackage: 0644 when nothing was installed, 0750 taken
  // over from the replaced file.
  const std::vector<Case> cases = {
      {"first installation, no versao section", false, false, false, 0644},
      {"1.5.3 over 1.5.2, the file's mode kept, the key inline", true, true, true, 0750},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::remove(ini_);
    WebServer server = StartServer();
    Settings(server.Origin(), "", c.inline_key);
    // The second line is not JSON, so the offer is understood only if reading stops at the first
    // line feed.
    Manifest(std::string(kOffer) + "\nsecond line ignored\n");
    Publish("qelvop11.so", "new provider bytes");
    if (c.recorded) Record("1", "5", "2");
    if (c.installed) Install("old provider bytes", 0750);

    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(ReadAll(folder_ + "/qelvop11.so"), "new provider bytes");
    EXPECT_EQ(InstalledMode(), c.mode_after);
    EXPECT_EQ(Triple(), "1.5.3");
    EXPECT_EQ(FolderNames(), Names{"qelvop11.so"});  // no .upd, .old or versao.json
    EXPECT_EQ(server.Requests(), Requests({std::string("GET ") + kManifest, "GET /latest/qelvop11.so",
                                           "GET /latest/qelvop11.so.sig"}));
  }
}

TEST_F(UpdaterRun, PackageThatFailsItsCheckChangesNothing) {
  struct Case {
    const char *what;
    Signer signer;
    bool tampered;
    std::string settings;
    size_t requests;
  };
  // The last number counts requests. A bad or missing signature is found after all three, while a
  // limit of 10 bytes stops the 18-byte package at the second and the signature is not asked for.
  const std::vector<Case> cases = {
      {"signed by another key", Signer::kOther, false, "", 3},
      {"one byte changed after signing", Signer::kPublisher, true, "", 3},
      {"no signature", Signer::kNone, false, "", 3},
      {"above the size limit", Signer::kPublisher, false, "update_max_package_size = 10\n", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WebServer server = StartServer();
    Settings(server.Origin(), c.settings);
    Manifest(kOffer);
    // The signature of the case before would otherwise still be served in the case without one.
    fs::remove(root_ + "/latest/qelvop11.so.sig");
    Publish("qelvop11.so", "new provider bytes", c.signer);
    // The package changes after signing and keeps its length of 18 bytes, so the contents alone
    // make the check fail.
    if (c.tampered) WriteFile(root_ + "/latest/qelvop11.so", "new provider bytez");
    Install("old provider bytes", 0755);
    Record("1", "5", "2");
    const std::string ini_before = ReadAll(ini_);

    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(ReadAll(folder_ + "/qelvop11.so"), "old provider bytes");
    EXPECT_EQ(InstalledMode(), 0755u);
    EXPECT_EQ(ReadAll(ini_), ini_before);
    EXPECT_EQ(FolderNames(), Names{"qelvop11.so"});
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

// Offers that must not lead to a package request: not newer, malformed, or naming a path.
TEST_F(UpdaterRun, NothingIsRequestedAfterTheManifestUnlessTheOfferIsNewerAndBare) {
  struct Case {
    const char *what;
    std::string manifest;  // empty: none on the server (404)
    const char *recorded;  // "v.r.b"
  };
  const std::vector<Case> cases = {
      {"equal triple", kOffer, "1.5.3"},
      {"older triple", kOffer, "1.6.0"},
      {"JSON on line 2", std::string("\n") + kOffer, "0.0.0"},
      {"versao 0", R"({"versao":0,"revisao":9,"build":9,"arquivo":"qelvop11.so"})", "0.0.0"},
      {"parent folder", R"({"versao":9,"revisao":0,"build":0,"arquivo":"../x"})", "0.0.0"},
      {"a slash", R"({"versao":9,"revisao":0,"build":0,"arquivo":"a/b"})", "0.0.0"},
      {"a backslash", R"({"versao":9,"revisao":0,"build":0,"arquivo":"a\\b"})", "0.0.0"},
      {"a drive", R"({"versao":9,"revisao":0,"build":0,"arquivo":"c:x"})", "0.0.0"},
      {"dot dot", R"({"versao":9,"revisao":0,"build":0,"arquivo":".."})", "0.0.0"},
      {"a NUL", R"({"versao":9,"revisao":0,"build":0,"arquivo":"q\u0000.so"})", "0.0.0"},
      {"a line feed", R"({"versao":9,"revisao":0,"build":0,"arquivo":"q\n.so"})", "0.0.0"},
      {"no manifest (404)", "", "0.0.0"},
  };
  Publish("qelvop11.so", "new provider bytes");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WebServer server = StartServer();
    Settings(server.Origin());
    fs::remove(root_ + kManifest);
    if (!c.manifest.empty()) Manifest(c.manifest);
    Install("old provider bytes", 0644);
    std::string v(c.recorded);
    // Takes the characters at 0, 2 and 4, so each part of the triple must be one digit: "1.6.0"
    // gives 1, 6 and 0.
    Record(v.substr(0, 1), v.substr(2, 1), v.substr(4, 1));
    const std::string ini_before = ReadAll(ini_);

    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(server.Requests(), Requests({std::string("GET ") + kManifest}));
    EXPECT_EQ(ReadAll(ini_), ini_before);
    EXPECT_EQ(FolderNames(), Names{"qelvop11.so"});
  }
}

TEST_F(UpdaterRun, ServerThatCannotBeTrustedIsNotAsked) {
  struct Case {
    const char *what;
    bool misnamed;
    bool other_ca;
    bool plain_http;
  };
  const std::vector<Case> cases = {
      {"certificate of an unknown CA", false, true, false},
      {"certificate for another host name", true, false, false},
      {"http:// base address", false, false, true},
  };
  Manifest(kOffer);
  Publish("qelvop11.so", "new provider bytes");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WebServer server = c.plain_http ? WebServer::Start({.root = root_}) : StartServer(c.misnamed);
    ca_file_ = c.other_ca ? pki_.other_ca_cert_file : pki_.ca_cert_file;
    Settings(server.Origin());
    Install("old provider bytes", 0644);

    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(ReadAll(folder_ + "/qelvop11.so"), "old provider bytes");
    EXPECT_EQ(FolderNames(), Names{"qelvop11.so"});
    EXPECT_EQ(Triple(), "-.-.-");
  }
}

// OpenSSL's s_server -WWW serving the files of a folder on a free loopback port; killed with the object.
class OpensslWebServer {
 public:
  // Starts the server on port 0, so the system picks a free port, and learns that port from the
  // line the server prints. When something fails, port_ stays 0 and the test must check it.
  OpensslWebServer(const std::string &root, const hsmemu::TestPki &pki) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      dup2(in_[0], 0);  // s_server reads its input: kept open until the end
      dup2(out[1], 1);
      dup2(out[1], 2);
      if (chdir(root.c_str()) != 0) _exit(127);
      execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki.server_cert_file.c_str(),
             "-key", pki.server_key_file.c_str(), "-WWW", nullptr);
      _exit(127);
    }
    // With the parent's write end open, read would not see the end of the output after the
    // server's death and the loop would run to its deadline.
    close(out[1]);
    std::string text;
    std::smatch port;
    const std::regex accept("ACCEPT [0-9.]+:([0-9]+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A read may end in the middle of the line, so the text is collected and searched again each
    // time. The poll of 200 ms keeps the deadline checked when the server prints nothing.
    while (!std::regex_search(text, port, accept) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (std::regex_search(text, port, accept)) port_ = std::stoi(port[1].str());
  }
  // The process is killed and reaped before its input pipe is closed. The checks for -1 cover a
  // constructor that returned early.
  ~OpensslWebServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : in_) {
      if (fd >= 0) close(fd);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int in_[2] = {-1, -1};
  int port_ = 0;
};

// At 100000 bytes the package needs at least seven TLS records of up to 16384 bytes, so the body
// must be put together from several pieces. This server keeps no request log, so the result alone
// is checked.
TEST_F(UpdaterRun, PackageFromOpensslsWebServerIsInstalled) {
  Manifest(kOffer);
  Publish("qelvop11.so", std::string(100000, 'p'));
  OpensslWebServer server(root_, pki_);
  ASSERT_GT(server.port(), 0);
  Settings("https://localhost:" + std::to_string(server.port()));

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ReadAll(folder_ + "/qelvop11.so"), std::string(100000, 'p'));
  EXPECT_EQ(Triple(), "1.5.3");
  EXPECT_EQ(FolderNames(), Names{"qelvop11.so"});
}

// The package passes its check and is put in place, then RecordInstalledVersion fails and PutBack
// has to undo it: by renaming ".old" back, or by deleting the new file when there was none before.
TEST_F(UpdaterRun, VersionThatCannotBeRecordedPutsTheOldFileBack) {
  struct Case {
    const char *what;
    bool installed;
  };
  for (const Case &c : {Case{"a file replaced", true}, Case{"no file before", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    WebServer server = StartServer();
    Settings(server.Origin());
    Manifest(kOffer);
    Publish("qelvop11.so", "new provider bytes");
    // 0640 differs from the 0644 of a first installation, so the mode shows that the old file
    // itself came back.
    if (c.installed) Install("old provider bytes", 0640);
    fs::remove_all(ini_);
    fs::create_directories(ini_);  // the ini is a folder: nothing can be written there

    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(server.Requests().size(), 3u);  // the package was fetched and checked
    if (c.installed) {
      EXPECT_EQ(ReadAll(folder_ + "/qelvop11.so"), "old provider bytes");
      EXPECT_EQ(InstalledMode(), 0640u);
      EXPECT_EQ(FolderNames(), Names{"qelvop11.so"});
    } else {
      EXPECT_EQ(FolderNames(), Names{});
    }
  }
}

TEST_F(UpdaterRun, InstallationGuidIsKeptOrWrittenAsAUuid) {
  // The 4 is the version; the group after it starts with 8, 9, A or B because its first byte has
  // its top two bits set to 10.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  // No update settings: only the identifier step runs.
  WriteFile(base_ + "/installation.ini", "# nothing\n");

  EXPECT_EQ(Run(), 0);  // no ini yet
  std::string first = ini::GetKey(ini_, "guid", "guid").value_or("");
  EXPECT_TRUE(std::regex_match(first, uuid)) << first;
  EXPECT_EQ(fs::status(ini_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ini::GetKey(ini_, "guid", "guid"), first);

  WriteFile(ini_, "[tsa]\nurl=https://tsa.example\n[guid]\nguid=\n");
  EXPECT_EQ(Run(), 0);
  std::string second = ini::GetKey(ini_, "guid", "guid").value_or("");
  EXPECT_TRUE(std::regex_match(second, uuid)) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(ini::GetKey(ini_, "tsa", "url"), "https://tsa.example");

  // The value is no UUID and stays all the same: EnsureInstallationGuid looks only at whether it
  // is empty. The whole file is compared, so no byte of it may change.
  WriteFile(ini_, "[guid]\nguid=kept-as-it-is\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ReadAll(ini_), "[guid]\nguid=kept-as-it-is\n");
}

// A fresh account: no ~/.config/ZuberaNetworks yet, with or without the per-user folder. The run makes what is
// missing (0700), installs the package and records its version, so the next run asks for the manifest only.
TEST_F(UpdaterRun, AFreshAccountGetsItsFoldersAndTheUpdateOnce) {
  for (bool per_user_folder : {true, false}) {
    SCOPED_TRACE(per_user_folder ? "the per-user folder there" : "an empty home");
    fs::remove_all(base_ + "/config");
    fs::remove_all(folder_);
    if (per_user_folder) fs::create_directories(folder_);
    WebServer server = StartServer();
    Settings(server.Origin());
    Manifest(kOffer);
    Publish("qelvop11.so", "new provider bytes");

    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(ReadAll(folder_ + "/qelvop11.so"), "new provider bytes");
    EXPECT_EQ(Triple(), "1.5.3");
    EXPECT_TRUE(ini::GetKey(ini_, "guid", "guid").has_value());
    EXPECT_EQ(fs::status(base_ + "/config/ZuberaNetworks").permissions() & fs::perms::all, fs::perms::owner_all);
    if (!per_user_folder) {
      EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_EQ(Run(), 0);
    // One log covers both runs: three requests for the first and the manifest alone for the
    // second, because the offered 1.5.3 now equals the recorded version.
    EXPECT_EQ(server.Requests(), Requests({std::string("GET ") + kManifest, "GET /latest/qelvop11.so",
                                           "GET /latest/qelvop11.so.sig", std::string("GET ") + kManifest}));
  }
}

// Runs killed (kill -9) in the middle of a download leave ".<arquivo>.upd.XXXXXX" behind; the next run clears
// them, and only them, before it starts. A run that finds another one at work in the folder leaves at once.
TEST_F(UpdaterRun, WhatKilledDownloadsLeftIsClearedAtTheNextStart) {
  Manifest(kOffer);
  Publish("qelvop11.so", std::string(200000, 'n'));
  const std::regex temporary(R"(\.qelvop11\.so\.upd\.[A-Za-z0-9]{6})");
  const auto temporaries = [&] {
    Names found;
    for (const std::string &name : FolderNames()) {
      if (std::regex_match(name, temporary)) found.push_back(name);
    }
    return found;
  };
  {
    // The runs below must still be downloading when they are killed, which needs a server that
    // does not finish the package.
    WebServer stalling = WebServer::Start({.cert_file = pki_.server_cert_file, .key_file = pki_.server_key_file,
                                           .root = root_, .script = STALLING_SERVER_SCRIPT});
    Settings(stalling.Origin());
    Names left;
    for (size_t round = 1; round <= 2; ++round) {
      const pid_t pid = Spawn();
      // Each run asks for the manifest and the package, so the log holds 2 requests after the
      // first round and 4 after the second.
      ASSERT_TRUE(stalling.WaitForRequests(2 * round)) << "the package was asked for";
      const auto fresh = [&] {
        for (const std::string &name : temporaries()) {
          if (std::find(left.begin(), left.end(), name) == left.end()) return true;
        }
        return false;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!fresh() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(fresh());
      if (round == 2) {
        // Meanwhile another run: it leaves the folder to the one at work, asking nothing, removing nothing.
        const Names before = temporaries();
        EXPECT_EQ(Run(), 0);
        // Still the 2 + 2 of the rounds: held() is false for the extra run, so it ends before
        // ClearStaleDownloads and the manifest.
        EXPECT_EQ(stalling.Requests().size(), 4u);
        EXPECT_EQ(temporaries(), before);
      }
      // SIGKILL cannot be caught, so the program removes nothing itself; its lock on the folder
      // ends with the process and the next round can take it.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      // The killed run's file stays; the one an earlier killed run left went when this run started.
      const Names now = temporaries();
      EXPECT_EQ(now.size(), 1u);
      left = now;
    }
  }
  // Names of other forms stay; a manifest's temporary file, one named as earlier versions named them, and a
  // finished download not put in place go.
  WriteFile(folder_ + "/qelvop11.so.upd.abc", "not ours");
  WriteFile(folder_ + "/notes.upd.txt", "not ours");
  // The name has the form of a temporary file, but this is a folder, and ClearStaleDownloads
  // removes regular files alone.
  fs::create_directories(folder_ + "/kept.upd.ABCDEF");
  WriteFile(folder_ + "/.versao.json.Q1w2E3", "{}");
  WriteFile(folder_ + "/versao.json.R4t5Y6", "{}");
  WriteFile(folder_ + "/qelvop11.so.upd.Z9x8C7", "an older run's");
  WriteFile(folder_ + "/older.so.upd", "an older download");

  WebServer server = StartServer();
  Settings(server.Origin());
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(ReadAll(folder_ + "/qelvop11.so"), std::string(200000, 'n'));
  EXPECT_EQ(Triple(), "1.5.3");
  EXPECT_EQ(FolderNames(), (Names{"kept.upd.ABCDEF", "notes.upd.txt", "qelvop11.so", "qelvop11.so.upd.abc"}));
}

// UserPlaces gives nullopt for "/", so the run ends before the lock, the identifier and the
// settings: no request and no ini. Run takes "" for the usual home, so an empty HOME cannot be
// tried this way.
TEST_F(UpdaterRun, WithoutAHomeFolderNothingHappens) {
  WebServer server = StartServer();
  Settings(server.Origin());
  Manifest(kOffer);
  Publish("qelvop11.so", "new provider bytes");

  EXPECT_EQ(Run("/"), 0);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(fs::exists(ini_));
}

}  // namespace
