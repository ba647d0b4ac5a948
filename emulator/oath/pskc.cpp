// Request 70006: a PSKC key container (RFC 6030) made into token blobs under a master key. The container is
// outside input: it is parsed without a DTD (a document that declares one is refused, so no entity is ever
// expanded and nothing is fetched), every value is checked, and all keys are read before the first record
// goes out, so a bad key in the middle answers one error and no records.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "oath/otp.h"

namespace hsmemu::oath {

namespace {

constexpr size_t kKeyNameField = 50;
constexpr size_t kPskField = 255;
constexpr size_t kIdField = 256;  // the record: the sealed blob, then the key's Id (NUL-padded)

using Bytes = std::vector<uint8_t>;

struct WipedBytes {
  Bytes b;
  ~WipedBytes() { crypto::Cleanse(b.data(), b.size()); }
};

// ----- the document

std::string_view LocalName(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

const xmlNode* Child(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && LocalName(c) == name) return c;
  }
  return nullptr;
}

const xmlNode* Need(const xmlNode* parent, std::string_view name) {
  const xmlNode* c = Child(parent, name);
  if (c == nullptr) throw Refusal(err::kPskcNodeMissing);
  return c;
}

std::optional<std::string> Attribute(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string NeedAttribute(const xmlNode* n, const char* name) {
  auto v = Attribute(n, name);
  if (!v) throw Refusal(err::kPskcAttributeMissing);
  return *v;
}

// The element's text without surrounding blanks.
std::string Text(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  if (v) xmlFree(v);
  size_t b = out.find_first_not_of(" \t\r\n"), e = out.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

Bytes Base64(const std::string& text) {
  std::string compact;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(c);
  }
  if (compact.size() % 4 != 0 || compact.size() > INT_MAX) throw Refusal(err::kInvalidPskcXml);
  Bytes out(compact.size() / 4 * 3 + 3);
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  int n = 0, m = 0;
  EVP_DecodeInit(ctx.get());
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(compact.data()),
                       static_cast<int>(compact.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), out.data() + n, &m) != 1) {
    throw Refusal(err::kInvalidPskcXml);
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

uint64_t Decimal(const std::string& text) {
  if (text.empty() || text.size() > 19) throw Refusal(err::kInvalidPskcXml);
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Refusal(err::kInvalidPskcXml);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

int64_t SignedDecimal(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const uint64_t v = Decimal(negative ? text.substr(1) : text);
  if (v > static_cast<uint64_t>(INT64_MAX)) throw Refusal(err::kInvalidPskcXml);
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// ----- the pre-shared key

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// CBC as XML Encryption writes it: the IV in front, the last byte of the clear text counting the padding.
// A wrong pre-shared key shows as bad padding here or a failed unwrap below: both answer 5107, as a MAC that
// does not check does, so the answer does not depend on where the wrong key was noticed.
Bytes DecryptCbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& value) {
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (value.size() < 2 * block || value.size() % block != 0) throw Refusal(err::kInvalidPskcXml);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(value.size());
  int n = 0, m = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), value.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, value.data() + block, static_cast<int>(value.size() - block)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    throw Refusal(err::kInvalidSignature);
  }
  out.resize(static_cast<size_t>(n + m));
  const size_t pad = out.back();
  if (pad == 0 || pad > block || pad > out.size()) {
    crypto::Cleanse(out.data(), out.size());
    throw Refusal(err::kInvalidSignature);
  }
  out.resize(out.size() - pad);
  return out;
}

// AES key unwrap: RFC 3394, or RFC 5649 (with padding) for values that are not whole 8-byte blocks; the
// initial value of each tells them apart.
bool TryUnwrap(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& value, Bytes* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  out->assign(value.size() + 16, 0);
  int n = 0, m = 0;
  if (!ctx) throw Refusal(err::kUnknown);
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  const bool ok = EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out->data(), &n, value.data(), static_cast<int>(value.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out->data() + n, &m) == 1;
  if (ok) {
    out->resize(static_cast<size_t>(n + m));
  } else {
    crypto::Cleanse(out->data(), out->size());
    out->clear();
  }
  return ok;
}

Bytes UnwrapAes(const Bytes& key, const Bytes& value) {
  if (value.size() < 16 || value.size() % 8 != 0) throw Refusal(err::kInvalidPskcXml);
  const bool k16 = key.size() == 16, k24 = key.size() == 24;
  const EVP_CIPHER* plain = k16 ? EVP_aes_128_wrap() : k24 ? EVP_aes_192_wrap() : EVP_aes_256_wrap();
  const EVP_CIPHER* padded = k16 ? EVP_aes_128_wrap_pad() : k24 ? EVP_aes_192_wrap_pad() : EVP_aes_256_wrap_pad();
  Bytes out;
  if ((value.size() >= 24 && TryUnwrap(plain, key, value, &out)) || TryUnwrap(padded, key, value, &out)) return out;
  throw Refusal(err::kInvalidSignature);
}

// The clear bytes of an <EncryptedValue> or <MACKey>: an EncryptionMethod and the CipherValue.
Bytes Decrypt(const xmlNode* encrypted, const Bytes& psk, Bytes* cipher_value) {
  const std::string alg = NeedAttribute(Need(encrypted, "EncryptionMethod"), "Algorithm");
  *cipher_value = Base64(Text(Need(Need(encrypted, "CipherData"), "CipherValue")));
  if (psk.empty()) throw Refusal(err::kPskcKeyMethod);  // no key came with the request
  auto aes_cbc = [&](size_t bits) -> const EVP_CIPHER* {
    if (psk.size() * 8 != bits) throw Refusal(err::kPskcKeyMethod);
    return bits == 128 ? EVP_aes_128_cbc() : bits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  };
  if (EndsWith(alg, "#aes128-cbc")) return DecryptCbc(aes_cbc(128), psk, *cipher_value);
  if (EndsWith(alg, "#aes192-cbc")) return DecryptCbc(aes_cbc(192), psk, *cipher_value);
  if (EndsWith(alg, "#aes256-cbc")) return DecryptCbc(aes_cbc(256), psk, *cipher_value);
  if (EndsWith(alg, "#tripledes-cbc")) {
    if (psk.size() != 24) throw Refusal(err::kPskcKeyMethod);
    return DecryptCbc(EVP_des_ede3_cbc(), psk, *cipher_value);
  }
  for (size_t bits : {128, 192, 256}) {
    if (EndsWith(alg, "#kw-aes" + std::to_string(bits))) {
      if (psk.size() * 8 != bits) throw Refusal(err::kPskcKeyMethod);
      return UnwrapAes(psk, *cipher_value);
    }
  }
  throw Refusal(err::kPskcKeyMethod);
}

bool IsCbc(const xmlNode* encrypted) {
  return EndsWith(NeedAttribute(Need(encrypted, "EncryptionMethod"), "Algorithm"), "-cbc");
}

struct MacMethod {
  const EVP_MD* md = nullptr;  // null: no MACMethod in the container
  WipedBytes key;
};

const EVP_MD* HmacDigest(const std::string& alg) {
  if (EndsWith(alg, "#hmac-sha1")) return EVP_sha1();
  if (EndsWith(alg, "#hmac-sha224")) return EVP_sha224();
  if (EndsWith(alg, "#hmac-sha256")) return EVP_sha256();
  if (EndsWith(alg, "#hmac-sha384")) return EVP_sha384();
  if (EndsWith(alg, "#hmac-sha512")) return EVP_sha512();
  throw Refusal(err::kPskcKeyMethod);
}

// An encrypted value must carry a ValueMAC that checks under the container's MAC key (or, in containers
// without a MACMethod, under the pre-shared key with HMAC-SHA-1): the wrong key or a changed value is told
// apart from a good one before anything is used.
void CheckMac(const xmlNode* parent, const Bytes& cipher_value, const MacMethod& mac, const Bytes& psk, bool cbc) {
  const xmlNode* value_mac = Child(parent, "ValueMAC");
  if (value_mac == nullptr) {
    if (cbc) throw Refusal(err::kInvalidSignature);
    return;  // key wrap carries its own integrity check
  }
  const Bytes expected = Base64(Text(value_mac));
  const EVP_MD* md = mac.md ? mac.md : EVP_sha1();
  const Bytes& key = mac.md ? mac.key.b : psk;
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), cipher_value.data(), cipher_value.size(), out, &n) ==
          nullptr ||
      n != expected.size() || CRYPTO_memcmp(out, expected.data(), n) != 0) {
    throw Refusal(err::kInvalidSignature);
  }
}

