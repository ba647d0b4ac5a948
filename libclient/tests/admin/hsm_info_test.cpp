// HSM information, statistics, modules, firmware packages and the library's version, checked against
// what the emulator was told to show.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "hsm_admin_support.h"
#include "qelvo/version.h"

namespace {

using admin_test::HsmAdmin;

using HsmInfoTest = HsmAdmin;

// The result code goes out through rv and is not asserted here, so that callers can use the record
// when a shorter one returns D_NOT_IMPLEMENTED. The record is zeroed first, so a block that the
// call leaves alone reads as zero. Final flag and length are expected to be the same for full and
// partial records.
std::unique_ptr<HSM_ALL_INFO> AllInfo(HSESSIONCTX s, int32_t *rv) {
  auto all = std::make_unique<HSM_ALL_INFO>();
  memset(all.get(), 0, sizeof *all);
  // Starts at a value other than 0, so the check after the call proves that the call wrote it.
  int32_t final = 7;
  uint32_t len = sizeof *all;
  *rv = DGetHsmInfo(s, &final, HI_ALL_INFO, reinterpret_cast<uint8_t *>(all.get()), &len, 0);
  EXPECT_EQ(final, 0);
  EXPECT_EQ(len, sizeof(HSM_ALL_INFO));
  return all;
}

TEST_F(HsmInfoTest, EveryBlockShowsWhatTheHsmWasTold) {
  // Spaces separate the fields of a command, so a space inside a value is written as %20:
  // "board%20rev%207" must come back as "board rev 7".
  emu_->Command("hsm-info cpu=8 unit=2 mem-total=16384 mem-used=4000 swap-total=1024 swap-used=12 fips-mode=1 "
                "disk-count=2 disk-size=500000 disk-free=123456 fips-code=77 db-size=999 counter4=4 counter5=5 "
                "hardware=board%20rev%207 alias=rack-hsm backup-pending=1 ntp-enabled=1 ntp-peer=192.168.7.1 "
                "ntp-text=pool ntp-key=4660");
  // The stored key makes total_objects 1. Destroying the handle with flag 0 must leave the key in
  // the HSM, because the count is read afterwards.
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(master_, "counted", ALG_AES_128, 0, &key), 0);
  DDestroyKey(&key, 0);
  // The description starts at offset 4, behind the header. The 15 characters are copied without a
  // terminator; the zero-filled vector supplies it.
  std::vector<uint8_t> package(UPACK_MIN_LEN, 0);
  memcpy(package.data() + 4, "fw 5.0 for test", 15);
  ASSERT_EQ(DUPackPush(master_, static_cast<uint32_t>(package.size()), package.data()), 0);

  int32_t rv = -1;
  auto all = AllInfo(master_, &rv);
  ASSERT_EQ(rv, 0);
  // The unary plus makes a temporary copy of the field. EXPECT_EQ takes its arguments by
  // reference, and a reference cannot bind to a member of a packed record.
  EXPECT_EQ(+all->filled, 10u);
  EXPECT_EQ(+all->stats.session_count, 1u);
  EXPECT_EQ(+all->stats.cpu, 8u);
  EXPECT_EQ(+all->stats.unit, 2u);
  EXPECT_EQ(+all->stats.memory_total, 16384u);
  EXPECT_EQ(+all->stats.memory_used, 4000u);
  EXPECT_EQ(+all->stats.swap_total, 1024u);
  EXPECT_EQ(+all->stats.swap_used, 12u);
  EXPECT_EQ(+all->fips_mode, 1u);
  EXPECT_EQ(+all->disk.disk, 2u);
  EXPECT_EQ(+all->disk.storage_size, 500000u);
  EXPECT_EQ(+all->disk.free_storage, 123456u);
  // Allows the two clocks to be up to 60 seconds apart. The subtraction is unsigned, so a date
  // later than the local clock would wrap to a huge number and fail.
  EXPECT_LE(static_cast<uint64_t>(time(nullptr)) - uint64_t{all->current_date}, 60u);
  EXPECT_STREQ(all->hw_str, "board rev 7");
  EXPECT_EQ(+all->ntp.enabled, 1);
  EXPECT_STREQ(all->ntp.peers[0].address, "192.168.7.1");
  EXPECT_STREQ(reinterpret_cast<const char *>(all->ntp.peers[0].data), "pool");
  // The key index sits behind the text, low byte first: 4660 is 0x1234, so byte 257 holds 0x34 and
  // byte 258 holds 0x12.
  EXPECT_EQ(all->ntp.peers[0].data[257] | (all->ntp.peers[0].data[258] << 8), 4660);
  EXPECT_EQ(+all->counters.total_users, 1u);
  EXPECT_EQ(+all->counters.total_objects, 1u);
  EXPECT_EQ(+all->counters.database_size, 999u);
  EXPECT_EQ(+all->counters.reserved[0], 4u);
  EXPECT_EQ(+all->fips_rcode, 77u);
  EXPECT_EQ(+all->pending.backup_pending, 1);
  EXPECT_STREQ(all->pending.firmware_package, "fw 5.0 for test");
  EXPECT_STREQ(all->pending.machine_alias, "rack-hsm");

