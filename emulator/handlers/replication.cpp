// Replication: the refresh of the replication service (517), node messages (518) and the replication
// block of the information record (503). Tests shape the block and the answers to node tests with the
// control command "replication".
#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/registry_internal.h"
#include "core/reply.h"
#include "core/session.h"
#include "handlers/hsm_state.h"

namespace hsmemu {

namespace {

// Keeps one block of replication data per emulator and lets two sides work on it: clients through
// the node message, and tests through the control command. A node message adds, removes, tests or
// reports a node, while the control command overwrites chosen fields and plans which node tests
// fail. ReplicationSnapshot hands a copy of the block to other code. These paths meet in one
// ReplicationState, and each takes its mutex before touching a field.
constexpr uint8_t kNodeTest = 1, kNodeDown = 2, kNodeAdd = 3, kNodeRemove = 4;
constexpr size_t kMaxNodes = 255;

// The mutex guards the other three members. Addresses are kept in the byte order they have on the
// wire, so a node from a message and one typed as dotted text compare equal.
struct ReplicationState {
  std::mutex mutex;
  ReplicationInfo info;
  std::map<uint32_t, int32_t> test_failures;  // address -> the code a test of it answers
  std::vector<uint32_t> reported_down;
};

// The reference comes back unlocked; the caller takes its mutex before using the fields.
ReplicationState& Replication(Emulator& emu) { return emu.state().Extension<ReplicationState>(); }

uint32_t WireOf(const std::string& dotted) {
  uint32_t wire = WireIpv4(dotted);
  if (wire == 0) throw ControlError("not a dotted IPv4 address: " + dotted);
  return wire;
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // Empty pieces are dropped: "A,,B," gives A and B, and an empty text gives an empty list. The
  // last piece ends at the text's end, which puts `at` one past it and stops the loop.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (comma > at) out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// Only counts the request; the replication block stays as it is.
void HandleReplicationUpdate(Session& s, const Request&, ReplyWriter& reply) {
  s.emu().counters().Add("replication_updates");
  reply.Ok();
}

void HandleReplicationNode(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 5) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  uint8_t kind = in.U8();
  auto b = in.Bytes(4);
  uint32_t address;
  // Copied byte for byte, not read as a number, so the address keeps its wire order.
  std::memcpy(&address, b.data(), 4);
  if (address == 0 || address == 0xFFFFFFFFu) throw Refusal(err::kInvalidPayload);
  auto& r = Replication(s.emu());
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& nodes = r.info.nodes;
  auto it = std::find(nodes.begin(), nodes.end(), address);
  switch (kind) {
    case kNodeTest: {
      // Counted before the planned failure is looked up, so failing tests count too. The node need
      // not be in the list to be tested.
      s.emu().counters().Add("replication_tests");
      auto failure = r.test_failures.find(address);
      if (failure != r.test_failures.end()) throw Refusal(failure->second);
      break;
    }
    case kNodeDown:
      // A report leaves the node list alone, and repeated reports of one node are all kept.
      r.reported_down.push_back(address);
      break;
    case kNodeAdd:
      // A node already listed, or one more than 255, changes nothing and is still answered with
      // OK. Removing an unlisted node behaves the same way.
      if (it == nodes.end() && nodes.size() < kMaxNodes) nodes.push_back(address);
      break;
    case kNodeRemove:
      if (it != nodes.end()) nodes.erase(it);
      break;
    default:
      throw Refusal(err::kInvalidPayload);
  }
  reply.Ok();
}

uint64_t HexWord(const std::string& text) {
  // The digit check also keeps out signs, blanks and "0x", which stoull would accept. Sixteen
  // digits fill exactly 64 bits, so the conversion cannot overflow.
  if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    throw ControlError("want up to 16 hex digits: " + text);
  }
  return std::stoull(text, nullptr, 16);
}

// Only the arguments given change anything; without any, the command just reports. The lock is
// held throughout, so a snapshot cannot see half of a command's changes.
ControlResult CtlReplication(Emulator& emu, const ControlArgs& args) {
  auto& r = Replication(emu);
  std::lock_guard<std::mutex> lock(r.mutex);
  ReplicationInfo& i = r.info;
  if (args.Has("nodes")) {
    i.nodes.clear();
    for (auto& a : SplitComma(args.Get("nodes"))) {
      // "nodes=-" therefore empties the list.
      if (a != "-") i.nodes.push_back(WireOf(a));
    }
  }
  if (args.Has("domain")) i.domain = args.Get("domain");
  if (args.Has("bind")) i.bound_interface = static_cast<uint32_t>(args.GetInt("bind", 0));
  if (args.Has("manager")) i.manager_pulse = static_cast<uint32_t>(args.GetInt("manager", 0));
  if (args.Has("recovery")) i.recovery_pulse = static_cast<uint32_t>(args.GetInt("recovery", 0));
  if (args.Has("sync-point")) i.sync_point = HexWord(args.Get("sync-point"));
  if (args.Has("sync-counter")) i.sync_counter = static_cast<uint16_t>(args.GetInt("sync-counter", 0));
  if (args.Has("pending-id")) i.pending_id = HexWord(args.Get("pending-id"));
  if (args.Has("pending-time")) i.pending_time = args.GetInt("pending-time", 0);
  if (args.Has("pending-type")) i.pending_type = static_cast<uint64_t>(args.GetInt("pending-type", 0));
  if (args.Has("pending-state")) i.pending_state = static_cast<uint32_t>(args.GetInt("pending-state", 0));
  if (args.Has("pending-nodes")) {
    i.pending_nodes.clear();
    for (auto& a : SplitComma(args.Get("pending-nodes"))) {
      bool flagged = a.size() > 2 && a.compare(a.size() - 2, 2, ":P") == 0;
      i.pending_nodes.emplace_back(WireOf(flagged ? a.substr(0, a.size() - 2) : a), flagged ? 1u : 0u);
    }
  }
  if (args.Has("fail")) {
    std::string spec = args.Get("fail");
    size_t colon = spec.find(':');
    if (colon == std::string::npos) throw ControlError("fail=ADDRESS:CODE");
    r.test_failures[WireOf(spec.substr(0, colon))] = static_cast<int32_t>(std::stol(spec.substr(colon + 1)));
  }
  // The argument's presence counts, not its value. It runs after "fail", so a command with both
  // leaves no planned failures.
  if (args.Has("clear-failures")) r.test_failures.clear();
  std::string nodes, down;
  for (uint32_t n : i.nodes) nodes += (nodes.empty() ? "" : ",") + DottedIpv4(n);
  for (uint32_t n : r.reported_down) down += (down.empty() ? "" : ",") + DottedIpv4(n);
  return ControlResult::Ok("nodes=" + (nodes.empty() ? std::string("-") : nodes) +
                           " down=" + (down.empty() ? std::string("-") : down));
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it without locking. The mutex is not
// recursive: do not call this while holding it.
ReplicationInfo ReplicationSnapshot(Emulator& emu) {
  auto& r = Replication(emu);
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.info;
}

REGISTER_HSM_HANDLER_SPEC({.opcode = 517, .fn = HandleReplicationUpdate, .name = "replication-update",
                           .body = NoBody, .permission = perm::kAll});
// No body rule is given here; the handler itself insists on five bytes.
REGISTER_HSM_HANDLER_SPEC({.opcode = 518, .fn = HandleReplicationNode, .name = "replication-node",
                           .permission = perm::kAll});
REGISTER_HSM_CONTROL("replication", CtlReplication,
                     "replication [nodes=A,B|-] [domain=T] [bind=N] [manager=N] [recovery=N] [sync-point=HEX] "
                     "[sync-counter=N] [pending-id=HEX] [pending-time=N] [pending-type=N] [pending-state=N] "
                     "[pending-nodes=A[:P],B] [fail=A:CODE] [clear-failures=1] -> OK nodes=A,B|- down=A,B|-");

}  // namespace hsmemu
