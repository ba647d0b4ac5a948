// The users and trusts requests: create (21), remove (22), permission mask and trust (23), list (24),
// mask and trust as seen by the caller (30), trust lists (36), blocking (507), M-of-N state (516),
// certificate binding (62), removal of a certificate or OATH token association (51) and the password policy (513).
#include <openssl/x509.h>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/users.h"
#include "objects/store.h"

namespace hsmemu {

namespace {

// Answers requests that create, remove, list, block and describe users, working on two stores: the
// user records in the emulator's state and the object store, which holds objects and trusts by
// user name. A handler parses its body, checks permission where the request needs it, and then
// reads records under a shared lock or changes them under an exclusive one. Calls into the object
// store come after that lock is released. A failed check throws a Refusal, which ends the request
// before its success reply.
constexpr uint32_t kTrustBits = 0xF;  // delete 1, read 2, create 4, update 8

// The reference points into the shared map, so callers hold the state's mutex for as long as they
// use it: shared to read, exclusive to change.
UserRecord& FindUser(Emulator& emu, const std::string& name) {
  auto it = emu.state().users.find(name);
  if (it == emu.state().users.end()) throw Refusal(err::kUserNotFound);
  return it->second;
}

// A user name field of 17 bytes: 1 to 16 characters, NUL-terminated.
std::string ReadUserName(ByteReader& in) {
  std::string name = in.FixedText(17);
  // CheckUserName returns an empty text for a good name. Only create and remove check the form of
  // a name; the other requests look the name up or compare it with the caller's.
  if (!CheckUserName(name).empty()) throw Refusal(err::kInvalidUserName);
  return name;
}

// Requests about another user need the user-administration permission; about oneself they do not.
void RequireSelfOrAdmin(Session& s, const std::string& name) {
  if (name != s.user() && !s.HasPermission(perm::kUserAdmin)) throw Refusal(err::kAccessDenied);
}

void HandleCreateUser(Session& s, const Request& req, ReplyWriter& reply) {
  // 38 bytes: a name field of 17, a password field of 17 and a 4-byte mask.
  if (req.body.size() != 38) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = ReadUserName(in);
  std::string password = in.FixedText(17);
  uint32_t mask = in.U32();
  if (int32_t code = CheckNewPassword(s.emu(), password, 16); code != 0) throw Refusal(code);
  UserRecord u;
  u.name = name;
  u.mask = mask;
  // The record is completed while still local, so the exclusive lock covers only the insertion.
  SetPassword(s.emu(), u, password);
  {
    std::unique_lock lock(s.emu().state().mutex());
    // Looking for a duplicate and inserting are one step under the lock, so of two requests for
    // the same name only one succeeds. The refusal must come before DropUser, or a duplicate
    // request would wipe the existing user's objects.
    if (!s.emu().state().users.emplace(name, std::move(u)).second) throw Refusal(err::kUserExists);
  }
  // A new user starts with an empty object space, even where a removed user of that name had objects.
  objects::Store(s).DropUser(name);
  s.emu().counters().Add("users_created");
  reply.Ok();
}

void HandleRemoveUser(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 18) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  // The byte before the name has one accepted value, 1.
  if (in.U8() != 1) throw Refusal(err::kInvalidPayload);
  std::string name = ReadUserName(in);
  if (name == MasterUser(s.emu())) throw Refusal(err::kCannotDeleteMaster);
  {
    std::unique_lock lock(s.emu().state().mutex());
    // An unknown name is refused here, before any objects are dropped.
    if (s.emu().state().users.erase(name) == 0) throw Refusal(err::kUserNotFound);
  }
  objects::Store(s).DropUser(name);
  s.emu().counters().Add("users_removed");
  reply.Ok();
}

// The caller grants the named user the trust of the low four bits over the caller's objects (0 removes
// it); with the user-administration permission the other bits become the named user's permission mask.
void HandleSetMaskAndTrust(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 21) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  uint32_t mask = in.U32();
  {
    std::unique_lock lock(s.emu().state().mutex());
    // The lookup runs for callers without the permission too, so an unknown name is refused before
    // a trust is set for it.
    UserRecord& u = FindUser(s.emu(), name);
    // The trust bits never enter the record here. With mask 0x2005 an administrator stores 0x2000
    // and grants trust 5, that is delete and create. For other callers the upper bits are ignored
    // without an error.
    if (s.HasPermission(perm::kUserAdmin)) u.mask = mask & ~kTrustBits;
  }
  // A session without a user has no objects to share, and no trust is recorded for oneself; both
  // cases still answer OK.
  if (!s.user().empty() && name != s.user()) objects::Store(s).SetTrust(s.user(), name, mask & kTrustBits);
  reply.Ok();
}

