/*
 * Keeps the HSM's objects and the trust between users in two maps under one reader-writer lock.
 * Calls made for a user go through Resolve, which turns the text into owner and name, then
 * CheckAccess, which weighs ownership, trust bits and existence while the lock is held. Put, Find,
 * Erase and All take no user and skip that check. Lookups hand out copies that share the constant
 * key material, so a caller can keep one after the lock is gone. Changes are made under the
 * exclusive lock, and Changed tells the listener after its release.
 */
#include "objects/store.h"

#include <openssl/crypto.h>

#include "core/emulator.h"
#include "core/registry.h"
#include "core/session.h"
#include "metadata/hook.h"

namespace hsmemu::objects {

// ----- Material

std::shared_ptr<const Material> Material::FromBytes(std::vector<uint8_t> bytes) {
  std::shared_ptr<Material> m(new Material());
  m->bytes_ = std::move(bytes);
  return m;
}

// Takes over the caller's reference to pkey: the destructor frees it, so the caller must not.
std::shared_ptr<const Material> Material::FromKey(EVP_PKEY* pkey, std::vector<uint8_t> bytes) {
  std::shared_ptr<Material> m(new Material());
  m->pkey_ = pkey;
  m->bytes_ = std::move(bytes);
  return m;
}

// Runs when the last object copy sharing this material goes. The bytes are wiped before the vector
// returns its memory; EVP_PKEY_free ignores null, so material without a key needs no test.
Material::~Material() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  EVP_PKEY_free(pkey_);
}

// ----- names and access

ObjectRef ObjectStore::Resolve(const std::string& user, std::string_view text) {
  // The limit covers the whole text, owner prefix included.
  if (text.empty() || text.size() > kMaxNameLength) throw Refusal(code::kInvalidName);
  // Only the first slash splits: for user bob, "key" gives {bob, key}, "alice/key" gives {alice,
  // key} and "alice/a/b" gives {alice, a/b}. "/key" and "alice/" are refused.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return {user, std::string(text)};
  std::string_view owner = text.substr(0, slash);
  std::string_view name = text.substr(slash + 1);
  if (owner.empty() || name.empty()) throw Refusal(code::kInvalidName);
  return {std::string(owner), std::string(name)};
}

// Any one of the returned bits is enough. A grantee who may create or delete can therefore also
// read, while the update bit alone does not open an object for reading.
uint32_t ObjectStore::NeededBits(Access access) const {
  switch (access) {
    case Access::kRead: return trust::kRead | trust::kCreate | trust::kDelete;
    case Access::kCreate: return trust::kCreate;
    case Access::kDelete: return trust::kDelete;
    case Access::kUpdate: return trust::kUpdate;
  }
  return 0;
}

// Reads trust_, so the caller must hold mutex_. For every access but kCreate a normal return means
// the object exists, which lets callers use their iterator; for kCreate a missing object passes.
void ObjectStore::CheckAccess(const std::string& user, const ObjectRef& ref, Access access, bool exists) const {
  if (ref.owner == user) {
    if (!exists && access != Access::kCreate) throw Refusal(code::kCannotOpen);
    return;
  }
  auto it = trust_.find({ref.owner, user});
  uint32_t bits = it == trust_.end() ? 0 : it->second;
  // Without any trust another user's objects cannot be seen at all.
  if (bits == 0) throw Refusal(access == Access::kCreate ? code::kAccessDenied : code::kCannotOpen);
  // Comes after the test for no trust, so only a user with some trust gets past it to
  // kAccessDenied, which shows that the object exists.
  if (!exists && access != Access::kCreate) throw Refusal(code::kCannotOpen);
  if ((bits & NeededBits(access)) == 0) throw Refusal(code::kAccessDenied);
}

Object ObjectStore::Get(const std::string& user, std::string_view text, Access access) const {
  ObjectRef ref = Resolve(user, text);
  std::shared_lock lock(mutex_);
  auto it = objects_.find({ref.owner, ref.name});
  CheckAccess(user, ref, access, it != objects_.end());
  // Still needed for kCreate, where CheckAccess accepts a missing object.
  if (it == objects_.end()) throw Refusal(code::kCannotOpen);
  return it->second;
}

Object ObjectStore::Use(const std::string& user, std::string_view text) const {
  Object o = Get(user, text, Access::kRead);
  if (o.blocked) throw Refusal(code::kBlocked);
  return o;
}

Object ObjectStore::UseForCrypto(const std::string& user, std::string_view text) const {
  Object o = Use(user, text);
  // Public-key objects (350 to 355) always arrive with the attributes 0x3 that the client gives them:
  // for them the bit does not bar the public key from wrapping or verifying.
  const bool public_key_object = o.alg_id >= 350 && o.alg_id <= 355;
  if (o.no_crypto() && !public_key_object) throw Refusal(code::kAccessDenied);
  return o;
}

