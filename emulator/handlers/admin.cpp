// Administrative requests: the sessions list (515), the IP filter (519), the log cache (520), the TLS bundle (63) and the network configuration (510).
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/ip_filter.h"
#include "core/live_sessions.h"
#include "core/registry_internal.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/users.h"
#include "handlers/hsm_state.h"
#include "objects/store.h"

namespace hsmemu {

namespace {

// Request handlers that decode a fixed-layout body or take an option from the length word, change
// or copy shared state under a lock, and answer through the ReplyWriter. AdminState holds the log
// cache switch, the bundle names and the test settings of request 510, all under its one mutex,
// while the IP filter is a separate object with its own. The control commands near the end read
// this state back for tests and set the test values. An address is held as a uint32_t whose four
// bytes in memory are in network order; DottedIpv4 and WireIpv4 convert it to text and back.
struct AdminState {
  std::mutex mutex;
  uint32_t log_cache = 0;
  std::string bundle_key, bundle_cert;
  size_t net_info_cut = 0;  // tests: replies of request 510 lose this many bytes at their end
  bool bond_layout = false;  // tests: the interfaces end with a gateway record and a "bond" record
};

// Hands out a reference without locking, so a caller must hold the mutex before it touches a
// field.
AdminState& Admin(Emulator& emu) { return emu.state().Extension<AdminState>(); }

std::string Dotted(uint32_t wire) { return DottedIpv4(wire); }
uint32_t Wire(const std::string& dotted) { return WireIpv4(dotted); }

// Copies the four bytes as they stand instead of reading an integer, so the value keeps network
// order on a host of either endianness and can go straight to Dotted.
uint32_t ReadAddress(ByteReader& in) {
  auto b = in.Bytes(4);
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

void HandleListSessions(Session& s, const Request&, ReplyWriter& reply) {
  for (const LiveSession& l : Sessions(s.emu()).Snapshot()) {
    ByteWriter w;
    w.U32(static_cast<uint32_t>(l.started))
        .Text(l.user + ", id: " + std::to_string(l.session_id) + ", tls: " + (l.tls ? "y" : "n") + ", " + l.address)
        .U8(0);
    if (!reply.Ok(w.span())) return;
  }
  reply.EndOfList();
}

constexpr uint8_t kFilterEnable = 1, kFilterDisable = 2, kFilterList = 33, kFilterAdd = 44, kFilterRemove = 55;
constexpr int32_t kFilterEntryId = 1;  // header id of a listed entry

void HandleIpFilter(Session& s, const Request& req, ReplyWriter& reply) {
  // 22 bytes are the operation (1), the user field (17) and the address (4).
  if (req.body.size() != 22) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  uint8_t op = in.U8();
  std::string user = in.FixedText(17);
  uint32_t address = ReadAddress(in);
  IpFilter& f = Filter(s.emu());
  if (op == kFilterAdd || op == kFilterRemove) {
    if (address == 0 || address == 0xFFFFFFFFu) throw Refusal(err::kInvalidPayload);
    // An empty user is allowed and stands for any user; a named one must exist. The state lock
    // ends with this block, so it is never held together with the filter's mutex.
    if (!user.empty()) {
      std::shared_lock lock(s.emu().state().mutex());
      if (s.emu().state().users.count(user) == 0) throw Refusal(err::kUserNotFound);
    }
  }
  // Filled under the lock and sent after it, so a slow client does not keep the filter locked
  // while entries go out.
  std::vector<IpFilterEntry> listed;
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    IpFilterEntry entry{user, Dotted(address)};
    // An entry is the pair of user and address: the same address may be listed for two users, or
    // for one user and for any user. Comparing text works because the entry's address is also
    // produced by Dotted.
    auto same = [&](const IpFilterEntry& e) { return e.user == entry.user && e.address == entry.address; };
    auto it = std::find_if(f.entries.begin(), f.entries.end(), same);
    switch (op) {
      case kFilterEnable: f.enabled = true; break;
      case kFilterDisable: f.enabled = false; break;
      case kFilterList: listed = f.entries; break;
      case kFilterAdd:
        if (it != f.entries.end()) throw Refusal(err::kAlreadyExists);
        f.entries.push_back(entry);
        break;
      case kFilterRemove:
        if (it == f.entries.end()) throw Refusal(err::kCannotOpen);
        f.entries.erase(it);
        break;
      default: throw Refusal(err::kInvalidPayload);
    }
    // Read under the same lock as the change, so the closing reply reports the state this very
    // operation left, not that of a concurrent one.
    enabled = f.enabled;
  }
  for (const IpFilterEntry& e : listed) {
    ByteWriter w;
    // U32(0) only reserves room after the 17-byte name; the memcpy below fills those four bytes at
    // offset 17 in network order. The body is 21 bytes, which is also the length word.
    w.FixedText(e.user, 17).U32(0);
    uint32_t a = Wire(e.address);
    std::memcpy(w.data().data() + 17, &a, 4);
    if (!reply.Raw(kFilterEntryId, static_cast<int32_t>(w.size()), w.span())) return;
  }
  // The end of every operation: header id 0, the filter state in the length word, no body.
  reply.Raw(0, enabled ? 1 : 0, {});
}

// The length word is the operation: 0 asks for the state, 1 switches the cache on and 2 switches
// it off. Only the query returns a body.
void HandleLogCache(Session& s, const Request& req, ReplyWriter& reply) {
  int32_t op = req.length_word;
  if (op < 0 || op > 2) throw Refusal(err::kInvalidPayload);
  if (op != 0 && !s.HasPermission(perm::kAll)) throw Refusal(err::kAccessDenied);
  auto& a = Admin(s.emu());
  uint32_t state;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    if (op != 0) a.log_cache = op == 1 ? 1 : 0;
    state = a.log_cache;
  }
  if (op == 0) {
    reply.Ok(ByteWriter().U32(state).span());
  } else {
    reply.Ok();
  }
}

// The TLS identity named by the bundle must be the caller's own (or trusted) objects; the emulator keeps
// the names and goes on serving its own certificate.
void HandleTlsBundle(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 100) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string key = in.FixedText(50);
  std::string cert = in.FixedText(50);
  auto& store = objects::Store(s);
  // The results are dropped, as the lookups serve only as the check. They run before the lock and
  // the assignments, so a refusal from either one leaves both stored names unchanged.
  store.Get(s.user(), key);
  store.Get(s.user(), cert);
  auto& a = Admin(s.emu());
  // One lock covers both names, so admin-state cannot show the key of one bundle with the
  // certificate of another.
  std::lock_guard<std::mutex> lock(a.mutex);
  a.bundle_key = key;
  a.bundle_cert = cert;
  reply.Ok();
}

