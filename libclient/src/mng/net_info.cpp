// DGetNetInfo: the HSM's network interfaces and, at level 1, its routes and SNMP settings.
#include <arpa/inet.h>

#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// The fields add up to 6 + 4 + 4 + 4 + 1 + 4 + 17 = 40 bytes without padding, so ConvertInterface
// reads them at offsets 0, 6, 10, 14, 18, 19 and 23. A change here has to move those offsets too.
constexpr uint32_t kWireInterface = 40;  // MAC[6], address, netmask, gateway or mode, link, speed, name[17]
// ConvertExtended steps through this block by the sizes of the NET_INFO_INFO_1 fields, so the sum
// has to match those steps: GetNetInfo tests the reply length against it once, before the
// conversion.
constexpr uint32_t kWireExtended = NET_INFO_ROUTES_LEN + 65 + 256 + 256 + 4 * NET_INFO_TRAP_TARGETS;

// The four bytes are in network order and go into s_addr unswapped: C0 A8 00 01 becomes
// 192.168.0.1. The longest address needs 16 bytes in `out`, NUL included.
void Dotted(const uint8_t *wire, char *out, size_t out_len) {
  in_addr a{};
  memcpy(&a.s_addr, wire, 4);
  inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(out_len));
}

void ConvertInterface(const uint8_t *in, NET_INFO_INFO_0 *out) {
  // Clearing the record first is what ends `name` with a NUL, since the copy below leaves its last
  // byte alone.
  memset(out, 0, sizeof *out);
  memcpy(out->mac, in, 6);
  Dotted(in + 6, out->address, sizeof out->address);
  Dotted(in + 10, out->netmask, sizeof out->netmask);
  static const char *const kBondModes[] = {"hot standby", "balance", "aggregation"};
  const uint32_t third = GetLE32(in + 14);
  if (third >= 1 && third <= 3) {
    strcpy(out->gateway, kBondModes[third - 1]);
  } else {
    Dotted(in + 14, out->gateway, sizeof out->gateway);
  }
  out->link_up = in[18];
  out->speed = GetLE32(in + 19);
  memcpy(out->name, in + 23, sizeof out->name - 1);
}

// Copies `n` bytes of a text field and ends it with a NUL within `width` characters.
void CopyText(char *out, const uint8_t *in, size_t width) {
  memcpy(out, in, width);
  out[width] = '\0';
}

void ConvertExtended(const uint8_t *in, NET_INFO_INFO_1 *out) {
  memcpy(out->routes, in, NET_INFO_ROUTES_LEN);
  in += NET_INFO_ROUTES_LEN;
  CopyText(out->snmp_community, in, sizeof out->snmp_community - 1);
  in += sizeof out->snmp_community;
  CopyText(out->snmp_contact, in, sizeof out->snmp_contact - 1);
  in += sizeof out->snmp_contact;
  CopyText(out->snmp_location, in, sizeof out->snmp_location - 1);
  in += sizeof out->snmp_location;
  for (uint32_t i = 0; i < NET_INFO_TRAP_TARGETS; ++i, in += 4) {
    const uint32_t v = GetLE32(in);
    out->snmp_trap_targets[i][0] = '\0';
    if (v != 0 && v != 0xFFFFFFFFu) Dotted(in, out->snmp_trap_targets[i], sizeof out->snmp_trap_targets[i]);
  }
}

int32_t GetNetInfo(SESSION_CTX *session, void **info, uint32_t *count, uint32_t flags) {
  if (flags != NET_INFO_LEVEL_0 && flags != NET_INFO_LEVEL_1) {
    QLOG_ERROR(session, "Invalid flags.", D_INVALID_PARAM, "flags=%u", flags);
    return D_INVALID_PARAM;
  }
  // At level 1 `*info` must already point to the record to fill. At level 0 it is purely an output
  // and its old value is not read.
  if (!info || !count || (flags == NET_INFO_LEVEL_1 && !*info)) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  Request req(Op::kNetInfo);
  // The level travels in the length word; no body is added to the request.
  req.SetLenWord(static_cast<int32_t>(flags));
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv != 0) return rv;
  const uint8_t *payload = reply.data();
  const uint32_t n = reply.size();
  // An empty reply counts as 0 interfaces and then fails the length test below, which wants at
  // least the count byte. The largest count, 255, needs 1 + 255 * 40 = 10201 bytes, so the product
  // cannot overflow.
  const uint32_t interfaces = n > 0 ? payload[0] : 0;
  NET_INFO_INFO_0 *array = nullptr;
  if (reply.id() != kIdOk) {
    rv = D_GET_INFO_ERROR;
    QLOG_ERROR(session, "Failed to recover HSM informations.", rv, "server_header_id=%d", reply.id());
  } else if (n < 1 + interfaces * kWireInterface) {
    // The count byte must not promise more interfaces than arrived.
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Invalid response.", rv, "payload_len=%u interfaces=%u", n, interfaces);
  } else if (!(array = static_cast<NET_INFO_INFO_0 *>(DAlloc(interfaces ? interfaces * sizeof(NET_INFO_INFO_0) : 1)))) {
    rv = D_MEMORY_ALLOC;
    QLOG_ERROR(session, "Can't allocate memory.", rv, "interfaces=%u", interfaces);
  } else {
    for (uint32_t i = 0; i < interfaces; ++i) ConvertInterface(payload + 1 + i * kWireInterface, &array[i]);
    if (flags == NET_INFO_LEVEL_0) {
      *info = array;
      *count = interfaces;
    } else {
      // The record stays the caller's own; just the interface array hung into it is newly
      // allocated here.
      auto *ext = static_cast<NET_INFO_INFO_1 *>(*info);
      ext->interfaces = array;
      ext->interface_count = interfaces;
      *count = 1;
      const uint32_t extended_at = 1 + interfaces * kWireInterface;
      // A reply that ends after the interfaces still succeeds, and the routes and SNMP fields then
      // keep what the caller had in them.
      if (n >= extended_at + kWireExtended) ConvertExtended(payload + extended_at, ext);
    }
  }
  return rv;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DGetNetInfo(HSESSIONCTX session, void **info, uint32_t *count, uint32_t flags) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p info_ptr=%p count_ptr=%p flags=%u",
                    static_cast<void *>(session), static_cast<void *>(info), static_cast<void *>(count), flags);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(GetNetInfo(session, info, count, flags));
}