// An early answer only: the lock is released on return, so Insert repeats both tests under the
// exclusive lock.
void ObjectStore::CheckCreate(const std::string& user, std::string_view text) const {
  ObjectRef ref = Resolve(user, text);
  std::shared_lock lock(mutex_);
  bool exists = objects_.count({ref.owner, ref.name}) != 0;
  CheckAccess(user, ref, Access::kCreate, exists);
  if (exists) throw Refusal(code::kAlreadyExists);
}

void ObjectStore::Insert(const std::string& user, std::string_view text, Object object) {
  ObjectRef ref = Resolve(user, text);
  metadata::OnInsert(object);  // every object carries its metadata from the start, whoever made it
  {
    std::unique_lock lock(mutex_);
    auto it = objects_.find({ref.owner, ref.name});
    CheckAccess(user, ref, Access::kCreate, it != objects_.end());
    if (it != objects_.end()) throw Refusal(code::kAlreadyExists);
    // Owner, name and times come from the store, whatever the caller filled in.
    object.owner = ref.owner;
    object.name = ref.name;
    object.created = object.last_change = NowSeconds();
    objects_.emplace(Key{ref.owner, ref.name}, std::move(object));
  }
  Changed();
}

void ObjectStore::Remove(const std::string& user, std::string_view text,
                         const std::function<void(const Object&)>& check) {
  ObjectRef ref = Resolve(user, text);
  {
    std::unique_lock lock(mutex_);
    auto it = objects_.find({ref.owner, ref.name});
    CheckAccess(user, ref, Access::kDelete, it != objects_.end());
    // Runs under the exclusive lock, so the object judged is the one erased. If check throws, the
    // object stays; it must not call back into the store, which would lock mutex_ again.
    if (check) check(it->second);
    objects_.erase(it);
  }
  Changed();
}

void ObjectStore::Rename(const std::string& user, std::string_view from, std::string_view to) {
  ObjectRef src = Resolve(user, from);
  ObjectRef dst = Resolve(user, to);
  {
    std::unique_lock lock(mutex_);
    auto it = objects_.find({src.owner, src.name});
    CheckAccess(user, src, Access::kUpdate, it != objects_.end());
    // An object stays with its owner: "owner/new" must name the same owner.
    if (dst.owner != src.owner) throw Refusal(code::kInvalidName);
    // Also refuses a rename to the object's present name.
    if (objects_.count({dst.owner, dst.name}) != 0) throw Refusal(code::kAlreadyExists);
    // The name is part of the map key, so the object is moved out before its entry is erased and
    // then entered under the new key.
    Object moved = std::move(it->second);
    objects_.erase(it);
    moved.name = dst.name;
    moved.last_change = NowSeconds();
    objects_.emplace(Key{dst.owner, dst.name}, std::move(moved));
  }
  Changed();
}

void ObjectStore::SetBlocked(const std::string& user, std::string_view text, bool blocked) {
  ObjectRef ref = Resolve(user, text);
  {
    std::unique_lock lock(mutex_);
    auto it = objects_.find({ref.owner, ref.name});
    CheckAccess(user, ref, Access::kUpdate, it != objects_.end());
    // Setting the state it already has keeps last_change and does not wake the listener.
    if (it->second.blocked == blocked) return;
    it->second.blocked = blocked;
    it->second.last_change = NowSeconds();
  }
  Changed();
}

std::vector<std::string> ObjectStore::List(const std::string& user) const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  for (auto& [key, obj] : objects_) {
    if (key.first == user) {
      out.push_back(key.second);
      continue;
    }
    auto t = trust_.find({key.first, user});
    // Another user's object is listed as "owner/name", the form Resolve splits; the user's own
    // appear by bare name.
    if (t != trust_.end() && (t->second & NeededBits(Access::kRead)) != 0) out.push_back(key.first + "/" + key.second);
  }
  return out;
}

void ObjectStore::ForEachVisible(const std::string& user, const std::function<void(const Object&)>& fn) const {
  std::shared_lock lock(mutex_);
  for (auto& [key, obj] : objects_) {
    if (key.first != user) {
      auto t = trust_.find({key.first, user});
      if (t == trust_.end() || (t->second & NeededBits(Access::kRead)) == 0) continue;
    }
    // Called with the shared lock held, so fn must not call the store's methods.
    fn(obj);
  }
}

