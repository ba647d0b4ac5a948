// The device-operation wrappers against the emulator, with its control channel as the checker: what
// opens no connection, the codes callers rely on, new users' masks, lists, the data sources and sinks,
// objects too large for the staging record, and certificates matched to device keys.
#include "core/device/wrappers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/admin/puk_store.h"
#include "core/device/mi_client.h"
#include "core/settings/csp_settings.h"
#include "support/device_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// A home whose CSP settings name `alice` on an emulator at 4433 that also knows fennikCeruser.
struct AliceHome : DeviceHome {
  hsmemu::EmulatorProcess emu;
  // The settings must name the host and the user before a test calls OpenSessionFromIni. The third
  // user is there so that OpenCertUserSession can log in.
  AliceHome()
      : emu(StartEmulator({{"alice", "alice-pw", 0xFF}, {"master", kFactoryAdminPassword, 0x80},
                           {kCertUser, kCertUserPassword, 0x5F}})) {
    EXPECT_TRUE(SetCSPHost(emu.host()));
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw"));
    EXPECT_EQ(InitNetworkClient(), 0);
  }
  // The reply starts with "mask=", five characters, and the next ten are "0x" and eight digits,
  // such as 0x0000005F.
  std::string Mask(const std::string &user) { return emu.Command("user-get " + user).substr(5, 10); }
};

TEST(Wrappers, MissingSessionOrArgumentsOpenNoConnection) {
  AliceHome home;
  // Taken after AliceHome is complete, so that connections made while setting up do not count.
  const int64_t before = home.emu.Counter("connections");
  DeviceSession session;
  NameList list;
  EXPECT_EQ(OpenSession(session, home.emu.host(), "", "pw"), kMissing);
  // Names and passwords of 16 characters are refused. Cutting them to fit could address another
  // user or try a different password.
  EXPECT_EQ(OpenSession(session, home.emu.host(), "a-user-of-16-chr", "pw"), kMissing) << "never cut";
  EXPECT_EQ(OpenSession(session, home.emu.host(), "alice", "password-of-16-c"), kMissing);
  EXPECT_EQ(OpenSession(session, std::string(128, 'h'), "alice", "pw"), kMissing);
  EXPECT_EQ(ListDeviceUsers(home.emu.host(), "alice", "", &list), kMissing);
  EXPECT_EQ(CreateUserWithAcl(nullptr, 0, "bob", "pw"), kMissing);
  EXPECT_EQ(AssociateKeyOnSession(nullptr, "k", "", "c"), kMissing);
  EXPECT_EQ(ReadDeviceFile(nullptr, "x", OnReadFileToStaging, nullptr), kMissing);
  // With the stored password empty, the two calls that log in from the settings must also stop
  // before they connect.
  ASSERT_TRUE(SetCSPIniValue("general", "pwd", ""));
  EXPECT_EQ(OpenSessionFromIni(session), kMissing);
  EXPECT_EQ(CreateUserFromIni("bob", "pw", 0), kMissing);
  EXPECT_EQ(home.emu.Counter("connections"), before);
}

TEST(Wrappers, UsersMasksAndLists) {
  AliceHome home;
  DeviceSession session;
  ASSERT_EQ(OpenSessionFromIni(session), 0);
  // A mask of 0 gives the usual rights 0x5F, and 0x100 is added to them: 0x5F | 0x100 = 0x15F.
  // 0x80 is the exception and stands alone, without the usual rights.
  const std::pair<uint32_t, const char *> masks[] = {{0, "0x0000005F"}, {0x80, "0x00000080"}, {0x100, "0x0000015F"}};
  int n = 0;
  for (const auto &[extra, mask] : masks) {
    const std::string user = "user" + std::to_string(n++);
    EXPECT_EQ(CreateUserWithAcl(session.get(), extra, user, "pw-" + user), 0);
    EXPECT_EQ(home.Mask(user), mask) << extra;
  }
  // user0 was made in the loop above. A second creation reports the error, where CreatePukUser
  // counts an existing user as success.
  EXPECT_EQ(CreateUserWithAcl(session.get(), 0, "user0", "again"), D_ERR_USR_ALREADY_EXISTS);
  EXPECT_EQ(CreateUserFromIni("carol", "carol-pw", 0), 0);
  EXPECT_TRUE(CreatePukUser(nullptr, home.emu.host(), "", ""));  // as master with the factory password
  NameList users;
  ASSERT_EQ(ListDeviceUsers(home.emu.host(), "alice", "alice-pw", &users), 0);
  EXPECT_EQ(users, (NameList{"alice", "carol", kCertUser, "user0", "user1", "user2"})) << "no master, no fennikpuk";
  uint32_t mask = 0;
  EXPECT_TRUE(GetCurrentUserAcl(&mask));
  // The low four bits are left out of the comparison; for alice's 0xFF the rest is 0xF0.
  EXPECT_EQ(mask & ~0xFu, 0xF0u);
  EXPECT_EQ(SetUserTrust(session.get(), "carol", 0x2), 0);
  NameList trusted;
  // The trust was set in alice's session with carol as the other side, so it is alice's list that
  // must now name carol.
  ASSERT_EQ(DListUserTrusts(session.get(), "alice", 2, OnListUserTrust, &trusted), 0);
  EXPECT_EQ(trusted, NameList{"carol"});

  EXPECT_EQ(ChangeUserPassword("", "carol", "carol-pw", "carol-new"), 0);
  // The emulator itself is asked, so this shows that the password changed on the device and not
  // just in the settings.
  EXPECT_EQ(home.emu.Command("user-check carol carol-new"), "match");
  StorePasswordIfCurrentUser("carol", "x");  // not the workstation's user: nothing changes
  EXPECT_EQ(GetCSPIniPassword(), "alice-pw");
  StorePasswordIfCurrentUser("alice", "alice-new");
  EXPECT_EQ(GetCSPIniPassword(), "alice-new");
}