// The names are copied under the lock and sent after it is released, so a slow client does not
// hold up changes to users. Each name goes out as its own reply, ended by a NUL.
void HandleListUsers(Session& s, const Request&, ReplyWriter& reply) {
  std::vector<std::string> names;
  {
    std::shared_lock lock(s.emu().state().mutex());
    for (auto& [name, u] : s.emu().state().users) names.push_back(name);
  }
  for (auto& name : names) {
    ByteWriter w;
    w.Text(name).U8(0);
    // A false result ends the list early, without the end-of-list reply.
    if (!reply.Ok(w.span())) return;
  }
  reply.EndOfList();
}

// The named user's permission mask, its low four bits replaced by the trust it holds on the caller's objects.
void HandleUserMask(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 17) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  uint32_t mask;
  {
    std::shared_lock lock(s.emu().state().mutex());
    // Creation stores the mask whole, so its low four bits are cleared before the trust goes in: a
    // stored 0x2003 with trust 2 gives 0x2002.
    mask = FindUser(s.emu(), name).mask & ~kTrustBits;
  }
  mask |= objects::Store(s).Trust(s.user(), name) & kTrustBits;
  reply.Ok(ByteWriter().U32(mask).span());
}

void HandleListTrusts(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 18) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  uint8_t direction = in.U8();
  std::string name = in.FixedText(17);
  if (direction != 1 && direction != 2) throw Refusal(err::kInvalidPayload);
  // Users may list their own trusts; for another name it takes the list permission, not user
  // administration.
  if (name != s.user() && !s.HasPermission(perm::kListUsers)) throw Refusal(err::kAccessDenied);
  {
    std::shared_lock lock(s.emu().state().mutex());
    // Called only for its refusal: an unknown name gives an error instead of an empty list.
    FindUser(s.emu(), name);
  }
  auto& store = objects::Store(s);
  auto relations = direction == 1 ? store.Trusters(name) : store.Trustees(name);
  for (auto& [other, bits] : relations) {
    ByteWriter w;
    // The trust fills the first of four bytes, and the name follows with its NUL. For "bob" with
    // trust 6 that is 06 00 00 00, then the three letters and 00: eight bytes.
    w.U8(static_cast<uint8_t>(bits)).Zeros(3).Text(other).U8(0);
    if (!reply.Ok(w.span())) return;
  }
  reply.EndOfList();
}

// Operation 0 unblocks, 1 blocks and 2 reads the failure count. Users may read their own count,
// but blocking or unblocking takes the administration permission even for oneself.
void HandleBlockUser(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 18) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  uint8_t op = in.U8();
  if (op > 2) throw Refusal(err::kInvalidPayload);
  if (op == 2) {
    RequireSelfOrAdmin(s, name);
  } else if (!s.HasPermission(perm::kUserAdmin)) {
    throw Refusal(err::kAccessDenied);
  }
  uint32_t failures = 0;
  {
    std::unique_lock lock(s.emu().state().mutex());
    UserRecord& u = FindUser(s.emu(), name);
    if (op == 1) u.blocked = true;
    // The comma makes both assignments depend on the condition: unblocking also resets the failure
    // count, while blocking leaves it as it was.
    if (op == 0) u.blocked = false, u.failures = 0;
    failures = u.failures;
  }
  if (op == 2) {
    reply.Ok(ByteWriter().U32(failures).span());
  } else {
    reply.Ok();
  }
}

// State and mask are copied under one lock, so the two belong together. The mask is sent as
// stored, without the caller's trust mixed in as in the user-mask request.
void HandlePartitionState(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 17) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  RequireSelfOrAdmin(s, name);
  uint32_t state, mask;
  {
    std::shared_lock lock(s.emu().state().mutex());
    const UserRecord& u = FindUser(s.emu(), name);
    state = u.partition_state;
    mask = u.mask;
  }
  reply.Ok(ByteWriter().U32(state).U32(mask).span());
}

