// Test-only control command: places a key of known bytes in the object store, so that tests can check
// HMAC, CMAC and signature results against published vectors and against OpenSSL before the key import
// requests exist. It is reachable only through the control channel, never from the HSM protocol.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/emulator.h"
#include "core/registry.h"
#include "objects/kinds.h"
#include "objects/store.h"

namespace hsmemu {
namespace {

bool HexToBytes(const std::string& hex, std::vector<uint8_t>* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// test-key-put OWNER NAME alg=ID hex=BYTES [attr=FLAGS]
//   Symmetric, HMAC and CMAC keys: BYTES are the key (HMAC keys of any length; others of the length of
//   their id). Key pairs (RSA, EC, EdDSA, XDH): BYTES are the private key in DER (PKCS #8, or the
//   RSAPrivateKey / ECPrivateKey forms), whose type must match the id. Replaces an object of that name.
ControlResult CtlTestKeyPut(Emulator& emu, const ControlArgs& args) {
  const std::string owner = args.Arg(0);
  const std::string name = args.Arg(1);
  if (owner.empty() || name.empty() || name.size() > objects::kMaxNameLength || name.find('/') != std::string::npos) {
    return ControlResult::Error("bad owner or name");
  }
  const auto alg = static_cast<uint32_t>(args.GetInt("alg", 0));
  const auto attributes = static_cast<uint32_t>(args.GetInt("attr", 0));
  std::vector<uint8_t> bytes;
  if (!HexToBytes(args.Get("hex"), &bytes) || bytes.empty()) return ControlResult::Error("hex= must hold the key bytes");

  const objects::AlgInfo info = objects::LookupAlg(alg);
  objects::Object obj;
  obj.owner = owner;
  obj.name = name;
  obj.alg_id = alg;
  obj.attributes = attributes;
  obj.created = obj.last_change = objects::NowSeconds();
  if (objects::IsSymmetricFamily(info.family)) {
    if (info.family != objects::Family::kHmac && bytes.size() != info.key_bytes) {
      return ControlResult::Error("key length does not match alg");
    }
    obj.material = objects::Material::FromBytes(std::move(bytes));
  } else if (objects::IsKeyPairFamily(info.family)) {
    const unsigned char* p = bytes.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
    if (!pkey) return ControlResult::Error("hex= is not a DER private key");
    bool match = false;
    switch (info.family) {
      case objects::Family::kRsa:
        match = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA && EVP_PKEY_get_size(pkey) == static_cast<int>(info.key_bytes);
        break;
      case objects::Family::kEc: {
        char curve[80] = {};
        size_t curve_len = 0;
        match = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC &&
                EVP_PKEY_get_utf8_string_param(pkey, "group", curve, sizeof curve, &curve_len) == 1 &&
                std::string(curve) == info.ossl_name;
        break;
      }
      default: match = EVP_PKEY_is_a(pkey, info.ossl_name) == 1; break;
    }
    if (!match) {
      EVP_PKEY_free(pkey);
      return ControlResult::Error("key type does not match alg");
    }
    obj.material = objects::Material::FromKey(pkey);
  } else {
    return ControlResult::Error("alg is not a key id");
  }
  objects::Store(emu).Put(std::move(obj));
  return ControlResult::Ok();
}

REGISTER_HSM_CONTROL("test-key-put", CtlTestKeyPut,
                     "test-key-put OWNER NAME alg=ID hex=BYTES [attr=FLAGS]: TEST ONLY - store a key of known bytes "
                     "(symmetric/HMAC: the key; key pairs: DER private key)");

}  // namespace
}  // namespace hsmemu