  // Single blocks agree with the combined record.
  HSM_COUNTER_INFO counters{};
  int32_t final = 7;
  uint32_t len = sizeof counters;
  ASSERT_EQ(DGetHsmInfo(master_, &final, HI_COUNTER_INFO, reinterpret_cast<uint8_t *>(&counters), &len, 0), 0);
  EXPECT_EQ(memcmp(&counters, &all->counters, sizeof counters), 0);
  HSM_NTP_INFO ntp{};
  len = sizeof ntp;
  ASSERT_EQ(DGetHsmInfo(master_, &final, HI_NTP_INFO, reinterpret_cast<uint8_t *>(&ntp), &len, 0), 0);
  EXPECT_EQ(len, sizeof(HSM_NTP_INFO));
  EXPECT_EQ(memcmp(&ntp, &all->ntp, sizeof ntp), 0);
  // The seven outputs are compared with the first 28 bytes of the statistics block, so their order
  // must match the order of its fields.
  uint32_t s[7];
  ASSERT_EQ(DGetStatInfo(master_, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]), 0);
  EXPECT_EQ(memcmp(s, &all->stats, sizeof s), 0);

  HSM_SYS_HEALTH health{};
  len = sizeof health;
  // Set after the combined record was taken, so the health block has to come from a fresh request.
  emu_->Command("hsm-info battery=3");
  ASSERT_EQ(DGetHsmInfo(master_, &final, HI_SYS_HEALTH, reinterpret_cast<uint8_t *>(&health), &len, 0), 0);
  EXPECT_EQ(final, 1);
  EXPECT_EQ(+health.battery, 3u);
  char text[HI_HSM_INFO_LEN];
  len = sizeof text;
  ASSERT_EQ(DGetHsmInfo(master_, &final, HI_HSM_INFO, reinterpret_cast<uint8_t *>(text), &len, 0), 0);
  // rfind with position 0 is a prefix test; the rest of the text is left open.
  EXPECT_EQ(std::string(text).rfind("Core Crypto Engine ", 0), 0u);
}