// ----- network configuration (request 510)

struct Interface {
  uint8_t mac[6];
  const char* address;
  const char* netmask;
  uint32_t gateway_or_mode;  // an address in network byte order, or a bond mode 1 to 3
  uint8_t link;
  uint32_t speed;
  const char* name;
};

// Appends a 40-byte record: MAC 6, three 4-byte words, link 1, speed 4 and name 17. The words are
// copied from memory, so addresses stay in network order, while a bond mode goes out in host
// order: mode 2 is 02 00 00 00 on a little-endian host.
void AddInterface(ByteWriter& w, const Interface& i) {
  w.Bytes(std::span<const uint8_t>(i.mac, 6));
  for (uint32_t v : {Wire(i.address), Wire(i.netmask), i.gateway_or_mode}) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    w.Bytes(b);
  }
  w.U8(i.link).U32(i.speed).FixedText(i.name, 17);
}

void HandleNetInfo(Session& s, const Request& req, ReplyWriter& reply) {
  int32_t flags = req.length_word;
  if (flags != 0 && flags != 1) throw Refusal(err::kInvalidPayload);
  const Interface plain[] = {
      {{0x02, 0, 0, 0, 0, 0x01}, "127.0.0.1", "255.0.0.0", Wire("127.0.0.254"), 1, 1000, "eth0"},
      {{0x02, 0, 0, 0, 0, 0x02}, "10.0.0.5", "255.255.255.0", 2, 1, 2000, "bond0"},
  };
  // Two interfaces, then the gateway record (the default gateway as its third address) and the bond
  // record (the bond's address and mode; 255.255.255.255 when there is no bond).
  const Interface bonded[] = {
      {{0x02, 0, 0, 0, 0, 0x01}, "127.0.0.1", "255.255.255.0", Wire("255.255.255.255"), 1, 1000, "eth0"},
      {{0x02, 0, 0, 0, 0, 0x03}, "10.1.0.7", "255.255.254.0", Wire("255.255.255.255"), 0, 0, "eth1"},
      {{0, 0, 0, 0, 0, 0}, "255.255.255.255", "255.255.255.255", Wire("127.0.0.254"), 1, 0, "gateway"},
      {{0x02, 0, 0, 0, 0, 0x02}, "10.0.0.5", "255.255.255.0", 2, 1, 2000, "bond"},
  };
  bool bond_layout;
  {
    auto& a = Admin(s.emu());
    std::lock_guard<std::mutex> lock(a.mutex);
    bond_layout = a.bond_layout;
  }
  std::span<const Interface> interfaces = bond_layout ? std::span<const Interface>(bonded) : std::span<const Interface>(plain);
  ByteWriter w;
  // The leading count covers every record that follows, so the bond layout gives 4 although only
  // two of its records are plain interfaces. The body is then 1 + 4 * 40 = 161 bytes, against 81
  // for the plain layout.
  w.U8(static_cast<uint8_t>(interfaces.size()));
  for (auto& i : interfaces) AddInterface(w, i);
  if (flags == 1) {
    const char* routes[] = {"default via 127.0.0.254 dev eth0", "10.0.0.0/24 dev bond0"};
    // Unused slots are written as empty text, because the fields after the routes are found by
    // position: the table takes 48 * 53 = 2544 bytes however few routes there are.
    for (size_t r = 0; r < 48; ++r) w.FixedText(r < std::size(routes) ? routes[r] : "", 53);
    w.FixedText("public", 65).FixedText("admin@example.test", 256).FixedText("rack 7", 256);
    for (size_t t = 0; t < 16; ++t) {
      uint32_t a = t == 0 ? Wire("127.0.0.9") : t == 1 ? 0xFFFFFFFFu : 0;
      uint8_t b[4];
      std::memcpy(b, &a, 4);
      w.Bytes(b);
    }
  }
  size_t cut;
  {
    auto& a = Admin(s.emu());
    std::lock_guard<std::mutex> lock(a.mutex);
    // Limited to the body's size so that the subtraction below cannot wrap: a cut of 100 on the
    // 81-byte plain reply gives an empty body.
    cut = std::min(a.net_info_cut, w.size());
  }
  w.data().resize(w.size() - cut);
  reply.Ok(w.span());
}

