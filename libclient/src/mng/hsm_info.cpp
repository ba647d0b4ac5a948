// What the HSM says about itself: DGetHsmInfo with its information blocks, DGetStatInfo, the loaded
// modules; the library's own version; firmware update packages.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "mng/list_replies.h"

namespace qelvo {
namespace {

// Reports on the HSM and on the library, and handles firmware packages. Most DGetHsmInfo values
// are slices of one fixed-layout reply: kBlocks describes the slices, InfoRequest fetches the
// reply and CopyBlock lifts a slice out. GetHsmInfo looks up the size through InfoSize and answers
// size queries and short buffers before any request, because InfoRequest and SystemHealth write to
// the buffer without checking its room. DGetStatInfo unpacks the first block into separate
// outputs. The version exports and DUPackInfo work from constants or the caller's own bytes.
constexpr uint32_t kMinInfoReply = 28;
// Equal to the index of the last block, so a request for HI_PENDING_INFO and one for HI_ALL_INFO
// send the same type and differ only in what is copied out.
constexpr int32_t kAllInfoType = 9;
constexpr uint32_t kNtpWirePeer = 349;  // uint32 address and the peer's data

// The ten blocks of the information reply: where each lies in the reply, its size there, its size as
// handed to the caller (only the NTP block differs), and its place in HSM_ALL_INFO.
struct InfoBlock {
  uint32_t param;
  uint32_t offset;
  uint32_t wire_size;
  uint32_t out_size;
  uint32_t all_offset;
};
// The order matters: a block's index is the type sent in the request, and DGetStatInfo takes entry
// 0 as the statistics. The offsets rise, each block following the one before, as in 28 + 4 = 32
// and 32 + 12 = 44, which InfoRequest relies on when it stops at the first block that is not
// there.
constexpr InfoBlock kBlocks[] = {
    {HI_STATS_INFO, 0, 28, 28, offsetof(HSM_ALL_INFO, stats)},
    {HI_FIPS_MODE, 28, 4, 4, offsetof(HSM_ALL_INFO, fips_mode)},
    {HI_DISK_INFO, 32, 12, 12, offsetof(HSM_ALL_INFO, disk)},
    {HI_REPL_INFO, 44, HI_REPL_INFO_LEN, HI_REPL_INFO_LEN, offsetof(HSM_ALL_INFO, replication)},
    {HI_CURRENT_DATE, 4199, 8, 8, offsetof(HSM_ALL_INFO, current_date)},
    {HI_HW_STR, 4207, HI_HW_STR_LEN, HI_HW_STR_LEN, offsetof(HSM_ALL_INFO, hw_str)},
    {HI_NTP_INFO, 4736, 1 + HI_NTP_PEERS * kNtpWirePeer, sizeof(HSM_NTP_INFO), offsetof(HSM_ALL_INFO, ntp)},
    {HI_COUNTER_INFO, 10321, 40, 40, offsetof(HSM_ALL_INFO, counters)},
    {HI_FIPS_RCODE_INFO, 10361, 4, 4, offsetof(HSM_ALL_INFO, fips_rcode)},
    {HI_PENDING_INFO, 10365, 386, 386, offsetof(HSM_ALL_INFO, pending)},
};
static_assert(kBlocks[9].offset + kBlocks[9].wire_size == 10751, "the whole information reply");

// One block out of the reply into `out` (its out_size bytes); the NTP block gets its addresses as text.
void CopyBlock(const InfoBlock &b, const uint8_t *payload, uint8_t *out) {
  const uint8_t *in = payload + b.offset;
  if (b.param != HI_NTP_INFO) {
    memcpy(out, in, b.wire_size);
    return;
  }
  // Built in a local and copied at the end, as `out` is a plain byte pointer with no promise of
  // alignment. Zeroing it keeps stack contents out of unused bytes.
  HSM_NTP_INFO ntp{};
  ntp.enabled = in[0];
  for (uint32_t i = 0; i < HI_NTP_PEERS; ++i) {
    // The leading byte is the enabled flag, so peer 0 starts at byte 1 and peer 1 at 1 + 349 =
    // 350.
    const uint8_t *peer = in + 1 + i * kNtpWirePeer;
    in_addr a{};
    memcpy(&a.s_addr, peer, 4);
    inet_ntop(AF_INET, &a, ntp.peers[i].address, sizeof ntp.peers[i].address);
    memcpy(ntp.peers[i].data, peer + 4, HI_NTP_PEER_DATA_LEN);
  }
  memcpy(out, &ntp, sizeof ntp);
}

// Request 503: one block (index into kBlocks) or, with `all`, every block into an HSM_ALL_INFO.
int32_t InfoRequest(SESSION_CTX *session, const InfoBlock *block, uint8_t *data, uint32_t *data_len) {
  // The subtraction is valid only for a pointer into kBlocks; the entry for HI_DISK_INFO gives
  // type 2.
  const int32_t type = block ? static_cast<int32_t>(block - kBlocks) : kAllInfoType;
  Request req(Op::kInfoRecord);
  req.SetLenWord(type);
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv != 0) return rv;
  const uint8_t *payload = reply.data();
  const uint32_t n = reply.size();
  // A reply may end early, so presence is judged by length: the disk block needs 32 + 12 = 44
  // bytes.
  auto covered = [&](const InfoBlock &b) { return n >= b.offset + b.wire_size; };
  // 28 bytes is the size of the statistics block, so a shorter reply does not hold even the first
  // one.
  if (n < kMinInfoReply) {
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Invalid response payload.", rv, "payload_len=%u", n);
  } else if (block) {
    if (!covered(*block)) {
      rv = D_NOT_IMPLEMENTED;
      QLOG_ERROR(session, "Info type is not implemented in this info data.", rv, "type=%d payload_len=%u", type, n);
    } else {
      CopyBlock(*block, payload, data);
      *data_len = block->out_size;
    }
  } else {
    uint32_t filled = 0;
    for (const InfoBlock &b : kBlocks) {
      // Later blocks lie further on, so none of them can be present either. Those already copied
      // stay in the buffer: a 44-byte reply fills three blocks and still returns
      // D_NOT_IMPLEMENTED.
      if (!covered(b)) {
        rv = D_NOT_IMPLEMENTED;
        QLOG_ERROR(session, "Info type is not implemented in this info data.", rv, "type=%d payload_len=%u",
                   static_cast<int>(&b - kBlocks), n);
        break;
      }
      CopyBlock(b, payload, data + b.all_offset);
      ++filled;
    }
    // The first four bytes of the result hold the number of blocks filled, also when the loop
    // ended early, so a caller can tell which parts are valid.
    PutLE32(data, filled);
    *data_len = sizeof(HSM_ALL_INFO);
  }
  return rv;
}

int32_t SystemHealth(SESSION_CTX *session, uint8_t *data) {
  Request req(Op::kSystemHealth);
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  if (reply.size() != sizeof(HSM_SYS_HEALTH)) return InvalidReply(session, reply);
  // Copied before the id is examined, so the caller has the record even when the result is
  // D_GET_INFO_ERROR.
  memcpy(data, reply.data(), sizeof(HSM_SYS_HEALTH));
  if (reply.id() != kIdOk) {
    QLOG_ERROR(session, "Failed to recover HSM informations.", D_GET_INFO_ERROR, "server_header_id=%d", reply.id());
    return D_GET_INFO_ERROR;
  }
  return 0;
}

// The size a DGetHsmInfo value delivers; 0 for an unknown value.
uint32_t InfoSize(uint32_t param, const InfoBlock **block) {
  *block = nullptr;
  // These three values have no entry in kBlocks and leave *block null. For HI_ALL_INFO that null
  // is what tells InfoRequest to deliver every block.
  if (param == HI_HSM_INFO) return HI_HSM_INFO_LEN;
  if (param == HI_SYS_HEALTH) return sizeof(HSM_SYS_HEALTH);
  if (param == HI_ALL_INFO) return sizeof(HSM_ALL_INFO);
  for (const InfoBlock &b : kBlocks) {
    if (b.param == param) {
      *block = &b;
      return b.out_size;
    }
  }
  return 0;
}

int32_t GetHsmInfo(SESSION_CTX *session, int32_t *final, uint32_t param, uint8_t *data, uint32_t *data_len) {
  if (!final || !data_len) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  if (param == HI_MODULE_INFO) {
    QLOG_ERROR(session, "Not implemented.", D_NOT_IMPLEMENTED, nullptr);
    return D_NOT_IMPLEMENTED;
  }
  const InfoBlock *block = nullptr;
  const uint32_t size = InfoSize(param, &block);
  if (size == 0) {
    QLOG_ERROR(session, "Invalid parameter.", D_INVALID_PARAM, "param=0x%X", param);
    return D_INVALID_PARAM;
  }
  // A null buffer asks for the size: it is answered without a request, and *final is left alone.
  if (!data) {
    *data_len = size;
    return 0;
  }
  if (*data_len < size) {
    // Logged before *data_len is overwritten, so that the line shows the size the caller passed.
    QLOG_ERROR(session, "Buffer too small.", D_MORE_DATA, "data_len=%u expected_data_len=%u", *data_len, size);
    *data_len = size;
    return D_MORE_DATA;
  }
  int32_t rv;
  if (param == HI_HSM_INFO) {
    rv = GetHCMInfo(session, reinterpret_cast<char *>(data), data_len);
  } else if (param == HI_SYS_HEALTH) {
    rv = SystemHealth(session, data);
  } else {
    rv = InfoRequest(session, block, data, data_len);
  }
  *final = param == HI_SYS_HEALTH ? 1 : 0;
  return rv;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DGetHsmInfo(HSESSIONCTX session, int32_t *final, uint32_t param, uint8_t *data,
                                    uint32_t *data_len, uint32_t flags) {
  // `data_len` is checked only later, in GetHsmInfo, so the log arguments must allow for null
  // here.
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=0x%X data_ptr=%p data_len=%u flags=%u",
                    static_cast<void *>(session), param, static_cast<void *>(data), data_len ? *data_len : 0, flags);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(GetHsmInfo(session, final, param, data, data_len));
}

extern "C" DAPI int32_t DGetStatInfo(HSESSIONCTX session, uint32_t *session_count, uint32_t *cpu, uint32_t *unit,
                                     uint32_t *memory_total, uint32_t *memory_used, uint32_t *swap_total,
                                     uint32_t *swap_used) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p", static_cast<void *>(session));
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  // The order is that of the seven words in the statistics block: output i comes from the four
  // bytes at 4 * i, so memory_used, at index 4, is read from byte 16.
  uint32_t *outs[] = {session_count, cpu, unit, memory_total, memory_used, swap_total, swap_used};
  const bool all_present = std::all_of(std::begin(outs), std::end(outs), [](uint32_t *p) { return p != nullptr; });
  if (int32_t rv = CheckNotNull(session, all_present); rv != 0) return scope.Exit(rv);
  // Must hold the block's full 28 bytes, since InfoRequest does not compare the length passed in
  // with what it writes.
  uint8_t stats[sizeof(HSM_STATS_INFO)];
  uint32_t len = sizeof stats;
  if (int32_t rv = InfoRequest(session, &kBlocks[0], stats, &len); rv != 0) {
    QLOG_ERROR(session, "Failed to get statistics info.", rv, nullptr);
    return scope.Exit(rv);
  }
  // Reached only after a successful request, so on failure none of the caller's variables has been
  // changed.
  for (size_t i = 0; i < std::size(outs); ++i) *outs[i] = GetLE32(stats + 4 * i);
  return scope.Exit(0);
}