// The bytes of a data element (<Secret>, <Counter> ...): PlainValue, or EncryptedValue with its MAC.
std::optional<Bytes> DataBytes(const xmlNode* data, std::string_view name, const MacMethod& mac, const Bytes& psk,
                               std::string* plain_text) {
  const xmlNode* el = Child(data, name);
  if (el == nullptr) return std::nullopt;
  if (const xmlNode* plain = Child(el, "PlainValue")) {
    *plain_text = Text(plain);
    return Bytes{};
  }
  const xmlNode* enc = Child(el, "EncryptedValue");
  if (enc == nullptr) throw Refusal(err::kPskcNodeMissing);
  Bytes cipher_value;
  Bytes clear = Decrypt(enc, psk, &cipher_value);
  try {
    CheckMac(el, cipher_value, mac, psk, IsCbc(enc));
  } catch (...) {
    crypto::Cleanse(clear.data(), clear.size());
    throw;
  }
  return clear;
}

// An integer data element: decimal text in clear, big-endian bytes when encrypted.
std::optional<int64_t> DataInteger(const xmlNode* data, std::string_view name, const MacMethod& mac, const Bytes& psk) {
  std::string text;
  auto bytes = DataBytes(data, name, mac, psk, &text);
  if (!bytes) return std::nullopt;
  if (bytes->empty()) return SignedDecimal(text);
  if (bytes->size() > 8) throw Refusal(err::kInvalidPskcXml);
  uint64_t v = 0;
  for (uint8_t b : *bytes) v = v << 8 | b;
  return static_cast<int64_t>(v);
}