void ObjectStore::Update(const std::string& user, std::string_view text, Access access,
                         const std::function<void(Object&)>& change) {
  ObjectRef ref = Resolve(user, text);
  {
    std::unique_lock lock(mutex_);
    auto it = objects_.find({ref.owner, ref.name});
    CheckAccess(user, ref, access, it != objects_.end());
    // The change works on a copy, so a throw from it leaves the stored object as it was. It must
    // keep owner and name, because the map key is not rebuilt, and must set last_change itself if
    // wanted.
    Object changed = it->second;
    change(changed);
    it->second = std::move(changed);
  }
  Changed();
}

void ObjectStore::SetTrust(const std::string& owner, const std::string& grantee, uint32_t bits) {
  {
    std::unique_lock lock(mutex_);
    bits &= trust::kDelete | trust::kRead | trust::kCreate | trust::kUpdate;
    // No bits left means no entry, the same as never having granted trust.
    if (bits == 0) {
      trust_.erase({owner, grantee});
    } else {
      trust_[{owner, grantee}] = bits;
    }
  }
  Changed();
}

uint32_t ObjectStore::Trust(const std::string& owner, const std::string& grantee) const {
  std::shared_lock lock(mutex_);
  auto it = trust_.find({owner, grantee});
  return it == trust_.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, uint32_t>> ObjectStore::Trustees(const std::string& owner) const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, uint32_t>> out;
  for (auto& [key, bits] : trust_)
    if (key.first == owner) out.emplace_back(key.second, bits);
  return out;
}

std::vector<std::pair<std::string, uint32_t>> ObjectStore::Trusters(const std::string& grantee) const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, uint32_t>> out;
  for (auto& [key, bits] : trust_)
    if (key.second == grantee) out.emplace_back(key.first, bits);
  return out;
}

std::vector<std::tuple<std::string, std::string, uint32_t>> ObjectStore::AllTrust() const {
  std::shared_lock lock(mutex_);
  std::vector<std::tuple<std::string, std::string, uint32_t>> out;
  for (auto& [key, bits] : trust_) out.emplace_back(key.first, key.second, bits);
  return out;
}

// Stores without an access check and replaces an object of the same owner and name. Times that are
// already set survive, so records loaded from the state file keep theirs; zero times are filled
// in.
void ObjectStore::Put(Object object) {
  metadata::OnInsert(object);
  {
    std::unique_lock lock(mutex_);
    if (object.created == 0) object.created = NowSeconds();
    if (object.last_change == 0) object.last_change = object.created;
    Key key{object.owner, object.name};
    objects_[key] = std::move(object);
  }
  Changed();
}

bool ObjectStore::Find(const std::string& owner, const std::string& name, Object* out) const {
  std::shared_lock lock(mutex_);
  auto it = objects_.find({owner, name});
  if (it == objects_.end()) return false;
  // A null out makes this a plain test for existence.
  if (out) *out = it->second;
  return true;
}

bool ObjectStore::Erase(const std::string& owner, const std::string& name) {
  bool erased;
  {
    std::unique_lock lock(mutex_);
    erased = objects_.erase({owner, name}) != 0;
  }
  if (erased) Changed();
  return erased;
}

std::vector<Object> ObjectStore::All() const {
  std::shared_lock lock(mutex_);
  std::vector<Object> out;
  out.reserve(objects_.size());
  for (auto& [key, obj] : objects_) out.push_back(obj);
  return out;
}

size_t ObjectStore::Count() const {
  std::shared_lock lock(mutex_);
  return objects_.size();
}

void ObjectStore::DropUser(const std::string& user) {
  {
    std::unique_lock lock(mutex_);
    std::erase_if(objects_, [&](const auto& entry) { return entry.first.first == user; });
    // Goes both ways, trust given and trust received; otherwise a later user of the same name
    // would inherit it.
    std::erase_if(trust_, [&](const auto& entry) { return entry.first.first == user || entry.first.second == user; });
  }
  Changed();
}

void ObjectStore::Clear() {
  {
    std::unique_lock lock(mutex_);
    objects_.clear();
    trust_.clear();
  }
  Changed();
}

void ObjectStore::SetChangeListener(std::function<void()> listener) {
  std::unique_lock lock(mutex_);
  listener_ = std::move(listener);
}

// Must be called with mutex_ released, since it locks it again. The listener is copied and run
// outside the lock, so it can read the store, for example to save it.
void ObjectStore::Changed() {
  std::function<void()> listener;
  {
    std::shared_lock lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

ObjectStore& Store(Emulator& emu) { return emu.state().Extension<ObjectStore>(); }
ObjectStore& Store(Session& session) { return Store(session.emu()); }

}  // namespace hsmemu::objects
