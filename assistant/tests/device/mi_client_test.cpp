// The management line protocol client against a real TLS peer (openssl s_server) and against the
// portable stand-in with its faults; the "aapcheck" probe; discovery through the emulator's SLP agent.
#include "core/device/mi_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "core/device/start_token.h"
#include "support/device_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

// Drives the management client through its handshake, greeting, password, set-up and discovery
// calls, with each peer on a loopback address. The Mi calls come after InitNetworkClient, and
// OpensslDevice waits until its server listens before a test may connect. Network timeouts, the
// factory flag and the held start token are state outside the test objects, so tests set them
// before relying on them. ShortTimeouts lowers the limits so that a silent peer costs seconds at
// most, and its destructor puts the defaults back for later tests.
struct ShortTimeouts {
  ShortTimeouts() {
    SetNetworkTimeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  }
  ~ShortTimeouts() { SetNetworkTimeouts({}); }
};

// True when a socket listens on address:port (read from /proc/net/tcp, so that no connection is spent).
bool Listening(const std::string &address, int port) {
  in_addr a{};
  inet_pton(AF_INET, address.c_str(), &a);
  char want[32];
  snprintf(want, sizeof want, "%08X:%04X", a.s_addr, port);
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    // 0A is the kernel's code for the listening state; the blanks around it keep it from matching
    // digits inside another column.
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
}

// `openssl s_server` as a device for one connection: it sends one acknowledgement and writes what the
// client sent to its output file.
struct OpensslDevice {
  // Port 3344 is fixed, so each device needs an address of its own to run beside others.
  std::string address = hsmemu::UniqueLoopbackAddress();
  std::string output;
  pid_t pid = -1;