struct PskcKey {
  std::string id;
  TokenState token;
};

PskcKey ReadKey(const xmlNode* package, const MacMethod& mac, const Bytes& psk, int64_t now) {
  const xmlNode* key = Need(package, "Key");
  PskcKey out;
  out.id = NeedAttribute(key, "Id");
  if (out.id.empty() || out.id.size() >= kIdField) throw Refusal(err::kInvalidPskcXml);
  const std::string alg = NeedAttribute(key, "Algorithm");
  const bool time_based = EndsWith(alg, ":totp") || EndsWith(alg, "#totp");
  if (!time_based && !EndsWith(alg, ":hotp") && !EndsWith(alg, "#hotp")) throw Refusal(err::kPskcKeyAlg);
  TokenState& t = out.token;
  t.digits = 6;
  if (const xmlNode* params = Child(key, "AlgorithmParameters")) {
    if (const xmlNode* format = Child(params, "ResponseFormat")) {
      if (auto encoding = Attribute(format, "Encoding"); encoding && *encoding != "DECIMAL") {
        throw Refusal(err::kPskcKeyAlg);
      }
      const uint64_t length = Decimal(NeedAttribute(format, "Length"));
      if (length < 6 || length > 10) throw Refusal(err::kInvalidPskcXml);
      t.digits = static_cast<uint8_t>(length);
    }
  }
  const xmlNode* data = Need(key, "Data");
  std::string plain;
  auto secret = DataBytes(data, "Secret", mac, psk, &plain);
  if (!secret) throw Refusal(err::kPskcNodeMissing);
  t.seed = secret->empty() ? Base64(plain) : std::move(*secret);
  crypto::Cleanse(plain.data(), plain.size());
  if (t.seed.empty() || t.seed.size() > kMaxSeed) throw Refusal(err::kPskcSecretLength);
  if (!time_based) {
    const int64_t counter = DataInteger(data, "Counter", mac, psk).value_or(0);
    if (counter < 0 || static_cast<uint64_t>(counter) >= kMaxMovingFactor) throw Refusal(err::kInvalidPskcXml);
    t.moving_factor = static_cast<uint64_t>(counter);
    return out;
  }
  const int64_t interval = DataInteger(data, "TimeInterval", mac, psk).value_or(30);
  if (interval <= 0 || interval > 0xFFFF) throw Refusal(err::kOathTimeStep);
  t.time_step = static_cast<uint16_t>(interval);
  // Time is the start of the count in intervals since 1970; a drift moves it by whole intervals.
  const int64_t start = DataInteger(data, "Time", mac, psk).value_or(0);
  const int64_t drift = DataInteger(data, "TimeDrift", mac, psk).value_or(0);
  const int64_t limit = INT64_MAX / 2 / interval;
  if (start < 0 || start > limit || drift < -limit || drift > limit) throw Refusal(err::kOathDrift);
  t.t0 = (start - drift) * interval;
  const uint64_t step = TimeStep(t, now);
  t.moving_factor = step >= 5 ? step - 5 : 0;
  return out;
}

