// Requests 54 (read or change an object's metadata) and 55 (search by metadata), and the control
// command meta-get. The contract is written down in docs/emulator.md ("Object metadata").
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/percent.h"
#include "core/reply.h"
#include "core/session.h"
#include "metadata/metadata.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::metadata {
namespace {

using objects::Access;
using objects::Object;

constexpr int32_t kCannotParse = 5593;      // D_ERR_CANNOT_PARSE_JSON
constexpr int32_t kCannotChangeOwned = 5597;  // D_ERR_CANNOT_CHANGE_OEM_JSON
constexpr int32_t kCannotMerge = 5598;      // D_ERR_CANNOT_MERGE_JSON

enum : uint8_t { kRead = 1, kUpdate = 3, kReplace = 4 };

// The name under which `user` reads an object: bare for its own, "owner/name" for another's.
std::string ShownName(const std::string& user, const Object& o) {
  return o.owner == user ? o.name : o.owner + "/" + o.name;
}

// The set after a change of operation `op` with the members `given`; throws Refusal and leaves
// `current` as it was when the change cannot be made.
std::shared_ptr<const MetadataSet> Changed(const MetadataSet& current, const Object& o, const std::string& shown,
                                           uint8_t op, const Json& given) {
  const Json view = ReaderView(current, shown);
  auto next = std::make_shared<MetadataSet>(current);
  if (op == kReplace) next->stored = Json::object();
  for (auto it = given.begin(); it != given.end(); ++it) {
    if (IsOwned(it.key(), current.certificate)) {
      // The HSM's own members may be given back as they are (a set read, changed and written whole).
      auto own = view.find(it.key());
      if (own == view.end() || !Equal(*own, it.value())) throw Refusal(kCannotChangeOwned);
      continue;
    }
    next->stored[it.key()] = it.value();
  }
  // Every reader must be able to read the set: count the name in its longest form.
  if (Text(ReaderView(*next, o.owner + "/" + o.name)).size() > kMaxJson) throw Refusal(kCannotMerge);
  return next;
}

// {54, 51 + n}: operation, name field of 50 bytes, n bytes of JSON text for operations 3 and 4.
void HandleManage(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const uint8_t op = in.U8();
  const std::string name = objects::ReadIdField(in, objects::kLongIdField);
  const std::span<const uint8_t> text = in.Rest();
  objects::ObjectStore& store = objects::Store(session);
  const std::string& user = session.user();
  if (op == kRead) {
    if (!text.empty()) throw Refusal(err::kInvalidPayload);
    Object o = store.Get(user, name, Access::kRead);
    reply.OkText(Text(ReaderView(*o.metadata, ShownName(user, o))));
    return;
  }
  if (op != kUpdate && op != kReplace) throw Refusal(err::kInvalidOperation);
  if (text.size() > kMaxJson) throw Refusal(kCannotMerge);
  const Json given = ParseObject(text);
  store.Update(user, name, Access::kUpdate, [&](Object& o) {
    o.metadata = Changed(*o.metadata, o, ShownName(user, o), op, given);
  });
  reply.Ok();
}

// {55, n}: the query's JSON text. Answers one reply per matching object, then the end of the list.
void HandleSearch(Session& session, const Request& request, ReplyWriter& reply) {
  Json query = Json::object();
  if (request.body.size() > kMaxJson) {
    reply.Error(kCannotMerge);
    return;
  }
  if (!request.body.empty()) {
    try {
      query = ParseObject(request.body);
    } catch (const Refusal& r) {
      reply.Error(r.code);
      return;
    }
  }
  // The matches are taken under the store's lock and written after it, so that a slow reader holds
  // up nobody.
  std::vector<std::pair<std::string, std::shared_ptr<const MetadataSet>>> found;
  const std::string& user = session.user();
  objects::Store(session).ForEachVisible(user, [&](const Object& o) {
    std::string shown = ShownName(user, o);
    if (o.metadata && Matches(*o.metadata, shown, query)) found.emplace_back(std::move(shown), o.metadata);
  });
  session.emu().counters().Add("metadata.search_results", static_cast<int64_t>(found.size()));
  for (auto& [shown, set] : found) {
    if (!reply.OkText(Text(ReaderView(*set, shown)))) return;  // the client left
  }
  reply.EndOfList();
}

// meta-get owner=U name=N -> the set as its owner reads it.
ControlResult CtlMetaGet(Emulator& emu, const ControlArgs& args) {
  Object o;
  if (!objects::Store(emu).Find(args.Get("owner"), args.Get("name"), &o)) return ControlResult::Error("no such object");
  return ControlResult::Ok(percent::Encode(Text(ReaderView(*o.metadata, o.name))));
}

}  // namespace
}  // namespace hsmemu::metadata

REGISTER_HSM_HANDLER_SPEC({.opcode = 54, .fn = hsmemu::metadata::HandleManage, .name = "object metadata"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 55, .fn = hsmemu::metadata::HandleSearch, .name = "find by metadata"});
REGISTER_HSM_CONTROL("meta-get", hsmemu::metadata::CtlMetaGet,
                     "meta-get owner=U name=N -> the object's metadata as its owner reads it (percent-encoded)");
