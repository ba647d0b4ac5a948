// The object store across restarts (--state-dir): section "objects", one record per line.
//
//   object OWNER NAME ALG ATTRIBUTES VERSION BLOCKED CREATED LAST_CHANGE HEX [local=1] [meta=JSON]
//   trust OWNER GRANTEE BITS
//
// Names are percent-encoded. HEX is the object's content: its bytes, or for a key pair its private key
// as PKCS #8 DER. local=1 marks a key generated in the HSM; meta= holds the metadata members clients
// stored (percent-encoded JSON text; the HSM's own members are made again at load). Key material is written in clear: the file is test data (mode 0600, like the users').
#include <openssl/crypto.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/emulator.h"
#include "core/hex.h"
#include "core/percent.h"
#include "core/registry.h"
#include "metadata/hook.h"
#include "objects/keys.h"
#include "objects/kinds.h"
#include "objects/store.h"

namespace hsmemu::objects {
namespace {

// An object's content as it is kept: key pairs as PKCS #8, everything else as its bytes.
std::vector<uint8_t> Content(const Object& o) {
  if (!o.material) return {};
  if (o.material->pkey() != nullptr && IsKeyPairFamily(LookupAlg(o.alg_id).family)) {
    return Pkcs8Der(o.material->pkey());
  }
  return o.material->bytes();
}

// The material back from its kept content. Key pairs and public-key objects are parsed again; all other
// content (symmetric and HMAC keys of any length, files, certificates, maps, unknown kinds) is bytes.
std::shared_ptr<const Material> Restore(uint32_t alg_id, std::vector<uint8_t> content) {
  Family family = LookupAlg(alg_id).family;
  if (!IsKeyPairFamily(family) && family != Family::kPublic) return Material::FromBytes(std::move(content));
  try {
    auto material = MaterialFromBytes(alg_id, content);
    OPENSSL_cleanse(content.data(), content.size());
    return material;
  } catch (...) {
    OPENSSL_cleanse(content.data(), content.size());
    throw;
  }
}

}  // namespace

std::string ObjectRecord(const Object& o) {
  std::vector<uint8_t> content = Content(o);
  std::string hex = content.empty() ? "-" : hex::Encode(content.data(), content.size());
  OPENSSL_cleanse(content.data(), content.size());
  std::ostringstream out;
  out << "object " << percent::Encode(o.owner) << " " << percent::Encode(o.name) << " " << o.alg_id << " "
      << o.attributes << " " << o.version << " " << (o.blocked ? 1 : 0) << " " << o.created << " " << o.last_change
      << " " << hex;
  OPENSSL_cleanse(hex.data(), hex.size());
  if (o.local) out << " local=1";
  if (std::string stored = metadata::StoredText(o); !stored.empty()) out << " meta=" << percent::Encode(stored);
  return out.str();
}

Object ParseObjectRecord(const std::string& line) {
  auto bad = [] { return std::runtime_error("damaged object record"); };
  std::istringstream f(line);
  std::string kind, owner, name, hex;
  uint64_t alg = 0, attributes = 0, version = 0;
  int blocked = 0;
  int64_t created = 0, last_change = 0;
  if (!(f >> kind >> owner >> name >> alg >> attributes >> version >> blocked >> created >> last_change >> hex) ||
      kind != "object") {
    throw bad();
  }
  Object o;
  std::vector<uint8_t> content;
  if (!percent::Decode(owner, &o.owner) || !percent::Decode(name, &o.name) || o.owner.empty() || o.name.empty() ||
      o.name.size() > kMaxNameLength || alg > 0xFFFFFFFFu || attributes > 0xFFFFFFFFu || version > 0xFFFFFFFFu ||
      (hex != "-" && !hex::Decode(hex, &content))) {  // "-": no content
    throw bad();
  }
  o.alg_id = static_cast<uint32_t>(alg);
  o.attributes = static_cast<uint32_t>(attributes);
  o.version = static_cast<uint32_t>(version);
  o.blocked = blocked != 0;
  o.created = created;
  o.last_change = last_change;
  for (std::string extra; f >> extra;) {
    std::string stored;
    if (extra == "local=1") {
      o.local = true;
    } else if (extra.rfind("meta=", 0) == 0 && percent::Decode(extra.substr(5), &stored)) {
      metadata::SetStoredText(o, stored);  // std::runtime_error for text that is no JSON object
    } else {
      throw bad();
    }
  }
  try {
    o.material = Restore(o.alg_id, std::move(content));
  } catch (const Refusal&) {
    throw bad();
  }
  return o;
}

namespace {

std::string SaveObjects(Emulator& emu) {
  ObjectStore& store = Store(emu);
  std::ostringstream out;
  for (const Object& o : store.All()) {
    std::string record = ObjectRecord(o);
    out << record << "\n";
    OPENSSL_cleanse(record.data(), record.size());
  }
  for (auto& [owner, grantee, bits] : store.AllTrust()) {
    out << "trust " << percent::Encode(owner) << " " << percent::Encode(grantee) << " " << bits << "\n";
  }
  return out.str();
}

void LoadObjects(Emulator& emu, const std::string& bytes) {
  std::istringstream in(bytes);
  std::string line;
  std::vector<Object> objects;
  struct TrustRecord {
    std::string owner, grantee;
    uint32_t bits;
  };
  std::vector<TrustRecord> trusts;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto bad = [&] { return std::runtime_error("objects.state line " + std::to_string(number) + " is damaged"); };
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "object") {
      Object o;
      try {
        o = ParseObjectRecord(line);
      } catch (const std::runtime_error&) {
        throw bad();
      }
      objects.push_back(std::move(o));
    } else if (kind == "trust") {
      std::string owner, grantee;
      uint64_t bits = 0;
      TrustRecord t;
      if (!(f >> owner >> grantee >> bits) || !percent::Decode(owner, &t.owner) ||
          !percent::Decode(grantee, &t.grantee) || bits > 0xFFFFFFFFu) {
        throw bad();
      }
      t.bits = static_cast<uint32_t>(bits);
      trusts.push_back(std::move(t));
    } else if (!kind.empty()) {
      throw bad();
    }
  }
  ObjectStore& store = Store(emu);
  for (Object& o : objects) store.Put(std::move(o));
  for (const TrustRecord& t : trusts) store.SetTrust(t.owner, t.grantee, t.bits);
}

}  // namespace
}  // namespace hsmemu::objects

REGISTER_HSM_STATE_SECTION("objects", hsmemu::objects::SaveObjects, hsmemu::objects::LoadObjects,
                           [](hsmemu::Emulator& emu) { hsmemu::objects::Store(emu).Clear(); });