std::vector<PskcKey> ReadContainer(std::span<const uint8_t> document, const Bytes& psk, int64_t now) {
  if (document.empty() || document.size() > INT_MAX) throw Refusal(err::kInvalidPskcXml);
  // No entity substitution, no DTD loading, no network: the parser reads only the bytes given.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size()), nullptr,
                    nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc || doc->intSubset != nullptr || doc->extSubset != nullptr) throw Refusal(err::kInvalidPskcXml);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || LocalName(root) != "KeyContainer") throw Refusal(err::kInvalidPskcXml);
  if (const xmlNode* enc_key = Child(root, "EncryptionKey")) {
    if (Child(enc_key, "DerivedKey") != nullptr) throw Refusal(err::kPskcKeyDerivation);
  }
  MacMethod mac;
  if (const xmlNode* method = Child(root, "MACMethod")) {
    // Writers that protect values by key wrap alone may leave the algorithm out: HMAC-SHA-1, the default.
    mac.md = HmacDigest(Attribute(method, "Algorithm").value_or("#hmac-sha1"));
    const xmlNode* mac_key = Child(method, "MACKey");
    if (mac_key == nullptr) throw Refusal(err::kPskcKeyMethod);  // a reference to a key we do not hold
    Bytes unused;
    mac.key.b = Decrypt(mac_key, psk, &unused);
  }
  std::vector<PskcKey> keys;
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && LocalName(c) == "KeyPackage") keys.push_back(ReadKey(c, mac, psk, now));
  }
  if (keys.empty()) throw Refusal(err::kPskcNodeMissing);
  return keys;
}

void HandlePskc(Session& s, const Request& req, ReplyWriter& reply) {
  ByteReader in(req.body);
  auto name_field = in.Bytes(kKeyNameField);
  size_t name_len = 0;
  while (name_len < kKeyNameField && name_field[name_len] != 0) ++name_len;
  if (name_len == 0 || name_len == kKeyNameField) throw Refusal(err::kInvalidName);
  const std::string name(reinterpret_cast<const char*>(name_field.data()), name_len);
  const uint8_t psk_len = in.U8();
  auto psk_field = in.Bytes(kPskField);
  WipedBytes psk{Bytes(psk_field.begin(), psk_field.begin() + psk_len)};
  auto document = in.Rest();
  const std::vector<uint8_t> key = MasterKey(s, name);
  std::vector<PskcKey> keys = ReadContainer(document, psk.b, NowSeconds());
  for (const PskcKey& k : keys) {
    ByteWriter w;
    w.Bytes(SealBlob(key, k.token)).FixedText(k.id, kIdField);
    if (!reply.Ok(w.span())) return;
  }
  s.emu().counters().Add("oath.pskc_keys", static_cast<int64_t>(keys.size()));
  reply.EndOfList();
}

// The parser's global set-up, once, before connection threads parse.
void StartXmlParser(Emulator&) { xmlInitParser(); }

}  // namespace

REGISTER_HSM_MODULE("pskc", StartXmlParser, nullptr);
REGISTER_HSM_HANDLER_SPEC({.opcode = 70006, .fn = HandlePskc, .name = "oath-pskc-translate"});

}  // namespace hsmemu::oath