// ----- control

ControlResult CtlIpFilter(Emulator& emu, const ControlArgs&) {
  IpFilter& f = Filter(emu);
  std::lock_guard<std::mutex> lock(f.mutex);
  std::string out = std::string("enabled=") + (f.enabled ? "1" : "0");
  for (auto& e : f.entries) out += " " + PercentEncode(e.user) + "@" + e.address;
  return ControlResult::Ok(out);
}

// Options that are absent leave their setting alone, so the command without arguments is a pure
// query.
ControlResult CtlAdminState(Emulator& emu, const ControlArgs& args) {
  auto& a = Admin(emu);
  std::lock_guard<std::mutex> lock(a.mutex);
  // Negative values become 0 before the cast, since -1 as a size_t would be a huge cut.
  if (args.Has("net-info-cut")) a.net_info_cut = static_cast<size_t>(std::max<int64_t>(0, args.GetInt("net-info-cut", 0)));
  if (args.Has("net-layout")) {
    std::string layout = args.Get("net-layout");
    if (layout != "plain" && layout != "bond") throw ControlError("net-layout=plain|bond");
    a.bond_layout = layout == "bond";
  }
  std::string nodes;
  // The snapshot is taken while the admin mutex is held, so code that runs under the replication
  // state's lock must not wait for this mutex.
  for (uint32_t n : ReplicationSnapshot(emu).nodes) nodes += (nodes.empty() ? "" : ",") + Dotted(n);
  return ControlResult::Ok("log-cache=" + std::to_string(a.log_cache) + " bundle-key=" + PercentEncode(a.bundle_key) +
                           " bundle-cert=" + PercentEncode(a.bundle_cert) + " nodes=" + (nodes.empty() ? "-" : nodes));
}

}  // namespace

std::string DottedIpv4(uint32_t wire) {
  in_addr a{};
  a.s_addr = wire;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint32_t WireIpv4(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

REGISTER_HSM_HANDLER_SPEC({.opcode = 515, .fn = HandleListSessions, .name = "list-sessions", .body = NoBody,
                           .permission = perm::kListUsers});
REGISTER_HSM_HANDLER_SPEC({.opcode = 519, .fn = HandleIpFilter, .name = "ip-filter", .permission = perm::kAll});
// No permission is set here because the query is open to users without perm::kAll; HandleLogCache
// checks it itself for operations 1 and 2.
REGISTER_HSM_HANDLER_SPEC({.opcode = 520, .fn = HandleLogCache, .name = "log-cache", .body = NoBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 63, .fn = HandleTlsBundle, .name = "tls-bundle", .permission = perm::kAll});
REGISTER_HSM_HANDLER_SPEC({.opcode = 510, .fn = HandleNetInfo, .name = "net-info", .body = NoBody});
REGISTER_HSM_CONTROL("ip-filter", CtlIpFilter, "ip-filter -> OK enabled=0|1 USER@ADDRESS ... (USER empty: any)");
REGISTER_HSM_CONTROL("admin-state", CtlAdminState,
                     "admin-state [net-info-cut=N] [net-layout=plain|bond] -> OK log-cache=0|1 bundle-key=K bundle-cert=C nodes=A,B|-");

}  // namespace hsmemu