void HandleBindCertificate(Session& s, const Request& req, ReplyWriter& reply) {
  // At least one certificate byte must follow the name.
  if (req.body.size() <= 17) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  RequireSelfOrAdmin(s, name);
  auto der = in.Rest();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the data. A
  // certificate of 800 bytes with one stray byte after it stops at 800 of 801 and is refused.
  bool whole = cert != nullptr && p == der.data() + der.size();
  // The parsed form serves only as a check, since the DER bytes are what is stored. X509_free
  // accepts a null pointer, so a failed parse needs no branch.
  X509_free(cert);
  if (!whole) throw Refusal(err::kInvalidPayload);
  {
    std::unique_lock lock(s.emu().state().mutex());
    // The length is passed because DER may contain zero bytes. An earlier certificate is replaced.
    FindUser(s.emu(), name).certificate.assign(reinterpret_cast<const char*>(der.data()), der.size());
  }
  reply.Ok();
}

constexpr int32_t kOathAssociation = 17;
constexpr int32_t kCertificateAssociation = 18;
constexpr uint32_t kOathMaskBit = 0x20000000;
// Both kinds send the same 17-byte name, so the body length is fixed and does not follow the
// length word, even when that is 18.
int64_t UserNameBody(int32_t) { return 17; }  // the length word carries the kind of association

void HandleRemoveAssociation(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.length_word != kCertificateAssociation && req.length_word != kOathAssociation) {
    throw Refusal(err::kInvalidPayload);
  }
  ByteReader in(req.body);
  std::string name = in.FixedText(17);
  RequireSelfOrAdmin(s, name);
  {
    std::unique_lock lock(s.emu().state().mutex());
    UserRecord& u = FindUser(s.emu(), name);
    if (req.length_word == kCertificateAssociation) {
      u.certificate.clear();
    } else {
      // The seed is wiped before the new token replaces it, because assignment alone does not
      // promise to clear the old bytes.
      crypto::Cleanse(u.oath.seed.data(), u.oath.seed.size());
      u.oath = OathToken{};
      // The mask bit is cleared under the same lock as the token, so no reader holding the lock
      // sees one without the other.
      u.mask &= ~kOathMaskBit;
    }
  }
  reply.Ok();
}

void HandlePasswordPolicy(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 8) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  uint8_t op = in.U8();
  PasswordPolicy policy;
  // The policy bytes are read for a query as well, which must therefore send them; their values
  // are then overwritten by the current policy.
  auto bytes = in.Bytes(policy.size());
  std::copy(bytes.begin(), bytes.end(), policy.begin());
  if (op == 2) {
    policy = GetPolicy(s.emu());
    reply.Ok(policy);
    return;
  }
  // Queries have returned by now, so the administration permission is needed only to set a policy.
  // An unknown operation is refused as a bad payload whoever sends it.
  if (op != 1) throw Refusal(err::kInvalidPayload);
  if (!s.HasPermission(perm::kUserAdmin)) throw Refusal(err::kAccessDenied);
  if (!SetPolicy(s.emu(), policy)) throw Refusal(err::kInvalidPayload);
  reply.Ok();
}

}  // namespace

// The body carries the new user's password as text, and this request is the one here that sets the
// login and TLS flags explicitly.
REGISTER_HSM_HANDLER_SPEC({.opcode = 21, .fn = HandleCreateUser, .name = "create-user",
                           .flags = kNeedsLogin | kNeedsTls, .permission = perm::kUserAdmin});
REGISTER_HSM_HANDLER_SPEC({.opcode = 22, .fn = HandleRemoveUser, .name = "remove-user",
                           .permission = perm::kUserAdmin});
// No permission is set because any caller may grant trust over their own objects; the handler
// checks for administration before it changes the mask.
REGISTER_HSM_HANDLER_SPEC({.opcode = 23, .fn = HandleSetMaskAndTrust, .name = "set-user-mask"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 24, .fn = HandleListUsers, .name = "list-users", .body = NoBody,
                           .permission = perm::kListUsers});
REGISTER_HSM_HANDLER_SPEC({.opcode = 30, .fn = HandleUserMask, .name = "user-mask"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 36, .fn = HandleListTrusts, .name = "list-trusts"});
// The permission depends on the operation and the name, so the handler checks it, not the
// registration.
REGISTER_HSM_HANDLER_SPEC({.opcode = 507, .fn = HandleBlockUser, .name = "block-user"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 516, .fn = HandlePartitionState, .name = "partition-state"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 62, .fn = HandleBindCertificate, .name = "bind-certificate"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 51, .fn = HandleRemoveAssociation, .name = "remove-association",
                           .body = UserNameBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 513, .fn = HandlePasswordPolicy, .name = "password-policy"});

}  // namespace hsmemu
