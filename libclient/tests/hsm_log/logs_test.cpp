// The HSM's log end to end against the emulator: size, ranges in one block and streamed, the zipped ranges
// checked with unzip and Python's zipfile, following the log while another session works, clearing it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hsm_log_fixture.h"
#include "qelvo_common/zip_member.h"

namespace hsm_log_test {
namespace {

using LogTest = HsmTest;

std::string Fetch(HSESSIONCTX s, uint32_t first, uint32_t count, int32_t *rv = nullptr) {
  uint32_t len = 123;
  uint8_t *data = reinterpret_cast<uint8_t *>(1);
  int32_t r = DGetStatLog(s, first, count, &len, &data);
  if (rv) *rv = r;
  std::string out = data ? std::string(reinterpret_cast<char *>(data), len) : std::string();
  if (data == nullptr) {
    EXPECT_EQ(len, 0u);
  }
  DFree(data);
  return out;
}

// A streamed range read in pieces of `piece` bytes; checks that no piece passes its size.
std::string Stream(HSESSIONCTX s, uint32_t first, uint32_t count, uint32_t piece, int32_t *rv) {
  HSM_LOG_CTX *ctx = nullptr;
  *rv = DGetHSMLogInit(s, first, count, &ctx, 0);
  if (*rv != 0) return {};
  std::string out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    uint32_t len = piece;
    if ((*rv = DGetHSMLogCont(ctx, buf.data(), &len)) != 0 || len == 0) break;
    EXPECT_LE(len, piece);
    out.append(reinterpret_cast<char *>(buf.data()), len);
  }
  EXPECT_EQ(out.size(), ctx->total);
  DGetHSMLogEnd(&ctx);
  return out;
}

TEST_F(LogTest, SizeRangesAndStreamsAgreeAndEveryLineFormats) {
  // A log of some tens of KiB. Read on the session that made it: a request's line is in the log before the
  // next request of its connection is served.
  HSESSIONCTX mon = admin_;
  for (int i = 0; i < 300; ++i) {
    uint8_t random[8];
    DGetRandom(admin_, random, sizeof random);
  }
  uint32_t size = 0;
  ASSERT_EQ(DGetStatLogSize(mon, &size), 0);
  ASSERT_GT(size, 10000u);
  const std::string whole = Fetch(mon, 0, size);
  ASSERT_EQ(whole.size(), size);
  EXPECT_EQ(Fetch(mon, 0, D_LOG_RANGE_WHOLE_TEXT), whole);
  EXPECT_EQ(Fetch(mon, 100, 50), whole.substr(100, 50));
  EXPECT_EQ(Fetch(mon, size - 5, 1000), whole.substr(size - 5));        // cut at the end
  EXPECT_EQ(Fetch(mon, 7, 0xFFFFFFFFu), whole.substr(7));                 // an end past 2^32 stops there
  EXPECT_EQ(Fetch(mon, size + 10, 10), "");                              // empty: null and 0
  int32_t rv = 0;
  EXPECT_EQ(Stream(mon, 0, size, 4096, &rv), whole);
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(Stream(mon, 3, 10, 1 << 20, &rv), whole.substr(3, 10));  // a 1 MiB buffer on a 10-byte range
  EXPECT_EQ(Stream(mon, size, 10, 100, &rv), "");
  // Reading the log leaves it as it was.
  uint32_t again = 0;
  ASSERT_EQ(DGetStatLogSize(mon, &again), 0);
  EXPECT_EQ(again, size);

  std::istringstream lines(whole);
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    std::string out(line.size() + 9, '\0');
    ASSERT_EQ(DLogLineFormat(line.c_str(), out.data()), 0) << line;
    if (line.find("user admin request 15 result 0") != std::string::npos) ++requests;
  }
  EXPECT_EQ(requests, 300);
}