TEST_F(HsmInfoTest, SizesAndAnOlderHsmsShorterRecord) {
  int32_t final = 0;
  uint32_t len = 0;
  // Taken before the calls and compared after them: the size query, the short buffer and the
  // refused arguments must all be settled without another 503 request.
  const int64_t sent = Requests(503);
  ASSERT_EQ(DGetHsmInfo(master_, &final, HI_ALL_INFO, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 10947u);
  std::vector<uint8_t> buf(sizeof(HSM_ALL_INFO));
  // One byte short of the record. The call must fail and write the needed size back into len,
  // which is why len is set again before the next call.
  len = 10946;
  EXPECT_EQ(DGetHsmInfo(master_, &final, HI_ALL_INFO, buf.data(), &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 10947u);
  len = sizeof buf;
  // Block selectors cannot be combined with OR; one call asks for one block.
  EXPECT_EQ(DGetHsmInfo(master_, &final, HI_STATS_INFO | HI_COUNTER_INFO, buf.data(), &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DGetHsmInfo(master_, &final, HI_MODULE_INFO, buf.data(), &len, 0), D_NOT_IMPLEMENTED);
  EXPECT_EQ(DGetHsmInfo(nullptr, &final, HI_ALL_INFO, buf.data(), &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(Requests(503), sent);

  // An HSM whose record ends after the FIPS return code fills eight blocks.
  emu_->Command("hsm-info length=10365");
  int32_t rv = 0;
  auto all = AllInfo(master_, &rv);
  EXPECT_EQ(rv, D_NOT_IMPLEMENTED);
  // Here nine blocks count as filled and the pending block is the one left out, so asking for it
  // alone gives D_NOT_IMPLEMENTED as well.
  EXPECT_EQ(+all->filled, 9u);
  HSM_PENDING_INFO pending{};
  len = sizeof pending;
  EXPECT_EQ(DGetHsmInfo(master_, &final, HI_PENDING_INFO, reinterpret_cast<uint8_t *>(&pending), &len, 0),
            D_NOT_IMPLEMENTED);
  // Four bytes fewer cut off the FIPS return code too, which leaves eight blocks. The counters lie
  // before the cut and must still be filled.
  emu_->Command("hsm-info length=10361");
  all = AllInfo(master_, &rv);
  EXPECT_EQ(rv, D_NOT_IMPLEMENTED);
  EXPECT_EQ(+all->filled, 8u);
  EXPECT_EQ(+all->counters.total_users, 1u);
  // Shorter than the statistics block: not an information record at all.
  emu_->Command("hsm-info length=27");
  // Filled with ones so that a failed call which wrote to its outputs would show.
  uint32_t s[7] = {1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(DGetStatInfo(master_, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]), D_INVALID_RESPONSE);
  EXPECT_EQ(s[0], 1u);  // left untouched
  emu_->Command("hsm-info length=10751");
  EXPECT_EQ(DGetStatInfo(master_, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]), 0);
}

TEST_F(HsmInfoTest, ModulesVersionsAndPackages) {
  admin_test::NameList modules;
  ASSERT_EQ(DListLoadedModules(master_, admin_test::NameList::Add, &modules), 0);
  EXPECT_EQ(modules.finals, 1);
  ASSERT_EQ(modules.names.size(), 3u);
  EXPECT_EQ(modules.names[0].rfind("core-crypto ", 0), 0u);

  // The version is the generated one (qelvo/version.h), the same in its text and its numbers.
  char version[sizeof QELVO_VERSION_TEXT];
  uint32_t len = 0;
  // The size query needs neither a context nor a buffer, and the size it gives includes the
  // terminating NUL.
  EXPECT_EQ(DGetLibVersion(nullptr, nullptr, &len, 0), 0);
  EXPECT_EQ(len, sizeof version);
  len = sizeof version - 1;
  EXPECT_EQ(DGetLibVersion(nullptr, version, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, sizeof version);
  // len still holds the size written back by the failed call, so it fits the buffer without being
  // set again.
  ASSERT_EQ(DGetLibVersion(master_, version, &len, 0), 0);
  EXPECT_STREQ(version, QELVO_VERSION_TEXT);
  int32_t v[4] = {-1, -1, -1, -1};
  EXPECT_EQ(DVersion(0, &v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]),
            QELVO_VERSION_TEXT);

  std::vector<uint8_t> package(UPACK_MIN_LEN);
  // Each byte holds its own offset modulo 256, so the values that come back show where each part
  // was cut from. Bytes 0 to 3 give the header 0x03020100, low byte first; the description covers
  // 4 to 259 and the extra part 260 to 387. Offset 259 reads as 3 and 387 as 131.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<uint8_t>(i);
  uint32_t header = 0;
  uint8_t *description = nullptr, *extra = nullptr;
  EXPECT_EQ(DUPackInfo(UPACK_MIN_LEN - 1, package.data(), &header, &description, &extra), D_MEMORY_ALLOC);
  DFree(description);
  DFree(extra);
  ASSERT_EQ(DUPackInfo(UPACK_MIN_LEN, package.data(), &header, &description, &extra), 0);
  EXPECT_EQ(header, 0x03020100u);
  EXPECT_EQ(description[0], 4);
  EXPECT_EQ(description[255], static_cast<uint8_t>(259));
  EXPECT_EQ(extra[0], static_cast<uint8_t>(260));
  EXPECT_EQ(extra[127], static_cast<uint8_t>(387));
  DFree(description);
  DFree(extra);

  ASSERT_EQ(DCreateUser(master_, admin_test::User("plain-user", "pw", 0)), 0);
  HSESSIONCTX user = Open("plain-user", "pw");
  ASSERT_NE(user, nullptr);
  // The plain user sends a package of full size, so the refusal can come from the missing rights.
  // The master user has the rights, so its 100 bytes are refused for their size.
  EXPECT_EQ(DUPackPush(user, static_cast<uint32_t>(package.size()), package.data()), D_ERR_ACCESS_DENIED);
  EXPECT_EQ(DUPackPush(master_, 100, package.data()), D_ERR_INVALID_PAYLOAD);
}

}  // namespace
