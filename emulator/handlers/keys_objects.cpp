// Key generation and the object requests of the key handles: create key (2), remove (3, 34),
// object information (4), public-key export (9), object read (20), maps (33, 35), rename (53),
// SP 800-57 information (64) and the object block state (514).
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "objects/keys.h"
#include "objects/kinds.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::objects {
namespace {

// Tests only: with --rsa-fixture-dir, RSA keys with the exponent 65537 of a size whose file
// rsa<bits>.pem is in that folder are read from it instead of being generated (large keys take long).
std::shared_ptr<const Material> FixtureOrGenerate(Emulator& emu, uint32_t alg_id, uint32_t attributes) {
  const std::string& dir = emu.Option("rsa-fixture-dir");
  AlgInfo info = LookupAlg(alg_id);
  if (!dir.empty() && info.family == Family::kRsa && (attributes & attr::kRsaExponent3) == 0) {
    std::string path = dir + "/rsa" + std::to_string(info.key_bytes * 8) + ".pem";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      if (pkey != nullptr && KeyPairAlgId(pkey) == alg_id) return Material::FromKey(pkey);
      EVP_PKEY_free(pkey);
    }
  }
  return GenerateKey(alg_id, attributes);
}

// {2, 41 | 58}: int32 alg_id, uint32 attributes, id field.
void HandleCreateKey(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  size_t width = IdFieldWidth(request.body.size(), 8);
  uint32_t alg_id = in.U32();
  uint32_t attributes = in.U32();
  std::string name = ReadIdField(in, width);
  ObjectStore& store = Store(session);
  store.CheckCreate(session.user(), name);  // a taken name is refused before the generator runs
  Object object;
  object.alg_id = alg_id;
  object.attributes = attributes;
  object.material = FixtureOrGenerate(session.emu(), alg_id, attributes);
  object.local = true;
  store.Insert(session.user(), name, std::move(object));
  reply.Ok();
}

// {3 | 34, 33 | 50}: id field.
void HandleRemove(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, IdFieldWidth(request.body.size(), 0));
  if (request.opcode == 34) {
    Store(session).Remove(session.user(), name, [](const Object& o) {
      if (!IsMapKind(o.alg_id)) throw Refusal(code::kInvalidOperation);
    });
  } else {
    Store(session).Remove(session.user(), name);
  }
  reply.Ok();
}

// {4, 33 | 50}: id field -> uint32 version, uint32 type, uint32 attributes.
void HandleObjectInfo(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, IdFieldWidth(request.body.size(), 0));
  Object o = Store(session).Get(session.user(), name, Access::kRead);
  ByteWriter out;
  out.U32(o.version).U32(o.alg_id).U32(o.attributes);
  reply.Ok(out.span());
}

// {9, (33 | 50) | form}: id field; form 0x80000000 asks for SubjectPublicKeyInfo.
void HandleExportPublicKey(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, IdFieldWidth(request.body.size(), 0));
  bool spki = (static_cast<uint32_t>(request.length_word) & 0x80000000u) != 0;
  Object o = Store(session).Use(session.user(), name);
  Family family = LookupAlg(o.alg_id).family;
  if (!IsKeyPairFamily(family) && family != Family::kPublic) throw Refusal(code::kInvalidKey);
  reply.Ok(PublicKeyDer(o, spki));
}

// {20, 33 | 50}: id field -> the object's bytes.
void HandleObjectRead(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, IdFieldWidth(request.body.size(), 0));
  Object o = Store(session).Use(session.user(), name);
  std::vector<uint8_t> bytes = ObjectReadBytes(o);
  reply.Ok(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

// {33, 107}: map id[33], int32 type1, id1[33], int32 type2, id2[33]. The value kept is the 74-byte map
// record {type1, id1, type2, id2}; the objects named need not exist.
void HandleCreateMap(Session& session, const Request& request, ReplyWriter& reply) {
  if (request.body.size() != kShortIdField + 4 + kShortIdField + 4 + kShortIdField) throw Refusal(code::kInvalidPayload);
  ByteReader in(request.body);
  std::string name = ReadIdField(in, kShortIdField);
  auto value = in.Rest();
  Object object;
  object.alg_id = kind::kMap;
  object.material = Material::FromBytes(std::vector<uint8_t>(value.begin(), value.end()));
  Store(session).Insert(session.user(), name, std::move(object));
  reply.Ok();
}

// {35, 33 | 50}: id field -> the map record (74 bytes for map, 108 for the long form).
void HandleMapValue(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, IdFieldWidth(request.body.size(), 0));
  Object o = Store(session).Use(session.user(), name);
  if (!IsMapKind(o.alg_id)) throw Refusal(code::kInvalidOperation);
  reply.Ok(o.material->bytes());
}