extern "C" DAPI int32_t DListLoadedModules(HSESSIONCTX session, DListCallback callback, void *context) {
  // Tested ahead of the scope, so a null session is refused without an entry line.
  if (!session) return D_INVALID_CONTEXT;
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p callback=%p context=%p", static_cast<void *>(session),
                    reinterpret_cast<void *>(callback), context);
  if (int32_t rv = CheckCallback(session, callback != nullptr); rv != D_SUCCESS) return scope.Exit(rv);
  // Placed after the callback check because it calls the callback unconditionally; the closing
  // call follows a failed request too.
  AtScopeExit final_call([&] { callback("", context, 1); });
  return scope.Exit(ListRequest(session, Op::kModules, nullptr, 0, [&](const uint8_t *payload, uint32_t size) {
    callback(PayloadText(payload, size).c_str(), context, 0);
    return 0;
  }));
}

extern "C" DAPI int32_t DGetLibVersion(HSESSIONCTX session, char *version, uint32_t *version_len, uint32_t flags) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p version_ptr=%p flags=%u", static_cast<void *>(session),
                    static_cast<void *>(version), flags);
  if (int32_t rv = CheckNotNull(session, version_len != nullptr); rv != 0) return scope.Exit(rv);
  // sizeof counts the terminating NUL, so the length delivered includes it.
  return scope.Exit(CopyOut(session, QELVO_LIB_VERSION, sizeof QELVO_LIB_VERSION, version, version_len));
}