TEST_F(LogTest, ZippedRangesOpenWithOutsideToolsAndHoldTheLog) {
  HSESSIONCTX mon = Open(*emu_, "mon", "mon-pw");
  emu_->PushLog("191231235959ABCDEFGH|a line of the short layout");
  const std::string text = Fetch(mon, 0, D_LOG_RANGE_WHOLE_TEXT);
  int32_t rv = 0;
  const std::string zip = Stream(mon, 0, D_LOG_RANGE_WHOLE_ZIPPED, 1000, &rv);
  ASSERT_EQ(rv, 0);
  EXPECT_EQ(Fetch(mon, 0, D_LOG_RANGE_WHOLE_ZIPPED).size(), zip.size());
  const std::string zip_path = dir_.path() + "/log.zip", text_path = dir_.path() + "/log.txt";
  WriteFile(zip_path, zip);
  WriteFile(text_path, text);
  CommandResult test = RunCommand("unzip -t '" + zip_path + "'");
  EXPECT_EQ(test.code, 0) << test.output;
  EXPECT_NE(test.output.find("vlx_appliance.log"), std::string::npos) << test.output;
  CommandResult py = RunCommand("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                         "assert z.testzip() is None; assert z.namelist() == ['vlx_appliance.log']; "
                         "assert z.read('vlx_appliance.log') == open(sys.argv[2], 'rb').read()\" '" +
                         zip_path + "' '" + text_path + "'");
  EXPECT_EQ(py.code, 0) << py.output;

  const std::string hw_path = dir_.path() + "/hw.zip";
  WriteFile(hw_path, Fetch(mon, 0, D_LOG_RANGE_HARDWARE_ZIPPED));
  CommandResult hw = RunCommand("unzip -t '" + hw_path + "'");
  EXPECT_EQ(hw.code, 0) << hw.output;
  EXPECT_NE(hw.output.find("sensors.log"), std::string::npos) << hw.output;
}

// The shared zip reader takes the HSM's zipped log, and refuses one whose member lies about its size,
// leaving no output file. (unzip and Python's zipfile go by the compressed stream and its checksum and let
// the declared size pass; a reader that sizes its output by it must not.)
TEST_F(LogTest, TheZipReaderExtractsTheLogAndRefusesALyingMember) {
  using qelvo_common::ExtractZipMember;
  using qelvo_common::ZipResult;
  const std::string zip_path = dir_.path() + "/log.zip", out = dir_.path() + "/out.log";
  WriteFile(zip_path, Fetch(admin_, 0, D_LOG_RANGE_WHOLE_ZIPPED));
  const std::string text = Fetch(admin_, 0, D_LOG_RANGE_WHOLE_TEXT);
  ASSERT_EQ(ExtractZipMember(zip_path, "vlx_appliance.log", out, 1 << 20), ZipResult::kOk);
  EXPECT_EQ(ReadFile(out), text);
  EXPECT_EQ(ExtractZipMember(zip_path, "other.log", out, 1 << 20), ZipResult::kNoMember);
  EXPECT_EQ(ExtractZipMember(zip_path, "vlx_appliance.log", out, 10), ZipResult::kTooLarge);
  EXPECT_EQ(ExtractZipMember(dir_.path() + "/missing.zip", "vlx_appliance.log", out, 1 << 20), ZipResult::kCannotOpen);
  EXPECT_EQ(ExtractZipMember(out, "vlx_appliance.log", out, 1 << 20), ZipResult::kNotZip);  // a text file

  for (int64_t lie : {int64_t{1}, int64_t{-1}, int64_t{100000}}) {
    SCOPED_TRACE(lie);
    emu_->SetFault("zip-size-lie", lie, 1);
    const std::string lying = dir_.path() + "/lying.zip", lying_out = dir_.path() + "/lying.log";
    WriteFile(lying, Fetch(admin_, 0, D_LOG_RANGE_WHOLE_ZIPPED));
    EXPECT_EQ(ExtractZipMember(lying, "vlx_appliance.log", lying_out, 1 << 20), ZipResult::kDamaged);
    EXPECT_FALSE(std::filesystem::exists(lying_out));
  }
  EXPECT_STREQ(qelvo_common::ZipResultText(ZipResult::kDamaged), "Zip member is damaged.");
}

TEST_F(LogTest, AStreamHoldsTheSessionUntilReadAndAnAbandonedOneClosesIt) {
  HSESSIONCTX mon = Open(*emu_, "mon", "mon-pw");
  emu_->PushLog(std::string(300, 'l'));
  HSM_LOG_CTX *ctx = nullptr;
  ASSERT_EQ(DGetHSMLogInit(mon, 0, 200, &ctx, 0), 0);
  ASSERT_EQ(ctx->total, 200u);
  uint32_t size = 0;
  EXPECT_EQ(DGetStatLogSize(mon, &size), D_INVALID_STATE);  // the range is still on the connection
  uint8_t buf[150];
  uint32_t len = sizeof buf;
  ASSERT_EQ(DGetHSMLogCont(ctx, buf, &len), 0);
  len = sizeof buf;
  ASSERT_EQ(DGetHSMLogCont(ctx, buf, &len), 0);
  EXPECT_EQ(len, 50u);
  EXPECT_EQ(DGetStatLogSize(mon, &size), 0);  // read to its end: the session serves again
  DGetHSMLogEnd(&ctx);

  ASSERT_EQ(DGetHSMLogInit(mon, 0, 200, &ctx, 0), 0);
  len = 10;
  ASSERT_EQ(DGetHSMLogCont(ctx, buf, &len), 0);
  // Counted before the end: a session given up mid-range may lose its connection at once.
  const int64_t closes = emu_->Counter("sessions_open");
  EXPECT_EQ(DGetHSMLogEnd(&ctx), 0);
  EXPECT_EQ(DGetStatLogSize(mon, &size), D_INVALID_STATE);  // never reads the rest as a reply
  HSESSIONCTX released = mon;
  DCloseSession(&released, 0);
  opened_.erase(std::find(opened_.begin(), opened_.end(), mon));
  emu_->WaitCounter("sessions_open", closes - 1, "le");

  EXPECT_EQ(DGetHSMLogInit(admin_, 0, 10, nullptr, 0), D_INVALID_PARAM);
  emu_->SetFault("reply-length", -5, 1, 502);
  EXPECT_EQ(DGetHSMLogInit(admin_, 0, 10, &ctx, 0), D_INVALID_PACKAGE_SIZE);
  EXPECT_EQ(DGetHSMLogCont(nullptr, buf, &len), D_INVALID_CONTEXT);
  HSM_LOG_CTX *none = nullptr;
  EXPECT_EQ(DGetHSMLogEnd(&none), 0);
  EXPECT_EQ(DGetHSMLogEnd(nullptr), 0);
}

