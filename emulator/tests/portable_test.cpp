// The portable device stand-in (--portable), checked by an independent python3 ssl client on its
// management port and by the raw wire client on its HSM port: factory registration, the service start
// that opens port 4433 and makes `master`, the two "aapcheck" personalities, faults and kept state.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "loopback.h"
#include "test_pki.h"
#include "wire_client.h"

namespace {

using hsmemu::EmulatorProcess;

// Falls back to the current folder, so without the variable the tests must be run from the source
// root for the python client to be found.
std::string SourceDir() {
  const char* src = std::getenv("QELVO_SOURCE_DIR");
  return src != nullptr ? src : ".";
}

// Member order matters: emu is built from pki and address, so both must be declared before it.
// Destruction runs the other way, so the emulator goes before the certificates it was started
// with.
struct Portable {
  hsmemu::TestPki pki = hsmemu::TestPki::Create();
  std::string address = hsmemu::UniqueLoopbackAddress();
  EmulatorProcess emu;

  explicit Portable(std::vector<std::pair<std::string, std::string>> extra = {})
      : emu(Start(pki, address, std::move(extra))) {}

  // Static and free of the members, so that a test can start the device twice with the same
  // certificates and address. The caller's options come first in the list and the fixed ones are
  // appended.
  static EmulatorProcess Start(const hsmemu::TestPki& pki, const std::string& address,
                               std::vector<std::pair<std::string, std::string>> extra) {
    extra.insert(extra.end(), {{"portable", ""},
                               {"mi-tls-cert", pki.server_cert_file},
                               {"mi-tls-key", pki.server_key_file},
                               {"serial", "FNK4242"},
                               {"factory-admin-password", "fabrica!9"},
                               {"slp-port", "off"}});
    return EmulatorProcess::Start({.address = address, .port = 4433, .extra = extra});
  }

  // What the python client read for each line, one entry per line.
  std::vector<std::string> Talk(const std::vector<std::string>& lines) {
    // Each line is wrapped in single quotes so that blanks and "!" pass the shell unchanged; a
    // line must therefore not contain a single quote itself.
    std::string command = "python3 " + SourceDir() + "/emulator/tests/portable_mi_client.py " + address + " 3344 " +
                          pki.ca_cert_file;
    for (const std::string& l : lines) command += " '" + l + "'";
    std::vector<std::string> out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    // If popen fails the result stays empty, which no expected answer matches. A line longer than
    // the buffer would arrive as two entries.
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
      std::string s(buf);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    if (p != nullptr) pclose(p);
    return out;
  }