// {53, 100}: old id[50], new id[50].
void HandleRename(Session& session, const Request& request, ReplyWriter& reply) {
  if (request.body.size() != 2 * kLongIdField) throw Refusal(code::kInvalidPayload);
  ByteReader in(request.body);
  std::string from = ReadIdField(in, kLongIdField);
  std::string to = ReadIdField(in, kLongIdField);
  Store(session).Rename(session.user(), from, to);
  reply.Ok();
}

// {64, 50}: id[50] -> 89 bytes: eleven uint64 (key_init, key_active, key_proc_s, key_protect_s,
// key_deactivation, key_c_occur, key_compromised, key_archive, key_last_change, key_orig_creation,
// key_mask) and the state byte.
void HandleSp80057Info(Session& session, const Request& request, ReplyWriter& reply) {
  if (request.body.size() != kLongIdField) throw Refusal(code::kInvalidPayload);
  ByteReader in(request.body);
  std::string name = ReadIdField(in, kLongIdField);
  Object o = Store(session).Get(session.user(), name, Access::kRead);
  enum : uint64_t { kInit = 1, kActive = 2, kLastChange = 1u << 8, kOrigCreation = 1u << 9 };
  ByteWriter out;
  out.U64(static_cast<uint64_t>(o.created));      // key_init
  out.U64(static_cast<uint64_t>(o.created));      // key_active
  for (int i = 0; i < 6; ++i) out.U64(0);         // key_proc_s .. key_archive: no such events
  out.U64(static_cast<uint64_t>(o.last_change));  // key_last_change
  out.U64(static_cast<uint64_t>(o.created));      // key_orig_creation
  out.U64(kInit | kActive | kLastChange | kOrigCreation);  // key_mask: the dates present
  out.U8(o.blocked ? 2 : 1);                      // key_state: 1 active, 2 suspended (blocked)
  reply.Ok(out.span());
}

// {514, 34 | 51}: id field, operation byte (0xFF block, 0x00 unblock, 0xFE query -> 1 byte).
void HandleBlockState(Session& session, const Request& request, ReplyWriter& reply) {
  size_t width = IdFieldWidth(request.body.size(), 1);
  ByteReader in(request.body);
  std::string name = ReadIdField(in, width);
  uint8_t op = in.U8();
  ObjectStore& store = Store(session);
  switch (op) {
    case 0xFF: store.SetBlocked(session.user(), name, true); break;
    case 0x00: store.SetBlocked(session.user(), name, false); break;
    case 0xFE: {
      Object o = store.Get(session.user(), name, Access::kRead);
      const uint8_t state = o.blocked ? 0xFF : 0x00;
      reply.Ok(std::span<const uint8_t>(&state, 1));
      return;
    }
    default: throw Refusal(code::kInvalidPayload);
  }
  reply.Ok();
}

}  // namespace
}  // namespace hsmemu::objects

REGISTER_HSM_OPTION("rsa-fixture-dir", "",
                    "tests only: folder of RSA keys rsa<bits>.pem that key generation takes instead of generating "
                    "keys of those sizes with the exponent 65537");
REGISTER_HSM_HANDLER_SPEC({.opcode = 2, .fn = hsmemu::objects::HandleCreateKey, .name = "create key"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 3, .fn = hsmemu::objects::HandleRemove, .name = "remove object"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 4, .fn = hsmemu::objects::HandleObjectInfo, .name = "object information"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 9,
                           .fn = hsmemu::objects::HandleExportPublicKey,
                           .name = "export public key",
                           .body = hsmemu::BodyIsLengthLow31});
REGISTER_HSM_HANDLER_SPEC({.opcode = 20, .fn = hsmemu::objects::HandleObjectRead, .name = "read object"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 33, .fn = hsmemu::objects::HandleCreateMap, .name = "create map"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 34, .fn = hsmemu::objects::HandleRemove, .name = "remove map object"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 35, .fn = hsmemu::objects::HandleMapValue, .name = "map value"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 53, .fn = hsmemu::objects::HandleRename, .name = "rename object"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 64, .fn = hsmemu::objects::HandleSp80057Info, .name = "SP 800-57 information"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 514, .fn = hsmemu::objects::HandleBlockState, .name = "object block state"});
