// Requests on the HSM's log: its size (501), a byte range (502) and clearing it (505). Ranges that start at
// byte 0 may carry a special end: 0 the whole log as text, 0xFFFFFFFF the whole log zipped (one member,
// "vlx_appliance.log"), 0xFFFFFFFE the hardware logs zipped.
#include <zip.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "handlers/hsm_state.h"
#include "hsm_log/log_store.h"

namespace hsmemu::hsmlog {
namespace {

constexpr uint32_t kWholeText = 0, kWholeZipped = 0xFFFFFFFFu, kHardwareZipped = 0xFFFFFFFEu;
constexpr const char* kLogMember = "vlx_appliance.log";

using Member = std::pair<std::string, std::string>;  // name, content

// A zip archive in memory holding `members` (deflated).
std::vector<uint8_t> Zip(const std::vector<Member>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (out == nullptr) throw std::runtime_error("zip: no buffer");
  zip_source_keep(out);  // still ours after the archive is closed
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  bool ok = archive != nullptr;
  for (size_t i = 0; ok && i < members.size(); ++i) {
    zip_source_t* in = zip_source_buffer(archive, members[i].second.data(), members[i].second.size(), 0);
    ok = in != nullptr && zip_file_add(archive, members[i].first.c_str(), in, ZIP_FL_ENC_UTF_8) >= 0;
    if (!ok && in != nullptr) zip_source_free(in);
  }
  if (archive != nullptr && (!ok || zip_close(archive) != 0)) {
    zip_discard(archive);
    ok = false;
  }
  std::vector<uint8_t> bytes;
  if (ok && zip_source_open(out) == 0) {
    zip_source_seek(out, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(out);
    zip_source_seek(out, 0, SEEK_SET);
    bytes.resize(size > 0 ? static_cast<size_t>(size) : 0);
    ok = size >= 0 && zip_source_read(out, bytes.data(), bytes.size()) == size;
    zip_source_close(out);
  } else {
    ok = false;
  }
  zip_source_free(out);
  zip_error_fini(&error);
  if (!ok) throw std::runtime_error("zip: the archive could not be made");
  return bytes;
}

// The emulated appliance's hardware logs: sensor and power readings that stay the same for an instance.
std::vector<Member> HardwareLogs(Emulator& emu) {
  time_t now = static_cast<time_t>(HsmNow(emu));
  struct tm tm {};
  gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::string serial = emu.Option("serial");
  return {{"sensors.log", std::string(when) + " " + serial + " temperature 41 C, fan 3200 rpm\n"},
          {"power.log", std::string(when) + " " + serial + " supply A ok, supply B ok, battery 1\n"}};
}

// Tests of zip readers: the fault "zip-size-lie" N makes the first member declare N more bytes than it holds
// (in its local header and in the central directory), as a damaged or forged archive would.
void MaybeLie(Emulator& emu, std::vector<uint8_t>& zip) {
  auto lie = emu.faults().Take("zip-size-lie", 502);
  if (!lie) return;
  auto add = [&](size_t at) {
    if (at + 4 > zip.size()) return;
    uint32_t v = static_cast<uint32_t>(zip[at]) | zip[at + 1] << 8 | zip[at + 2] << 16 | static_cast<uint32_t>(zip[at + 3]) << 24;
    v += static_cast<uint32_t>(*lie);
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  add(22);  // local header: uncompressed size
  for (size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (zip[i] == 0x50 && zip[i + 1] == 0x4B && zip[i + 2] == 0x01 && zip[i + 3] == 0x02) {
      add(i + 24);  // central directory header: uncompressed size
      break;
    }
  }
}

void HandleLogSize(Session& s, const Request&, ReplyWriter& reply) {
  uint64_t size = Log(s.emu()).Size();
  reply.Ok(ByteWriter().U32(static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu))).span());
}

void HandleLogRange(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 8) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  uint32_t first = in.U32(), end = in.U32();
  LogStore& log = Log(s.emu());
  if (first == 0 && end == kWholeText) {
    reply.OkText(log.Range(0, log.Size()));
  } else if (first == 0 && end == kWholeZipped) {
    std::vector<uint8_t> zip = Zip({{kLogMember, log.Range(0, log.Size())}});
    MaybeLie(s.emu(), zip);
    reply.Ok(zip);
  } else if (first == 0 && end == kHardwareZipped) {
    reply.Ok(Zip(HardwareLogs(s.emu())));
  } else if (end < first) {
    throw Refusal(err::kInvalidPayload);
  } else {
    reply.OkText(log.Range(first, end));
  }
}

void HandleClearLog(Session& s, const Request&, ReplyWriter& reply) {
  Log(s.emu()).Clear();
  reply.Ok();
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 501, .fn = HandleLogSize, .name = "log-size", .body = NoBody,
                           .permission = perm::kRemoteLog});
REGISTER_HSM_HANDLER_SPEC({.opcode = 502, .fn = HandleLogRange, .name = "log-range",
                           .permission = perm::kRemoteLog});
REGISTER_HSM_HANDLER_SPEC({.opcode = 505, .fn = HandleClearLog, .name = "log-clear", .body = NoBody,
                           .permission = perm::kRemoteLog});

}  // namespace hsmemu::hsmlog