TEST_F(LogTest, PermissionsAndClearing) {
  HSESSIONCTX bob = Open(*emu_, "bob", "bob-pw");
  uint32_t size = 0;
  EXPECT_EQ(DGetStatLogSize(bob, &size), 5002);
  EXPECT_EQ(DTruncateLog(bob), 5002);
  // The HSM adds a request's line just after answering it; a further read on bob's connection (reads are
  // not logged) is served only once that line is in, so mon's clearing below comes after it.
  EXPECT_EQ(DGetStatLogSize(bob, &size), 5002);
  EXPECT_EQ(DGetStatLogSize(nullptr, &size), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetStatLogSize(admin_, nullptr), D_INVALID_PARAM);

  HSESSIONCTX mon = Open(*emu_, "mon", "mon-pw");
  ASSERT_EQ(DTruncateLog(mon), 0);
  // What is left is the line of the clearing request itself.
  const std::string text = Fetch(mon, 0, D_LOG_RANGE_WHOLE_TEXT);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("user mon request 505 result 0"), std::string::npos) << text;
  ASSERT_EQ(DGetStatLogSize(mon, &size), 0);
  EXPECT_EQ(size, text.size());
}

// Follows the log on one session while another works; the follower sees the other's requests as they
// happen. A second follower is refused while the first holds the only slot.
TEST_F(LogTest, AFollowerReceivesTheRequestsOfAnotherSession) {
  HSESSIONCTX mon = Open(*emu_, "mon", "mon-pw");
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    int finals = 0;
  } seen;
  auto collect = [](const char *text, void *context, int32_t is_final) {
    auto *s = static_cast<Seen *>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (is_final) ++s->finals;
    else s->lines.emplace_back(text);
    s->cv.notify_all();
  };
  int32_t follow_rv = -1;
  std::thread follower([&] { follow_rv = DGetLogEvents(mon, collect, &seen); });
  emu_->WaitCounter("log_streams", 1);
  ASSERT_EQ(emu_->Command("log-listeners"), "1");

  HSESSIONCTX other = Open(*emu_, "mon", "mon-pw");
  EXPECT_EQ(DGetLogEvents(other, collect, &seen), D_RECEIVE_LOG_ERROR);  // the one slot is taken

  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(admin_, "followed", ALG_AES_256, 0, &key), 0);
  DDestroyKey(&key, 0);
  auto has = [&](const std::string &needle) {
    for (auto &l : seen.lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  };
  {
    std::unique_lock<std::mutex> lock(seen.mutex);
    // The refused follower's line is added by its own connection's thread after the refusal went out,
    // so it may come after the admin's line: both are waited for.
    seen.cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return has("user admin request 2 result 0") && has("user mon request 500 result 5016");
    });
    EXPECT_TRUE(has("user admin request 2 result 0"));
    EXPECT_TRUE(has("user mon request 500 result 5016"));  // the refused second follower
  }
  emu_->Command("log-end");
  follower.join();
  EXPECT_EQ(follow_rv, D_RECV_FAILED);
  EXPECT_EQ(seen.finals, 1);  // the refused follower never got a record nor a final call
  // Every record pushed is a stored line in a layout DLogLineFormat knows.
  for (auto &l : seen.lines) {
    std::string out(l.size() + 9, '\0');
    EXPECT_EQ(DLogLineFormat(l.c_str(), out.data()), 0) << l;
  }
  EXPECT_EQ(DGetLogEvents(nullptr, collect, &seen), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetLogEvents(admin_, nullptr, &seen), D_INVALID_CALLBACK);
}

}  // namespace
}  // namespace hsm_log_test
