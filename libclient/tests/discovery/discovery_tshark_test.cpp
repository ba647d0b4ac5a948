// The SLP exchange of DFindHSM read back by an independent decoder: Wireshark's SLP dissector (tshark)
// on a capture of the loopback interface. Skipped where tshark is missing or may not capture.
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "hsm_emulator.h"
#include "qelvolib.h"
#include "seams.h"

namespace {

using hsmemu::EmulatorProcess;

// The test runs two searches while a child tshark records the emulator's UDP port, then runs
// tshark again over the saved file and compares its fields with a table holding one row per
// packet. Capture owns the child and the read end of its error pipe. Start must have returned an
// empty text before a search is made, and Finish must have reaped the child before the file is
// read. A fake clock and a constant XID keep the waits short and the expected fields fixed.
const char *TsharkPath() {
  for (const char *p : {"/usr/bin/tshark", "/usr/local/bin/tshark"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// A running "tshark -w": started, and known to be capturing, before the exchange.
class Capture {
 public:
  // Finish sets pid_ to -1 once the child is reaped, so the kill here applies just to a tshark
  // still owned, as after a skip or a failed ASSERT, and never to a process id the system may have
  // given to another process.
  ~Capture() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) close(err_);
  }

  // Returns an empty text when capturing, else why not.
  std::string Start(const char *tshark, const std::string &file, int port, int packets) {
    int pipefd[2];
    // Both ends close on exec. The copy that dup2 makes on descriptor 2 does not inherit that
    // flag, so tshark keeps the pipe as its standard error and nothing else of it.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return "pipe";
    const std::string filter = "udp port " + std::to_string(port);
    const std::string count = std::to_string(packets);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipefd[1], 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      execl(tshark, tshark, "-i", "lo", "-f", filter.c_str(), "-c", count.c_str(), "-a", "duration:60", "-w",
            file.c_str(), static_cast<char *>(nullptr));
      // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
      // sees a failed exec as end of file on the pipe.
      _exit(127);
    }
    // While the parent held this write end, read would not report end of file after tshark died.
    close(pipefd[1]);
    err_ = pipefd[0];
    // tshark says "Capture started." on standard error once dumpcap is capturing.
    std::string said;
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return "tshark said nothing for a minute: " + said;
      char buf[512];
      const ssize_t n = read(err_, buf, sizeof buf);
      if (n <= 0) return "tshark ended: " + said;
      said.append(buf, static_cast<size_t>(n));
      // The search covers all the text so far, because the phrase may be split between two reads.
      if (said.find("Capture started") != std::string::npos) return "";
    }
  }