  OpensslDevice(const DeviceHome &home, const std::string &cert, const std::string &key) {
    output = home.root() + "/s_server." + address + ".out";
    // Its input stays open (an ended input ends s_server), and it prints what it receives.
    const std::string command = "(printf 'MI_ACK 00000000 \\n'; sleep 30) | openssl s_server -naccept 1 -accept " +
                                address + ":3344 -cert " + cert + " -key " + key + " > " + output + " 2>&1";
    pid = fork();
    if (pid == 0) {
      // The shell leads a process group of its own, so that Finish can end the whole pipeline by
      // one signal. Otherwise sleep and openssl could outlive the shell.
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
      // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    // Waits up to 1000 times 10 ms, about ten seconds. A trial connection would use up the single
    // one that -naccept 1 allows, and the client under test would find no server.
    for (int i = 0; i < 1000 && !Listening(address, 3344); ++i) usleep(10000);
  }
  std::string Finish() {
    // The negative number addresses the process group made after the fork, and waitpid then
    // collects the shell before the output is read.
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return Slurp(output);
  }
};

TEST(ManagementClient, AgainstOpensslAsTheDeviceAndAnUntrustedOne) {
  DeviceHome home;
  ShortTimeouts limits;
  ASSERT_EQ(InitNetworkClient(), 0);
  OpensslDevice trusted(home, home.pki.server_cert_file, home.pki.server_key_file);
  EXPECT_TRUE(MiHello(trusted.address));
  EXPECT_NE(trusted.Finish().find("MI_HELLO"), std::string::npos);

  const std::string other_cert = home.root() + "/other.pem", other_key = home.root() + "/other.key";
  WriteText(other_cert, home.pki.other_client_cert_pem);
  WriteText(other_key, home.pki.other_client_key_pem);
  // This certificate comes with its own matching key, so the server starts normally and the
  // refusal has to come from the client's check of the issuer.
  OpensslDevice untrusted(home, other_cert, other_key);
  EXPECT_FALSE(MiConnect(untrusted.address)) << "a certificate of another CA fails the handshake";
  // s_server prints what it receives and not what it sends, so its own MI_ACK does not show up in
  // this search.
  EXPECT_EQ(untrusted.Finish().find("MI_"), std::string::npos) << "nothing was sent";
}

TEST(ManagementClient, StandInAnswersAndItsFaults) {
  DeviceHome home;
  ShortTimeouts limits;
  auto device = home.StartEmulator({}, true, {{"serial", "FNK-77_x"}});
  const std::string &address = device.host();
  ASSERT_EQ(InitNetworkClient(), 0);
  EXPECT_TRUE(MiHello(address));
  EXPECT_FALSE(MiServiceRunning(address)) << "MI_SVC_STATUS answered 0";
  // The flag is cleared first, so that the true value below can only come from MiFactoryState,
  // which both returns the state and records it.
  SetFactoryFlag(false);
  EXPECT_TRUE(MiFactoryState(address));
  EXPECT_TRUE(FactoryFlag());

  for (const char *fault : {"mi-no-blank", "mi-split", "mi-trailing", "mi-silent"}) {
    device.SetFault(fault, 1, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(MiHello(address)) << fault;
    // The three limits set by ShortTimeouts add up to 5 seconds. Ten leaves room for a slow
    // machine and still catches a read that waits without end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << fault;
  }
  EXPECT_TRUE(MiHello(address)) << "each fault was taken once";

  // The word is the sixth blank-separated field and counts only when another field follows it;
  // nine fields still give the sixth. A word of 43 characters is refused, as BuildStartToken
  // refuses it too.
  const std::pair<std::string, std::string> profiles[] = {
      {"a b c d e W7 g", "W7"},            // seven fields: the sixth
      {"a b c d e W6", ""},                // six fields: none
      {"a  b c d e W g", "e"},             // a double blank makes an empty field
      {"a b c d e W!x g", ""},             // not a valid word
      {"a b c d e " + std::string(43, 'w') + " g", ""},
      {"a b c d e W7 g h i", "W7"},
  };
  for (const auto &[line, word] : profiles) {
    device.Command("mi-profile " + hsmemu::EmulatorProcess::Encode(line));
    auto c = MiConnect(address);
    ASSERT_TRUE(c);
    EXPECT_EQ(MiGetHardwareProfile(*c), word) << line;
  }
  device.Command("mi-profile");
  auto c = MiConnect(address);
  ASSERT_TRUE(c);
  EXPECT_EQ(MiGetHardwareProfile(*c), "FNK-77_x");
}

TEST(ManagementClient, PasswordsThatWouldBreakTheLineAreNeverSent) {
  DeviceHome home;
  auto device = home.StartEmulator({}, true);
  ASSERT_EQ(InitNetworkClient(), 0);
  // A line feed or carriage return would end the password's line and let the rest pass as a second
  // command. Length 14 keeps the text behind the NUL in the string, 43 characters is one too many,
  // and the euro sign has no Latin-1 byte.
  for (const std::string &bad : {std::string("x\nMI_SVC_START"), std::string("x\rMI_SVC_START"),
                                 std::string("x\0MI_SVC_START", 14), std::string(43, 'p'), std::string("€uro")}) {
    EXPECT_FALSE(MiAuthenticate(device.host(), bad));
  }
  const std::string lines = device.Command("device-lines");
  EXPECT_EQ(lines.find("MI_SVC_START"), std::string::npos) << lines;
  // No authentication line arrived at all, so the passwords were refused before sending and not by
  // the device.
  EXPECT_EQ(lines.find("MI_MINI_AUTH"), std::string::npos) << lines;
  EXPECT_EQ(device.Command("device-state"), "state=factory registered=0 master=0");
  // 42 characters is the longest password the device takes, and it registers.
  EXPECT_TRUE(MiAuthenticate(device.host(), std::string(42, 'p')));
  EXPECT_EQ(device.Command("device-state"), "state=stopped registered=1 master=0");
}

TEST(ManagementClient, FactorySetUpHoldsTheStartTokenAndStartsTheService) {
  DeviceHome home;
  auto device = home.StartEmulator({}, true, {{"serial", "FNK4242"}});
  ASSERT_EQ(InitNetworkClient(), 0);
  // Clears any token left by an earlier test, so that the one parsed below comes from this set-up.
  SetHeldStartToken("");
  std::string word;
  EXPECT_FALSE(MiStartAndProfile(device.host(), "", &word));
  EXPECT_TRUE(MiStartAndProfile(device.host(), "inicial-ção", &word));
  EXPECT_EQ(word, "FNK4242");
  EXPECT_TRUE(MiServiceRunning(device.host()));
  EXPECT_FALSE(MiFactoryState(device.host()));
  // The password was given in UTF-8, but the token holds it in Latin-1: the two accented letters
  // are the single bytes e7 and e3.
  EXPECT_EQ(ParseStartToken(HeldStartToken()), (StartTokenParts{"inicial-\xe7\xe3o", "FNK4242"}));
  // The first password accepted is the one the device keeps; a different one is refused
  // afterwards.
  EXPECT_FALSE(MiAuthenticate(device.host(), "another"));
  EXPECT_TRUE(MiAuthenticate(device.host(), "inicial-ção"));
}

TEST(ManagementClient, AapcheckTellsANetworkHsm) {
  DeviceHome home;
  ShortTimeouts limits;
  auto network = home.StartEmulator({});
  // The portable device is already running with a password, so the false answer below does not
  // come from a stopped service.
  auto portable = home.StartEmulator({}, true, {{"device-state", "running"}, {"device-password", "pw"}});
  EXPECT_TRUE(AapCheck(network.host()));
  EXPECT_FALSE(AapCheck(portable.host()));
  EXPECT_FALSE(AapCheck(hsmemu::UniqueLoopbackAddress())) << "nothing listens there";
  EXPECT_FALSE(AapCheck("not an address"));
}

TEST(ManagementClient, FindDevicesReturnsEveryAnnouncedDevice) {
  DeviceHome home;
  auto agent = hsmemu::EmulatorProcess::Start({});  // its SLP agent announces the devices
  // Three services are announced but two devices are expected: the entry of type aap is left out.
  // The name of a device is the last part of its URL.
  agent.Command("slp-add service:hsm.vokl:ip://127.0.77.1:4433/QRN/FNK0001 "
                "service:hsm.vokl:ip://127.0.77.2:4433/QRN/FNK0002 service:hsm.vokl:aap://127.0.77.3:4433/x/y");
  // Sends the discovery requests to the agent's own port on loopback, so the result does not
  // depend on devices in the real network.
  ScopedEnv targets("HSM_SLP_TARGETS", "127.0.0.1:" + agent.banner().at("slp_port"));
  ScopedEnv timeout("HSM_SLP_TIMEOUT_MS", "1500");
  ASSERT_EQ(InitNetworkClient(), 0);
  std::vector<HSM_SERVER_INFO> devices;
  ASSERT_EQ(FindDevices(&devices), 0);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_STREQ(devices[0].address, "127.0.77.1");
  EXPECT_STREQ(devices[0].name, "FNK0001");
  EXPECT_STREQ(devices[1].address, "127.0.77.2");
  EXPECT_STREQ(devices[1].name, "FNK0002");
}

}  // namespace
}  // namespace fennik
