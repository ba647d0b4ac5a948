// The HSM's object store: keys, public keys, certificates, files and maps, each owned by one user.
//
// Names: a user addresses its own objects by their bare name and another user's object as
// "owner/name" (the first "/" splits the two). Another user's object is visible only when its owner
// trusts the caller (trust bits below); without any trust the object is reported missing (5004), with
// trust that lacks the bit an operation needs the answer is 5002.
//
// Handlers reach the store through Store(session) and use the Get/Use/Insert/... methods, which do
// the access checks and throw hsmemu::Refusal with the HSM's code. Objects are returned by value; the
// key material inside is immutable and shared (std::shared_ptr), so an operation may keep using a key
// that another connection removes meanwhile. Thread-safe.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/errors.h"

namespace hsmemu {
class Session;
class Emulator;
}  // namespace hsmemu

namespace hsmemu::metadata {
struct MetadataSet;  // emulator/metadata/metadata.h
}  // namespace hsmemu::metadata

namespace hsmemu::objects {

// Store error codes: the emulator's one table.
namespace code = ::hsmemu::err;

// Trust bits an owner grants another user on all of its objects.
namespace trust {
inline constexpr uint32_t kDelete = 1;  // delete (and read)
inline constexpr uint32_t kRead = 2;
inline constexpr uint32_t kCreate = 4;  // create (and read)
inline constexpr uint32_t kUpdate = 8;
}  // namespace trust

// Longest object name on the wire (a 50-byte field with its NUL).
inline constexpr size_t kMaxNameLength = 49;

// Immutable content of an object. Symmetric and HMAC keys, files, certificates and maps are bytes;
// key pairs and public keys are an OpenSSL key (public keys also keep the DER they were stored as).
class Material {
 public:
  static std::shared_ptr<const Material> FromBytes(std::vector<uint8_t> bytes);
  // Takes ownership of `pkey`.
  static std::shared_ptr<const Material> FromKey(EVP_PKEY* pkey, std::vector<uint8_t> bytes = {});
  ~Material();
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  EVP_PKEY* pkey() const { return pkey_; }  // null for byte objects

 private:
  Material() = default;
  std::vector<uint8_t> bytes_;
  EVP_PKEY* pkey_ = nullptr;
};

struct Object {
  std::string owner;
  std::string name;
  uint32_t alg_id = 0;      // the key's id or the object's kind, as request 4 reports it
  uint32_t attributes = 0;  // key attribute flags
  uint32_t version = 1;
  bool blocked = false;
  int64_t created = 0;      // seconds since 1970
  int64_t last_change = 0;  // seconds since 1970
  bool local = false;       // generated inside the HSM (request 2)
  std::shared_ptr<const Material> material;
  // The object's metadata: filled when the object enters the store (Insert, Put), changed by request 54.
  std::shared_ptr<const metadata::MetadataSet> metadata;

  bool exportable() const { return (attributes & 0x1) != 0; }
  bool no_crypto() const { return (attributes & 0x2) != 0; }
};

struct ObjectRef {
  std::string owner;
  std::string name;
};

enum class Access { kRead, kCreate, kDelete, kUpdate };

class ObjectStore {
 public:
  // "name" or "owner/name" as seen by `user`. Empty names, an empty owner and names longer than
  // kMaxNameLength give 5023.
  static ObjectRef Resolve(const std::string& user, std::string_view text);

  // The object after the access check: 5004 when it does not exist or is invisible to `user`, 5002
  // when `user` lacks the right.
  Object Get(const std::string& user, std::string_view text, Access access = Access::kRead) const;
  // Get() for reading its content or using it: a blocked object gives 5124.
  Object Use(const std::string& user, std::string_view text) const;
  // Use() for a cryptographic operation: also refuses keys made with no_crypto (5002).
  Object UseForCrypto(const std::string& user, std::string_view text) const;

  // The checks of Insert() without inserting: lets a slow producer (a key generator) refuse early.
  void CheckCreate(const std::string& user, std::string_view text) const;
  // Adds an object under `text` (owner, name and times are filled in). 5022 when the name is taken,
  // 5002 without the create right in another user's space.
  void Insert(const std::string& user, std::string_view text, Object object);
  // Removes an object (delete right). `check`, when given, may refuse by throwing before anything is
  // removed.
  void Remove(const std::string& user, std::string_view text,
              const std::function<void(const Object&)>& check = {});
  // Renames within the owner's space (update right): 5004 when `from` is missing, 5022 when `to` exists.
  void Rename(const std::string& user, std::string_view from, std::string_view to);
  // Sets or clears the blocked flag (update right).
  void SetBlocked(const std::string& user, std::string_view text, bool blocked);

  // Names `user` can see: its own bare, other owners' as "owner/name", in name order.
  std::vector<std::string> List(const std::string& user) const;
  // Calls `fn` for every object `user` can see (as List), in (owner, name) order, under the store's
  // shared lock: `fn` must not call back into the store.
  void ForEachVisible(const std::string& user, const std::function<void(const Object&)>& fn) const;
  // Changes an object in place after the access check: `change` may throw (a Refusal) before it
  // changes anything, and then the object stays as it was.
  void Update(const std::string& user, std::string_view text, Access access,
              const std::function<void(Object&)>& change);

  // Trust of `owner` in `grantee` (trust bits; 0 removes the relation).
  void SetTrust(const std::string& owner, const std::string& grantee, uint32_t bits);
  uint32_t Trust(const std::string& owner, const std::string& grantee) const;
  // Relations of one user: the users it trusts (grantees) or the users that trust it (owners).
  std::vector<std::pair<std::string, uint32_t>> Trustees(const std::string& owner) const;
  std::vector<std::pair<std::string, uint32_t>> Trusters(const std::string& grantee) const;
  // Every relation: {owner, grantee, bits}.
  std::vector<std::tuple<std::string, std::string, uint32_t>> AllTrust() const;

  // Without access checks (control channel, restore): put or replace, find, remove, list, clear.
  void Put(Object object);
  bool Find(const std::string& owner, const std::string& name, Object* out) const;
  bool Erase(const std::string& owner, const std::string& name);
  std::vector<Object> All() const;
  size_t Count() const;
  // A removed user's objects and every trust relation that names the user.
  void DropUser(const std::string& user);
  void Clear();

  // Called after every change (set by the persistence layer); runs outside the store's lock.
  void SetChangeListener(std::function<void()> listener);

 private:
  using Key = std::pair<std::string, std::string>;  // owner, name
  uint32_t NeededBits(Access access) const;
  // Access check under the lock; `exists` tells whether the object is there.
  void CheckAccess(const std::string& user, const ObjectRef& ref, Access access, bool exists) const;
  void Changed();

  mutable std::shared_mutex mutex_;
  std::map<Key, Object> objects_;
  std::map<Key, uint32_t> trust_;  // {owner, grantee} -> bits
  std::function<void()> listener_;
};

// One object as a line of text (owner, name, kind, attributes, version, blocked flag, times, content in hex,
// the local flag and the stored metadata), as the state file and backups keep it, and back. The line holds
// key material in clear. ParseObjectRecord throws std::runtime_error for a damaged line.
std::string ObjectRecord(const Object& object);
Object ParseObjectRecord(const std::string& line);

// The store of the emulator instance that serves `session`.
ObjectStore& Store(Session& session);
ObjectStore& Store(Emulator& emu);

}  // namespace hsmemu::objects