  // Waits for tshark to stop after its packet count; false when it failed.
  bool Finish() {
    int status = 0;
    // The wait has an end even if packets are missing, since Start also gives tshark a duration of
    // 60 seconds.
    const pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    return r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

// The exit status is dropped and a failed popen gives an empty text, so a failure shows only in
// the caller's checks on the output.
std::string RunCommand(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> v;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) v.push_back(item);
  // getline yields nothing after a final separator. A packet line ends with the field for
  // malformed packets, which is empty when all is well, so without this it would split into 13
  // fields and not 14.
  if (!s.empty() && s.back() == sep) v.push_back("");
  return v;
}

TEST(DiscoveryWire, TsharkDecodesRequestsAndReplies) {
  const char *tshark = TsharkPath();
  if (!tshark) GTEST_SKIP() << "tshark is not installed";

  auto emu = EmulatorProcess::Start({.extra = {{"slp-port", "0"}}});
  const int port = std::stoi(emu.banner().at("slp_port"));
  emu.Command("slp-add " + EmulatorProcess::Encode("service:hsm.vokl:ip://127.0.0.1:4433/QRN/serial01"));
  emu.Command("slp-add " + EmulatorProcess::Encode("service:hsm.vokl:ip://127.0.0.2/QKV/serial02"));
  emu.Command("slp-multicast on interface=127.0.0.1");

  std::string dir = (std::filesystem::temp_directory_path() / "qelvo-slp-XXXXXX").string();  // honours TMPDIR
  // mkdtemp replaces the X's inside dir itself, so the paths built from it must come after this
  // call.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/slp.pcapng";
  Capture cap;
  // Unicast request and reply; multicast request, reply, and the repeat that the agent leaves unanswered.
  const std::string why = cap.Start(tshark, file, port, 5);
  if (!why.empty()) GTEST_SKIP() << "cannot capture on lo: " << why;

  int64_t now = 0;
  qelvo::seams::SetClock([&] { return now; });
  qelvo::slp::Hooks hooks;
  hooks.next_xid = [] { return static_cast<uint16_t>(0x4242); };
  hooks.poll = [&](pollfd *fds, nfds_t n, int timeout) {
    // At most 300 ms of real time pass, but a poll that finds nothing moves the clock by the whole
    // timeout: a wait of 2000 ms ends after 300 ms with now 2000 higher. A reply leaves the clock
    // where it was.
    const int r = ::poll(fds, n, timeout < 300 ? timeout : 300);
    if (r == 0) now += timeout;
    return r;
  };
  qelvo::SetSlpTestHooks(hooks, static_cast<uint16_t>(port));

  HSM_SERVER_INFO *list = nullptr;
  uint32_t count = 0;
  setenv("HSM_SLP_TARGETS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ASSERT_EQ(DFindHSM(1, 0x1 | 0x4, &list, &count, 0), 0);
  // The reply carries both services, as the second row of the table below shows. The filter is
  // applied to it afterwards and drops the QKV one.
  EXPECT_EQ(count, 1u);
  DFree(list);
  // With no targets set, the second search goes out by multicast. Its repeat brings no new
  // service, so the count stays at 2.
  unsetenv("HSM_SLP_TARGETS");
  setenv("HSM_SLP_INTERFACE", "127.0.0.1", 1);
  setenv("HSM_SLP_SCOPES", "DEFAULT,lab", 1);
  ASSERT_EQ(DFindHSM(QX_FIND_SRVC_TYPE_ALL, QX_FIND_FILTER_TYPE_ALL, &list, &count, 0), 0);
  EXPECT_EQ(count, 2u);
  DFree(list);
  // The hooks and the clock refer to the local now, so they are taken out once the searches are
  // over.
  qelvo::SetSlpTestHooks({}, 0);
  qelvo::seams::SetClock(nullptr);
  ASSERT_TRUE(cap.Finish()) << "tshark did not see the five packets";

  // The port is not the standard SLP one, so -d tells tshark to decode it as srvloc. Repeated
  // fields are joined with a comma, which is why both URLs stand in one string below.
  const std::string fields =
      RunCommand(std::string(tshark) + " -r " + file + " -d udp.port==" + std::to_string(port) +
          ",srvloc -T fields -E separator=/t -E occurrence=a -E aggregator=, -e srvloc.function -e srvloc.xid"
          " -e srvloc.langtag -e srvloc.flags_v2.reqmulti -e srvloc.pktlen -e udp.length -e srvloc.srvreq.prlist"
          " -e srvloc.srvreq.srvtypelist -e srvloc.srvreq.scopelist -e srvloc.errv2 -e srvloc.srvreq.urlcount"
          " -e srvloc.url.url -e srvloc.url.lifetime -e _ws.malformed 2>/dev/null");
  const auto lines = Split(fields, '\n');
  // The output ends with a newline, so Split adds an empty entry: five packets give six lines.
  ASSERT_GE(lines.size(), 5u) << fields;
  // The texts are as tshark prints them. An empty one stands for a field that is empty or not in
  // that kind of message, such as the URLs of a request.
  struct Expect {
    const char *function, *reqmulti, *prlist, *type, *scopes, *err, *urlcount, *urls, *lifetimes;
  };
  const char *both = "service:hsm.vokl:ip://127.0.0.1:4433/QRN/serial01,service:hsm.vokl:ip://127.0.0.2/QKV/serial02";
  const Expect expect[] = {
      {"1", "0", "", "service:hsm.vokl:ip", "DEFAULT", "", "", "", ""},
      {"2", "0", "", "", "", "0", "2", both, "65535,65535"},
      {"1", "1", "", "service:hsm.vokl", "DEFAULT,lab", "", "", "", ""},
      {"2", "0", "", "", "", "0", "2", both, "65535,65535"},
      {"1", "1", "127.0.0.1", "service:hsm.vokl", "DEFAULT,lab", "", "", "", ""},
  };
  for (size_t i = 0; i < 5; ++i) {
    const auto f = Split(lines[i], '\t');
    // There is one field per -e option, in the same order, so adding or moving an option shifts
    // the indices below.
    ASSERT_EQ(f.size(), 14u) << lines[i];
    const Expect &e = expect[i];
    EXPECT_EQ(f[0], e.function) << "packet " << i;
    EXPECT_EQ(f[1], "16962") << "packet " << i;  // XID 0x4242, the same on the repeat
    EXPECT_EQ(f[2], "en") << "packet " << i;
    EXPECT_EQ(f[3], e.reqmulti) << "packet " << i;
    // The UDP length includes its own header of 8 bytes: an SLP message of 60 bytes would show 68.
    EXPECT_EQ(std::stoi(f[4]) + 8, std::stoi(f[5])) << "SLP length = UDP payload, packet " << i;
    EXPECT_EQ(f[6], e.prlist) << "packet " << i;
    EXPECT_EQ(f[7], e.type) << "packet " << i;
    EXPECT_EQ(f[8], e.scopes) << "packet " << i;
    EXPECT_EQ(f[9], e.err) << "packet " << i;
    EXPECT_EQ(f[10], e.urlcount) << "packet " << i;
    EXPECT_EQ(f[11], e.urls) << "packet " << i;
    EXPECT_EQ(f[12], e.lifetimes) << "packet " << i;
    EXPECT_EQ(f[13], "") << "tshark found packet " << i << " malformed";
  }
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
