// Control commands of the object store (test channel; see docs/emulator.md, "Keys and objects").
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "core/emulator.h"
#include "core/hex.h"
#include "core/registry.h"
#include "objects/keys.h"
#include "objects/kinds.h"
#include "objects/store.h"

namespace hsmemu::objects {
namespace {

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> out;
  if (!hex::Decode(text, &out)) throw ControlError("hex must be an even number of hex digits");
  return out;
}

std::string RefusalText(const Refusal& r) { return "refused " + std::to_string(r.code); }

std::string Describe(const Object& o) {
  return o.owner + "/" + o.name + " alg=" + std::to_string(o.alg_id) + " attr=" + std::to_string(o.attributes) +
         " blocked=" + (o.blocked ? "1" : "0") + " version=" + std::to_string(o.version);
}

// obj-put owner=U name=N alg=ID [attr=F] hex=BYTES
//   BYTES as an import takes them (see MaterialFromBytes), except that HMAC keys may have any length from
//   one byte on: published test vectors use keys shorter and longer than the digest.
ControlResult CtlPut(Emulator& emu, const ControlArgs& args) {
  std::string owner = args.Get("owner");
  std::string name = args.Get("name");
  if (owner.empty() || name.empty() || !args.Has("alg")) throw ControlError("owner, name and alg are required");
  if (name.size() > kMaxNameLength || name.find('/') != std::string::npos) throw ControlError("bad object name");
  Object object;
  object.owner = owner;
  object.name = name;
  object.alg_id = static_cast<uint32_t>(args.GetInt("alg", 0));
  object.attributes = static_cast<uint32_t>(args.GetInt("attr", 0));
  std::vector<uint8_t> bytes = FromHex(args.Get("hex"));
  const bool any_length_hmac = LookupAlg(object.alg_id).family == Family::kHmac && !bytes.empty();
  try {
    object.material = any_length_hmac ? Material::FromBytes(bytes) : MaterialFromBytes(object.alg_id, bytes);
  } catch (const Refusal& r) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ControlResult::Error(RefusalText(r));
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  Store(emu).Put(std::move(object));
  return ControlResult::Ok();
}

// obj-get owner=U name=N -> "owner/name alg=.. attr=.. blocked=0|1 version=.."
ControlResult CtlGet(Emulator& emu, const ControlArgs& args) {
  Object o;
  if (!Store(emu).Find(args.Get("owner"), args.Get("name"), &o)) return ControlResult::Error("no such object");
  return ControlResult::Ok(Describe(o));
}

// obj-list [owner=U] -> "owner/name ..." of every object (or of one owner), in order.
ControlResult CtlList(Emulator& emu, const ControlArgs& args) {
  std::string owner = args.Get("owner");
  std::string out;
  for (auto& o : Store(emu).All()) {
    if (!owner.empty() && o.owner != owner) continue;
    out += (out.empty() ? "" : " ") + o.owner + "/" + o.name;
  }
  return ControlResult::Ok(out);
}

ControlResult CtlCount(Emulator& emu, const ControlArgs&) { return ControlResult::Ok(std::to_string(Store(emu).Count())); }

// obj-remove owner=U name=N
ControlResult CtlRemove(Emulator& emu, const ControlArgs& args) {
  if (!Store(emu).Erase(args.Get("owner"), args.Get("name"))) return ControlResult::Error("no such object");
  return ControlResult::Ok();
}

// obj-trust owner=U grantee=G bits=B (1 delete, 2 read, 4 create, 8 update; 0 removes the relation)
ControlResult CtlTrust(Emulator& emu, const ControlArgs& args) {
  std::string owner = args.Get("owner");
  std::string grantee = args.Get("grantee");
  if (owner.empty() || grantee.empty() || !args.Has("bits")) throw ControlError("owner, grantee and bits are required");
  Store(emu).SetTrust(owner, grantee, static_cast<uint32_t>(args.GetInt("bits", 0)));
  return ControlResult::Ok();
}

ControlResult CtlClear(Emulator& emu, const ControlArgs&) {
  Store(emu).Clear();
  return ControlResult::Ok();
}

}  // namespace
}  // namespace hsmemu::objects

REGISTER_HSM_CONTROL("obj-put", hsmemu::objects::CtlPut,
                     "obj-put owner=U name=N alg=ID [attr=F] hex=BYTES -> OK (places an object, HMAC keys of any "
                     "length; test only)");
REGISTER_HSM_CONTROL("obj-get", hsmemu::objects::CtlGet,
                     "obj-get owner=U name=N -> OK owner/name alg=ID attr=F blocked=0|1 version=V");
REGISTER_HSM_CONTROL("obj-list", hsmemu::objects::CtlList, "obj-list [owner=U] -> OK owner/name ...");
REGISTER_HSM_CONTROL("obj-count", hsmemu::objects::CtlCount, "obj-count -> OK N");
REGISTER_HSM_CONTROL("obj-remove", hsmemu::objects::CtlRemove, "obj-remove owner=U name=N -> OK");
REGISTER_HSM_CONTROL("obj-trust", hsmemu::objects::CtlTrust, "obj-trust owner=U grantee=G bits=B -> OK");
REGISTER_HSM_CONTROL("obj-clear", hsmemu::objects::CtlClear, "obj-clear -> OK (every object and trust)");
