// The HSM's information record (503), firmware packages (504), loaded modules (508) and system health
// (509). Tests set the values the record shows with the control command "hsm-info".
#include <arpa/inet.h>

#include <chrono>
#include <mutex>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/live_sessions.h"
#include "core/registry_internal.h"
#include "core/reply.h"
#include "core/session.h"
#include "handlers/hsm_state.h"
#include "objects/store.h"

namespace hsmemu {

namespace {

// Offsets and sizes of the ten blocks of the record.
constexpr size_t kStatsAt = 0, kFipsAt = 28, kDiskAt = 32, kReplAt = 44, kReplSize = 4155, kDateAt = 4199,
                 kHwAt = 4207, kHwSize = 529, kNtpAt = 4736, kNtpPeers = 16, kNtpPeerSize = 349, kCountersAt = 10321,
                 kFipsCodeAt = 10361, kPendingAt = 10365, kRecordSize = 10751;
// A peer slot of 349 bytes is the address (4) and 345 data bytes. The text takes the first 257 of
// these with its NUL, so the 16-bit key lies at slot bytes 261 and 262.
constexpr size_t kNtpKeyAt = 257;  // within a peer's 345 data bytes

struct NtpPeer {
  std::string address;  // dotted
  std::string text;
  uint16_t key = 0;
};

// The values that tests can set and the record shows, guarded by one mutex. length never exceeds
// kRecordSize, because CtlHsmInfo caps it; BuildRecord relies on this to shorten the record and
// never pad it.
struct InfoValues {
  std::mutex mutex;
  uint32_t cpu = 3, unit = 1, mem_total = 4096, mem_used = 1024, swap_total = 2048, swap_used = 0;
  uint32_t fips_mode = 0, disk_count = 1, disk_size = 65536, disk_free = 60000;
  std::string hardware = "emulated board rev 1";
  bool ntp_enabled = false;
  std::vector<NtpPeer> ntp;
  uint64_t database_size = 1048576, counter4 = 0, counter5 = 0;
  uint32_t fips_code = 0;
  bool backup_pending = false;
  std::string pending_package;  // description of the last firmware package received
  std::string alias;            // empty: the instance name
  uint32_t battery = 1;
  size_t length = kRecordSize;  // tests: a shorter record stands for an older HSM
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

InfoValues& Values(Emulator& emu) { return emu.state().Extension<InfoValues>(); }

// Writes least significant byte first whatever the host's order: 4096 becomes 00 10 00 00. There
// is no bounds check, so the caller must leave four bytes from the offset.
void Put32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& r, size_t at, uint64_t v) {
  Put32(r, at, static_cast<uint32_t>(v));
  Put32(r, at + 4, static_cast<uint32_t>(v >> 32));
}
// Copies at most width - 1 bytes and writes no NUL; the terminator is a zero already in the
// record. The field must therefore still be zeroed when this is called.
void PutText(std::vector<uint8_t>& r, size_t at, size_t width, const std::string& text) {
  std::memcpy(r.data() + at, text.data(), std::min(text.size(), width - 1));  // always NUL-terminated
}
// The value is already in network order, so its bytes are copied unswapped, unlike the integers
// written by Put32.
void PutAddress(std::vector<uint8_t>& r, size_t at, uint32_t wire) { std::memcpy(r.data() + at, &wire, 4); }

// The replication block: domain name (text at 0), bound interface (1025), the pending transaction (id 1029,
// time 1037, type 1045, state 1053, its nodes 1057 and their flags 2081), sync point (3105) and counter
// (3113), pulsing intervals (3119, 3123) and the node list (3131), lists ended by a zero address.
void PutReplication(std::vector<uint8_t>& r, const ReplicationInfo& repl) {
  PutText(r, kReplAt, 1025, repl.domain);
  Put32(r, kReplAt + 1025, repl.bound_interface);
  Put64(r, kReplAt + 1029, repl.pending_id);
  Put64(r, kReplAt + 1037, static_cast<uint64_t>(repl.pending_time));
  Put64(r, kReplAt + 1045, repl.pending_type);
  Put32(r, kReplAt + 1053, repl.pending_state);
  // Each list has 1024 bytes, or 256 slots, for instance from 1057 to 2081. Stopping at 254 leaves
  // zero slots at the end, so even a full list keeps its terminator. A node and its flags share
  // the same index in the two lists.
  for (size_t i = 0; i < repl.pending_nodes.size() && i < 254; ++i) {
    PutAddress(r, kReplAt + 1057 + 4 * i, repl.pending_nodes[i].first);
    Put32(r, kReplAt + 2081 + 4 * i, repl.pending_nodes[i].second);
  }
  Put64(r, kReplAt + 3105, repl.sync_point);
  r[kReplAt + 3113] = static_cast<uint8_t>(repl.sync_counter);
  r[kReplAt + 3114] = static_cast<uint8_t>(repl.sync_counter >> 8);
  Put32(r, kReplAt + 3119, repl.manager_pulse);
  Put32(r, kReplAt + 3123, repl.recovery_pulse);
  // The node list also has 1024 bytes: 3131 + 1024 is 4155, the end of the block.
  for (size_t i = 0; i < repl.nodes.size() && i < 254; ++i) PutAddress(r, kReplAt + 3131 + 4 * i, repl.nodes[i]);
}

// Collects the figures owned by other parts first, then locks the values and fills a zeroed record
// at fixed offsets. Gathering first means that neither the state mutex nor the clock's is taken
// while the values mutex is held.
std::vector<uint8_t> BuildRecord(Emulator& emu) {
  size_t users;
  {
    std::shared_lock lock(emu.state().mutex());
    users = emu.state().users.size();
  }
  size_t objects = objects::Store(emu).Count();
  size_t sessions = Sessions(emu).Count();
  ReplicationInfo repl = ReplicationSnapshot(emu);
  int64_t now = HsmNow(emu);

  auto& v = Values(emu);
  std::lock_guard<std::mutex> lock(v.mutex);
  std::vector<uint8_t> r(kRecordSize, 0);
  // The order is the wire order. Seven 4-byte values fill the 28 bytes up to kFipsAt.
  uint32_t stats[] = {static_cast<uint32_t>(sessions), v.cpu, v.unit, v.mem_total, v.mem_used, v.swap_total, v.swap_used};
  for (size_t i = 0; i < std::size(stats); ++i) Put32(r, kStatsAt + 4 * i, stats[i]);
  Put32(r, kFipsAt, v.fips_mode);
  Put32(r, kDiskAt, v.disk_count);
  Put32(r, kDiskAt + 4, v.disk_size);
  Put32(r, kDiskAt + 8, v.disk_free);
  PutReplication(r, repl);
  Put64(r, kDateAt, static_cast<uint64_t>(now));
  PutText(r, kHwAt, kHwSize, v.hardware);
  r[kNtpAt] = v.ntp_enabled ? 1 : 0;
  for (size_t i = 0; i < v.ntp.size() && i < kNtpPeers; ++i) {
    // The 1 skips the enabled byte: the second peer starts at 4736 + 1 + 349 = 5086. Sixteen slots
    // end at 10321, exactly where the counters begin, so the limit on the loop protects them.
    size_t at = kNtpAt + 1 + i * kNtpPeerSize;
    in_addr a{};
    inet_pton(AF_INET, v.ntp[i].address.c_str(), &a);
    PutAddress(r, at, a.s_addr);
    PutText(r, at + 4, kNtpKeyAt, v.ntp[i].text);
    r[at + 4 + kNtpKeyAt] = static_cast<uint8_t>(v.ntp[i].key);
    r[at + 4 + kNtpKeyAt + 1] = static_cast<uint8_t>(v.ntp[i].key >> 8);
  }
  // Five 8-byte values, again in wire order, fill the 40 bytes up to kFipsCodeAt.
  uint64_t counters[] = {users, objects, v.database_size, v.counter4, v.counter5};
  for (size_t i = 0; i < std::size(counters); ++i) Put64(r, kCountersAt + 8 * i, counters[i]);
  Put32(r, kFipsCodeAt, v.fips_code);
  r[kPendingAt] = v.backup_pending ? 1 : 0;
  PutText(r, kPendingAt + 1, 256, v.pending_package);
  // The last field: 10365 + 257 + 129 is 10751, the record size. A change to any width before it
  // needs new offsets.
  PutText(r, kPendingAt + 257, 129, v.alias.empty() ? emu.Option("name") : v.alias);
  // Cut only after everything is written, so the writers above can rely on the full size even when
  // a test asks for a short record.
  r.resize(v.length);
  return r;
}

// The whole record whatever block was asked for: clients take blocks at fixed offsets.
void HandleInfoRecord(Session& s, const Request& req, ReplyWriter& reply) {
  // The block number is checked against the ten blocks, 0 to 9, and has no other effect on the
  // reply.
  if (req.length_word < 0 || req.length_word > 9) throw Refusal(err::kInvalidPayload);
  reply.Ok(BuildRecord(s.emu()));
}

constexpr size_t kMinPackage = 516;

void HandleFirmwarePackage(Session& s, const Request& req, ReplyWriter& reply) {
  // The reads below take 4 + 256 = 260 bytes, so this minimum covers them.
  if (req.body.size() < kMinPackage) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  // Steps over the first four bytes; without this read the description would start too early.
  in.U32();
  std::string description = in.FixedText(256);
  auto& v = Values(s.emu());
  {
    std::lock_guard<std::mutex> lock(v.mutex);
    // Only the description is kept, not the package. A later package replaces it, and it appears
    // in the information record and in the answer of hsm-info.
    v.pending_package = description;
  }
  s.emu().counters().Add("firmware_packages");
  reply.Ok();
}

void HandleModules(Session& s, const Request&, ReplyWriter& reply) {
  const std::string modules[] = {"core-crypto " + s.emu().Option("version"), "tls-server 1.3", "object-store 1"};
  for (auto& m : modules) {
    ByteWriter w;
    w.Text(m).U8(0);
    if (!reply.Ok(w.span())) return;
  }
  reply.EndOfList();
}

// Uptime in whole seconds, counted from the creation of the values. It uses the steady clock, so
// neither request 511 nor a change of the host's date moves it.
void HandleHealth(Session& s, const Request&, ReplyWriter& reply) {
  auto& v = Values(s.emu());
  std::lock_guard<std::mutex> lock(v.mutex);
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - v.started).count();
  reply.Ok(ByteWriter().U32(static_cast<uint32_t>(up)).U32(v.battery).span());
}

// Checks the range in 64 bits before narrowing, so 4294967296 is an error and does not turn into
// 0.
uint32_t U32Arg(const ControlArgs& args, std::string_view key, uint32_t fallback) {
  int64_t n = args.GetInt(key, fallback);
  if (n < 0 || n > 0xFFFFFFFFLL) throw ControlError("value out of range");
  return static_cast<uint32_t>(n);
}

// Each number is read with its present value as the fallback, so options that are left out change
// nothing and a call without arguments only reports.
ControlResult CtlHsmInfo(Emulator& emu, const ControlArgs& args) {
  auto& v = Values(emu);
  std::lock_guard<std::mutex> lock(v.mutex);
  v.cpu = U32Arg(args, "cpu", v.cpu);
  v.unit = U32Arg(args, "unit", v.unit);
  v.mem_total = U32Arg(args, "mem-total", v.mem_total);
  v.mem_used = U32Arg(args, "mem-used", v.mem_used);
  v.swap_total = U32Arg(args, "swap-total", v.swap_total);
  v.swap_used = U32Arg(args, "swap-used", v.swap_used);
  v.fips_mode = U32Arg(args, "fips-mode", v.fips_mode);
  v.disk_count = U32Arg(args, "disk-count", v.disk_count);
  v.disk_size = U32Arg(args, "disk-size", v.disk_size);
  v.disk_free = U32Arg(args, "disk-free", v.disk_free);
  v.fips_code = U32Arg(args, "fips-code", v.fips_code);
  v.battery = U32Arg(args, "battery", v.battery);
  v.database_size = static_cast<uint64_t>(args.GetInt("db-size", static_cast<int64_t>(v.database_size)));
  v.counter4 = static_cast<uint64_t>(args.GetInt("counter4", static_cast<int64_t>(v.counter4)));
  v.counter5 = static_cast<uint64_t>(args.GetInt("counter5", static_cast<int64_t>(v.counter5)));
  if (args.Has("hardware")) v.hardware = args.Get("hardware");
  if (args.Has("alias")) v.alias = args.Get("alias");
  if (args.Has("backup-pending")) v.backup_pending = args.GetInt("backup-pending", 0) != 0;
  if (args.Has("ntp-enabled")) v.ntp_enabled = args.GetInt("ntp-enabled", 0) != 0;
  // Each call appends one peer; nothing here removes or replaces one. The address is verified now
  // because BuildRecord converts it later without looking at the result.
  if (args.Has("ntp-peer")) {
    in_addr probe{};
    std::string address = args.Get("ntp-peer");
    if (inet_pton(AF_INET, address.c_str(), &probe) != 1) throw ControlError("ntp-peer needs a dotted IPv4 address");
    if (v.ntp.size() >= kNtpPeers) throw ControlError("16 NTP peers at most");
    v.ntp.push_back({address, args.Get("ntp-text"), static_cast<uint16_t>(U32Arg(args, "ntp-key", 0))});
  }
  // Larger values are capped at the full record. With length=10361, for instance, the record ends
  // after the counters, just before the FIPS code.
  if (args.Has("length")) v.length = std::min<size_t>(kRecordSize, U32Arg(args, "length", kRecordSize));
  // The description comes from a client and may contain spaces, which would break up the answer's
  // space-separated fields if it were not encoded.
  return ControlResult::Ok("pending=" + PercentEncode(v.pending_package) + " length=" + std::to_string(v.length));
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 503, .fn = HandleInfoRecord, .name = "hsm-info", .body = NoBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 504, .fn = HandleFirmwarePackage, .name = "firmware-package",
                           .permission = perm::kFirmware});
REGISTER_HSM_HANDLER_SPEC({.opcode = 508, .fn = HandleModules, .name = "loaded-modules", .body = NoBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 509, .fn = HandleHealth, .name = "system-health", .body = NoBody});
REGISTER_HSM_CONTROL("hsm-info", CtlHsmInfo,
                     "hsm-info [cpu= unit= mem-total= mem-used= swap-total= swap-used= fips-mode= disk-count= "
                     "disk-size= disk-free= fips-code= battery= db-size= counter4= counter5= hardware=T alias=T "
                     "backup-pending=0|1 ntp-enabled=0|1 ntp-peer=A [ntp-text=T ntp-key=N] length=N] -> OK pending=P "
                     "length=N");

}  // namespace hsmemu