  // A bare TCP connect with no hello or TLS, so it tells whether the port listens and nothing
  // about the service behind it.
  bool HsmPortOpen() {
    wiretest::Client c;
    return c.Connect(address, 4433);
  }
};

// This is Python's printed form of the bytes, so the \\n is a backslash and an n, and the blank
// before it is part of the answer.
const std::string kAck0 = "b'MI_ACK 00000000 \\n'";
// Code 1 is not always a refusal: MI_SVC_STATUS gives it once the service runs, and MI_FIRST_BOOT
// gives it while the device is unregistered.
const std::string kAck1 = "b'MI_ACK 00000001 \\n'";

TEST(PortableDevice, FactoryRegistrationThenServiceStartOpensTheHsmPort) {
  Portable dev;
  EXPECT_FALSE(dev.HsmPortOpen()) << "the service is not running in factory state";
  // Neither the MI_MINI_AUTH without a password nor the one with 43 characters registers anything,
  // which is why the next conversation can still set the password.
  EXPECT_EQ(dev.Talk({"MI_HELLO", "MI_FIRST_BOOT", "MI_SVC_STATUS", "MI_SVC_START", "MI_HW_PROFILE", "MI_NOPE",
                      "MI_MINI_AUTH", "MI_MINI_AUTH " + std::string(43, 'x')}),
            (std::vector<std::string>{kAck0, kAck1, kAck0, kAck1, "b'FENNIK portable-1 arm64 2048MB 16GB FNK4242 ok\\n'",
                                      kAck1, kAck1, kAck1}));
  EXPECT_FALSE(dev.HsmPortOpen()) << "MI_SVC_START before MI_MINI_AUTH starts nothing";

  EXPECT_EQ(dev.Talk({"MI_MINI_AUTH s3nha inicial", "MI_FIRST_BOOT", "MI_SVC_START", "MI_SVC_STATUS", "MI_CLOSE"}),
            (std::vector<std::string>{kAck0, kAck0, kAck0, kAck1, kAck0}));
  EXPECT_EQ(dev.emu.Command("device-state"), "state=running registered=1 master=1");
  ASSERT_TRUE(dev.HsmPortOpen());
  wiretest::Client c;
  ASSERT_TRUE(c.Connect(dev.address, 4433) && c.Hello(1) && c.StartTls());
  // The id -13 marks an accepted login. The password registered over the management port is a
  // different one and plays no part here.
  EXPECT_EQ(c.Login("master", "fabrica!9").id, -13) << "master logs in with the factory password";
  EXPECT_EQ(dev.emu.Command("user-get master").substr(0, 15), "mask=0x00000080");

  // Later conversations must present the registered password.
  EXPECT_EQ(dev.Talk({"MI_MINI_AUTH wrong", "MI_SVC_START", "--new", "MI_MINI_AUTH s3nha inicial", "MI_SVC_START"}),
            (std::vector<std::string>{kAck1, kAck1, kAck0, kAck0}));
  // A blank is encoded as %20 and each asterisk as %2A. Wrong, right and overlong passwords all
  // show as three asterisks, so not even the length leaks. "--new" is missing because it is
  // addressed to the python client and never sent.
  EXPECT_EQ(dev.emu.Command("device-lines"),
            "MI_HELLO MI_FIRST_BOOT MI_SVC_STATUS MI_SVC_START MI_HW_PROFILE MI_NOPE MI_MINI_AUTH "
            "MI_MINI_AUTH%20%2A%2A%2A MI_MINI_AUTH%20%2A%2A%2A MI_FIRST_BOOT MI_SVC_START MI_SVC_STATUS MI_CLOSE "
            "MI_MINI_AUTH%20%2A%2A%2A MI_SVC_START MI_MINI_AUTH%20%2A%2A%2A MI_SVC_START")
      << "the password never shows";
}

TEST(PortableDevice, AapcheckIsAnsweredByThePortableAndDroppedByANetworkHsm) {
  // Starts in the running state, so port 4433 is open without any registration.
  Portable dev({{"device-state", "running"}, {"device-password", "pw"}});
  auto network = EmulatorProcess::Start({.address = hsmemu::UniqueLoopbackAddress(), .port = 4433,
                                         .extra = {{"slp-port", "off"}}});
  for (auto* target : {&dev.emu, &network}) {
    wiretest::Client c;
    ASSERT_TRUE(c.Connect(target->host(), 4433));
    ASSERT_TRUE(c.SendRaw(wiretest::B("aapcheck")));
    uint8_t buf[64];
    std::string got;
    // Reads until nothing more comes, so the comparison also catches bytes sent after the
    // acknowledgement.
    for (long n; (n = c.RecvSome(buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    EXPECT_EQ(got, target == &dev.emu ? "MI_ACK 00000001 \n" : "") << target->host();
  }
}

TEST(PortableDevice, AnswerFaults) {
  Portable dev;
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"mi-silent", {"TIMEOUT"}},
      {"mi-no-blank", {"b'MI_ACK 00000000\\n'"}},
      {"mi-trailing", {"b'MI_ACK 00000000 \\nMI_ACK 00000000 \\n'"}},
      {"mi-split", {"b'MI_ACK 0'"}},  // one read takes the first of the two records
  };
  for (const auto& [fault, answers] : cases) {
    // The cases share one device, so a fault still in force from the case before would show up in
    // the next answer.
    dev.emu.SetFault(fault, 1, 1);
    EXPECT_EQ(dev.Talk({"MI_HELLO"}), answers) << fault;
  }
  // The profile has blanks, which would split the command, so it is encoded. The double blank must
  // come back as it was.
  dev.emu.Command("mi-profile " + EmulatorProcess::Encode("A B  C D E F"));
  EXPECT_EQ(dev.Talk({"MI_HW_PROFILE"}), std::vector<std::string>{"b'A B  C D E F\\n'"});
}

TEST(PortableDevice, StateDirKeepsTheDevice) {
  hsmemu::TestPki pki = hsmemu::TestPki::Create();
  const std::string dir = pki.dir + "/state";
  const std::string address = hsmemu::UniqueLoopbackAddress();
  {
    // The emulator from this block must be stopped before the second start, which uses the same
    // address, port and state folder.
    auto emu = Portable::Start(pki, address, {{"state-dir", dir}});
    emu.Command("device-state running");
    emu.Stop();
  }
  // The option asks for the factory state, but the saved running state wins. Nobody sent
  // MI_MINI_AUTH, hence registered=0, while master exists all the same.
  auto emu = Portable::Start(pki, address, {{"state-dir", dir}, {"device-state", "factory"}});
  EXPECT_EQ(emu.Command("device-state"), "state=running registered=0 master=1");
  wiretest::Client c;
  EXPECT_TRUE(c.Connect(address, 4433));
}

}  // namespace