TEST(Wrappers, InformationTail) {
  // The tail is the run of letters and digits at the very end of the text. A closing blank leaves
  // it empty, and the underscore in "x-FNK_9" cuts it down to "9".
  const std::pair<const char *, const char *> tails[] = {
      {"Core Crypto Engine 4.2 SN X (M) name ABC123", "ABC123"}, {"ABC123", "ABC123"}, {"ends in a blank ", ""},
      {"", ""}, {"x-FNK_9", "9"},
  };
  for (const auto &[text, tail] : tails) EXPECT_EQ(InfoTextTail(text), tail) << text;
  AliceHome home;
  EXPECT_EQ(QueryHsmInfoTail(), "EMU0001");
  uint8_t random[6] = {};
  EXPECT_TRUE(GetDeviceRandom(random));
}

TEST(Wrappers, ObjectsSourcesAndSinks) {
  AliceHome home;
  DeviceSession session;
  ASSERT_EQ(OpenSessionFromIni(session), 0);
  StagingRecord record;
  // A missing object has its own code, which differs from the one for an object that does not fit
  // the record.
  EXPECT_EQ(ReadDeviceObject(session.get(), "missing", &record), D_ERR_CANNOT_OPEN_OBJ);

  // A text of 5000 bytes goes in blocks of 4096 and 904, the last one flagged.
  const std::string text(5000, 't');
  SourceRecord source{reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0};
  std::vector<std::pair<uint32_t, int32_t>> blocks;
  for (int32_t final = 0; final == 0;) {
    uint8_t buf[4096];
    // count goes in as the room in the buffer and comes back as the bytes filled, so it is set
    // again for each block. The position in the text is carried from call to call by the source
    // record.
    uint32_t count = sizeof buf;
    OnWriteFileFromText(buf, &count, &source, &final);
    blocks.emplace_back(count, final);
  }
  EXPECT_EQ(blocks, (std::vector<std::pair<uint32_t, int32_t>>{{4096, 0}, {904, 1}}));
  SourceRecord empty{nullptr, 0, 0};
  uint8_t buf[16];
  uint32_t count = sizeof buf;
  // An empty source has to set final on the first call, since a loop like the one above would
  // otherwise never end.
  int32_t final = 0;
  OnWriteFileFromBuffer(buf, &count, &empty, &final);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(final, 1) << "an empty source is one empty final block";

  // The loop above has used up the record, so it is filled anew with position 0 before the next
  // write. Its 100 bytes match the length announced to DWriteFile.
  source = {reinterpret_cast<const uint8_t *>(text.data()), 100, 0};
  ASSERT_EQ(DWriteFile(session.get(), "hundred", 100, OnWriteFileFromText, &source), 0);
  char small[32];
  // The sink drops what does not fit, yet the read still returns 0, so a caller cannot tell from
  // the code that the text was cut.
  TextSink sink{small, sizeof small, 0};
  ASSERT_EQ(ReadDeviceFile(session.get(), "hundred", OnReadFileAppendText, &sink), 0);
  // Building the string from the bare pointer stops at the first NUL, so this also checks that the
  // sink ended its text.
  EXPECT_EQ(std::string(small), std::string(31, 't')) << "31 of 100 bytes and the NUL";

  // An existing object is replaced; WriteDeviceFile leaves it as it was and still succeeds.
  const std::string file = home.root() + "/data.bin";
  WriteText(file, "first");
  EXPECT_TRUE(UploadFileToDevice(file, "obj"));
  WriteText(file, "second");
  EXPECT_TRUE(UploadFileToDevice(file, "obj"));
  ASSERT_EQ(ReadDeviceObject(session.get(), "obj", &record), 0);
  EXPECT_EQ(std::string(record.bytes.begin(), record.bytes.end()), "second");
  WriteText(file, "third");
  EXPECT_TRUE(WriteDeviceFile(file, "obj", "alice", "alice-pw"));
  // The record is used for several reads. Each must replace the bytes of the one before, or it
  // would now hold "secondsecond".
  ASSERT_EQ(ReadDeviceObject(session.get(), "obj", &record), 0);
  EXPECT_EQ(std::string(record.bytes.begin(), record.bytes.end()), "second");
  // One byte over the capacity is the smallest size that must be refused.
  WriteText(file, std::string(StagingRecord::kCapacity + 1, 'z'));
  EXPECT_FALSE(UploadFileToDevice(file, "too-big")) << "a file larger than the staging record is refused";

  NameList objects;
  ASSERT_EQ(ListDeviceObjects(&objects), 0);
  // "too-big" is missing from the list, so the refused upload left no partial object behind.
  EXPECT_EQ(objects, (NameList{"hundred", "obj"}));
}

