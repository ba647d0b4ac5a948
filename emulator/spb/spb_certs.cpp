// SPB certificates and maps: certificate import (40005, 40009, 49003) and the participant's map (40003,
// 40008, 49002). The three request families are served alike.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "certs/cert_objects.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "objects/kinds.h"
#include "objects/store.h"
#include "objects/wire.h"
#include "spb/spb_identity.h"

namespace hsmemu::spb {
namespace {

constexpr int32_t kCannotGetSerial = 5535, kCannotGetIspb = 5536;

std::string Prefixed(const std::string& user, const std::string& name) {
  return user.empty() ? name : user + "/" + name;
}

// A name of at most 49 characters (the HSM's long names).
std::string Cut(std::string name) {
  if (name.size() > objects::kMaxNameLength) name.resize(objects::kMaxNameLength);
  return name;
}

// The key pair of `space` (a user's own objects, as the caller sees them) whose public key is the
// certificate's; empty when there is none.
std::string MatchingKey(Session& s, const std::string& space, X509* cert) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  const std::string owner = space.empty() ? s.user() : space;
  std::string found;
  objects::Store(s).ForEachVisible(s.user(), [&](const objects::Object& o) {
    if (!found.empty() || o.owner != owner || o.alg_id >= objects::kind::kPubKey) return;
    if (o.material && o.material->pkey() != nullptr && EVP_PKEY_eq(o.material->pkey(), pub) == 1) {
      found = Prefixed(space, o.name);
    }
  });
  return found;
}

// {40005 | 40009 | 49003, 68 + n}: activate, user[17], domain[50], then the certificate in DER. Stores
// the certificate as "[user/]c_ISPB_DOMAIN_<UTC time>", finds the user's key pair of its public key and
// makes the certificate's map (named by CA and serial) and, with activate, the participant's map.
// Answers four 50-byte names: certificate object, canonical id (CA@SN), standard id (ISPB[@DOMAIN]), key.
void HandleImportCert(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() <= 68) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  const uint8_t activate = in.U8();
  const std::string user = in.FixedText(17);
  const std::string domain = in.FixedText(kNameField);
  auto der = in.Rest();
  const unsigned char* p = der.data();
  certs::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) throw Refusal(err::kInvalidCertificate);
  int kind = 0;
  const std::string ispb = CertIspb(cert.get(), &kind);
  if (ispb.empty()) throw Refusal(kCannotGetIspb);
  const std::string serial = CertSerial32(cert.get());
  if (serial.empty()) throw Refusal(kCannotGetSerial);
  const uint8_t ca = CertCaCode(cert.get(), kind);

  const time_t now = static_cast<time_t>(NowSeconds());
  struct tm utc {};
  gmtime_r(&now, &utc);
  char stamp[80];
  snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
           utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string cert_name = Cut(Prefixed(user, "c_" + ispb + "_" + domain + "_" + stamp));
  const std::string key_name = MatchingKey(s, user, cert.get());

  // The same certificate imported again keeps its object; only the maps are made anew.
  const std::string ca_sn_map = Prefixed(user, CaSnMapName(ca, serial));
  bool stored = false;
  if (auto old = FindMap(s, ca_sn_map)) {
    objects::Object o;
    try {
      o = objects::Store(s).Use(s.user(), old->cert);
      stored = o.alg_id == objects::kind::kX509 && std::equal(der.begin(), der.end(), o.material->bytes().begin(),
                                                              o.material->bytes().end());
    } catch (const Refusal&) {
    }
    if (stored) cert_name = old->cert;
  }
  if (!stored) {
    // Another certificate of the participant stored within the same second: the name gets a number.
    const std::string base = cert_name;
    for (int n = 2;; ++n) {
      objects::Object object;
      object.alg_id = objects::kind::kX509;
      object.material = objects::Material::FromBytes(std::vector<uint8_t>(der.begin(), der.end()));
      try {
        objects::Store(s).Insert(s.user(), cert_name, std::move(object));
        break;
      } catch (const Refusal& r) {
        if (r.code != err::kAlreadyExists || n > 99) throw;
      }
      cert_name = Cut(base + "_" + std::to_string(n));
    }
  }

  const MapValue map{key_name, cert_name};
  PutMap(s, ca_sn_map, map, 6);
  const std::string standard = Cut(Prefixed(user, domain.empty() ? ispb : ispb + "@" + domain));
  if (activate) PutMap(s, Cut(Prefixed(user, domain.empty() ? ispb : ispb + "_" + domain)), map, 6);

  char ca_text[3];
  snprintf(ca_text, sizeof ca_text, "%02X", ca);
  ByteWriter out;
  out.FixedText(cert_name, kNameField)
      .FixedText(Cut(Prefixed(user, std::string(ca_text) + "@" + serial)), kNameField)
      .FixedText(standard, kNameField)
      .FixedText(key_name, kNameField);
  reply.Ok(out.data());
}

// {40003 | 40008 | 49002, 150}: map id[50], key name[50] (empty: none), certificate name[50]. Creates or
// replaces the map, named by the id with its first "@" as "_". The certificate must exist.
void HandleSearchMap(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 3 * kNameField) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string id = objects::ReadIdField(in, kNameField);
  const std::string key = in.FixedText(kNameField);
  const std::string cert = objects::ReadIdField(in, kNameField);
  certs::UseCertificate(s, cert);
  if (!key.empty()) objects::Store(s).Get(s.user(), key);
  if (auto at = id.find('@'); at != std::string::npos) id[at] = '_';
  PutMap(s, id, MapValue{key, cert}, 6);
  reply.Ok();
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 40005, .fn = HandleImportCert, .name = "spb-import-cert"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 40009, .fn = HandleImportCert, .name = "spb-import-cert-cip"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 49003, .fn = HandleImportCert, .name = "spb-import-cert-alt"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 40003, .fn = HandleSearchMap, .name = "spb-map"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 40008, .fn = HandleSearchMap, .name = "spb-map-cip"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 49002, .fn = HandleSearchMap, .name = "spb-map-alt"});

}  // namespace hsmemu::spb
