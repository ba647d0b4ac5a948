// PKCS #11 map objects (kind 120): create (38), read (39), list (40) and the masked update (41). The value
// of a map is its 506-byte record, kept as sent; the HSM does not look inside it except to merge an update.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/reply.h"
#include "core/session.h"
#include "objects/kinds.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::objects {
namespace {

inline constexpr size_t kP11RecordSize = 506;

// The record's fields in order, one update-mask bit each (bit i is field i): target[50], associate[50],
// uint32 class, application[129], {uint8 id length, id[128]}, label[129], uint8 trusted, uint8 wrap with
// trusted, uint8 local, uint32 certificate category, uint32 Java MIDP security domain, uint32 key
// generation mechanism.
struct FieldSpan {
  size_t offset, size;
};
inline constexpr FieldSpan kFields[] = {{0, 50},   {50, 50},  {100, 4}, {104, 129}, {233, 129}, {362, 129},
                                        {491, 1},  {492, 1},  {493, 1}, {494, 4},   {498, 4},   {502, 4}};
static_assert(kFields[11].offset + kFields[11].size == kP11RecordSize);

std::vector<uint8_t> ReadRecord(ByteReader& in) {
  if (in.remaining() != kP11RecordSize) throw Refusal(code::kInvalidPayload);
  auto rec = in.Rest();
  return {rec.begin(), rec.end()};
}

void RequireP11Map(const Object& o) {
  if (o.alg_id != kind::kPkcs11Map) throw Refusal(code::kInvalidOperation);
}

// {38, 506 + 34}: id[33], uint8 temporary flag, then the record.
void HandleCreateP11Map(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, kShortIdField);
  uint8_t temporary = in.U8();
  Object object;
  object.alg_id = kind::kPkcs11Map;
  object.attributes = temporary != 0 ? attr::kTemporary : 0;
  object.material = Material::FromBytes(ReadRecord(in));
  Store(session).Insert(session.user(), name, std::move(object));
  reply.Ok();
}

// {39, 33 | 50}: id field -> the record.
void HandleReadP11Map(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, IdFieldWidth(request.body.size(), 0));
  Object o = Store(session).Use(session.user(), name);
  RequireP11Map(o);
  reply.Ok(o.material->bytes());
}

// {40, 0}: the names of the maps the user can see, as request 16 lists objects.
void HandleListP11Maps(Session& session, const Request&, ReplyWriter& reply) {
  std::vector<std::string> names;
  Store(session).ForEachVisible(session.user(), [&](const Object& o) {
    if (o.alg_id == kind::kPkcs11Map) names.push_back(o.owner == session.user() ? o.name : o.owner + "/" + o.name);
  });
  SendNameList(reply, names);
}

// {41, 506 + 37}: id[33], uint32 update mask, then the record. Each mask bit replaces one field of the
// stored record with the one sent; bits above 11 name no field and are ignored.
void HandleUpdateP11Map(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, kShortIdField);
  uint32_t mask = in.U32();
  std::vector<uint8_t> update = ReadRecord(in);
  Store(session).Update(session.user(), name, Access::kUpdate, [&](Object& o) {
    RequireP11Map(o);
    if (o.blocked) throw Refusal(code::kBlocked);
    std::vector<uint8_t> merged = o.material->bytes();
    if (merged.size() != kP11RecordSize) throw Refusal(code::kUnknown);  // a record placed by hand, not a map
    for (size_t bit = 0; bit < std::size(kFields); ++bit) {
      if ((mask & (1u << bit)) == 0) continue;
      const FieldSpan& f = kFields[bit];
      std::copy_n(update.begin() + static_cast<std::ptrdiff_t>(f.offset), f.size,
                  merged.begin() + static_cast<std::ptrdiff_t>(f.offset));
    }
    o.material = Material::FromBytes(std::move(merged));
    o.last_change = NowSeconds();
  });
  reply.Ok();
}

}  // namespace
}  // namespace hsmemu::objects

REGISTER_HSM_HANDLER_SPEC({.opcode = 38, .fn = hsmemu::objects::HandleCreateP11Map, .name = "create PKCS #11 map"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 39, .fn = hsmemu::objects::HandleReadP11Map, .name = "read PKCS #11 map"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 40, .fn = hsmemu::objects::HandleListP11Maps, .name = "list PKCS #11 maps",
                           .body = hsmemu::NoBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 41, .fn = hsmemu::objects::HandleUpdateP11Map, .name = "update PKCS #11 map"});