TEST(Wrappers, AnObjectLargerThanTheStagingRecordFailsWhole) {
  AliceHome home;
  DeviceSession session;
  ASSERT_EQ(OpenSessionFromIni(session), 0);
  // 64 KiB is more than the staging record takes. Writing it still works, because
  // OnWriteFileFromBuffer hands it over in blocks straight from this buffer.
  const std::string big(64 * 1024, 'b');
  SourceRecord source{reinterpret_cast<const uint8_t *>(big.data()), big.size(), 0};
  ASSERT_EQ(DWriteFile(session.get(), "big", static_cast<uint32_t>(big.size()), OnWriteFileFromBuffer, &source), 0);
  StagingRecord record;
  EXPECT_EQ(ReadDeviceObject(session.get(), "big", &record), D_MORE_DATA);
  // The record is left empty and not holding the first part, so a caller that overlooks the code
  // finds no half object to use.
  EXPECT_TRUE(record.bytes.empty());
  // The copy passes through a staging record, so it ends with the same code as the direct read.
  EXPECT_EQ(CopyObjectToCertUser("big"), D_MORE_DATA);
  EXPECT_EQ(home.emu.Command("obj-list owner=" + std::string(kCertUser)).find("big"), std::string::npos)
      << "no cut copy";
  // A small one is copied whole to the certificate user.
  source = {reinterpret_cast<const uint8_t *>(big.data()), 3000, 0};
  ASSERT_EQ(DWriteFile(session.get(), "small", 3000, OnWriteFileFromBuffer, &source), 0);
  EXPECT_EQ(CopyObjectToCertUser("small"), 0);
  // The copy belongs to the certificate user, so it is read back in that user's session and not in
  // alice's.
  DeviceSession cert_user;
  ASSERT_EQ(OpenCertUserSession(cert_user), 0);
  ASSERT_EQ(ReadDeviceObject(cert_user.get(), "small", &record), 0);
  EXPECT_EQ(record.bytes.size(), 3000u);
}

}  // namespace
}  // namespace fennik

#include "core/search/search_worker.h"

namespace fennik {
namespace {

// A probe gives 1 when the device answers, even with a refusal, and 2 when nothing answers or no
// address is set. Its login attempt must not be charged to the user in the settings.
TEST(Probe, AnswersByTheCodesSignAndNeverCountsAgainstTheConfiguredUser) {
  // Must stand before AliceHome, whose constructor already calls InitNetworkClient; a value set
  // later would not be seen.
  ScopedEnv no_retries("HSM_MAX_CONNECT_RETRIES", "0");  // a dead address fails at once (read at DInitialize)
  AliceHome home;
  // Replaces the right password stored by AliceHome, so that a probe logging in with these
  // settings would add to alice's failures.
  ASSERT_TRUE(SetCSPIniUserAndPassword("alice", "not-hers"));
  EXPECT_EQ(ProbeConfiguredDevice(), 1) << "the device answered and refused";
  EXPECT_EQ(home.emu.GetUser("alice").failures, 0u);
  // One failed login is counted in total while alice's own count stays at 0, so the attempt was
  // made under another name.
  EXPECT_EQ(home.emu.Counter("login_failures"), 1);
  ASSERT_TRUE(SetCSPHost(hsmemu::UniqueLoopbackAddress()));
  EXPECT_EQ(ProbeConfiguredDevice(), 2) << "nothing answers there";
  ASSERT_TRUE(SetCSPHost("0.0.0.0"));
  const int64_t connections = home.emu.Counter("connections");
  EXPECT_EQ(ProbeConfiguredDevice(), 2) << "no address configured";
  EXPECT_EQ(home.emu.Counter("connections"), connections);
}

}  // namespace
}  // namespace fennik