// Each output is optional: a null pointer is skipped and the others are still filled.
extern "C" DAPI int32_t DVersion(uint32_t, int32_t *major, int32_t *minor, int32_t *release, int32_t *build) {
  const int32_t parts[] = {QELVO_VERSION_MAJOR, QELVO_VERSION_MINOR, QELVO_VERSION_RELEASE, QELVO_VERSION_BUILD};
  int32_t *outs[] = {major, minor, release, build};
  for (size_t i = 0; i < std::size(outs); ++i)
    if (outs[i]) *outs[i] = parts[i];
  return 0;
}

// On success the caller owns both buffers, which come from DAlloc. A null package with a
// sufficient length also succeeds, giving a zero header and zero-filled buffers.
extern "C" DAPI int32_t DUPackInfo(uint32_t package_len, const uint8_t *package, uint32_t *header,
                                   uint8_t **description, uint8_t **extra) {
  constexpr uint32_t kDescription = 256, kExtra = 128;
  if (!header || !description || !extra) {
    QLOG_ERROR(nullptr, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  *description = static_cast<uint8_t *>(DAlloc(kDescription));
  *extra = static_cast<uint8_t *>(DAlloc(kExtra));
  if (!*description || !*extra || package_len < UPACK_MIN_LEN) {
    QLOG_ERROR(nullptr, "Invalid package or no memory.", D_MEMORY_ALLOC, "package_len=%u", package_len);
    return D_MEMORY_ALLOC;
  }
  *header = 0;
  memset(*description, 0, kDescription);
  memset(*extra, 0, kExtra);
  if (package) {
    *header = GetLE32(package);
    // The package starts with a 4-byte little-endian header, then the description at byte 4 and
    // the extra part at byte 260. That reads 388 bytes, so UPACK_MIN_LEN must not be less.
    memcpy(*description, package + 4, kDescription);
    memcpy(*extra, package + 4 + kDescription, kExtra);
  }
  return 0;
}

extern "C" DAPI int32_t DUPackPush(HSESSIONCTX session, uint32_t package_len, const uint8_t *package) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p package_ptr=%p package_len=%u", static_cast<void *>(session),
                    static_cast<const void *>(package), package_len);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  // The whole package goes out as the body of a single request, hence the upper bound of
  // kMaxPayload.
  if (!package || package_len == 0 || package_len > kMaxPayload) {
    QLOG_ERROR(session, "Invalid package.", D_INVALID_PARAM, "package_len=%u", package_len);
    return scope.Exit(D_INVALID_PARAM);
  }
  Request req(Op::kFirmwarePackage);
  req.body.Bytes(package, package_len);
  Reply reply;
  return scope.Exit(Call(session, req, &reply));
}
