// Payment keys: import from three parts (30005), export under a KEK (30006), export in three parts (30007),
// DUKPT derivation (30008), EMV derivation (30019) and import under a KEK (30021). The choices are written in
// docs/emulator.md, "Payments".
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>

#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/state.h"
#include "payments/pay_requests.h"

namespace hsmemu::pay {
namespace {

constexpr uint32_t kExportable = 0x1;
constexpr uint32_t kFullChecksBit = 0x80000000u;
constexpr uint32_t kVariantPin = 0x100, kVariantMac = 0x200, kVariantData = 0x400;

// The instance's own master key: export mode 3 enciphers under it.
struct MasterKey {
  std::once_flag once;
  Bytes key;
};

const Bytes& InstanceMasterKey(Emulator& emu) {
  MasterKey& m = emu.state().Extension<MasterKey>();
  std::call_once(m.once, [&] {
    m.key.resize(24);
    if (RAND_bytes(m.key.data(), 24) != 1) throw Refusal(err::kOperationFailed);
    SetOddParity(m.key);
  });
  return m.key;
}

size_t TypeLength(int64_t type) { return type == 1 ? 8 : type == 2 ? 16 : type == 3 ? 24 : 0; }

// A stored key that is allowed to leave: 5012 otherwise.
Bytes ExportableDesKey(Session& session, const std::string& name) {
  objects::Object o = objects::Store(session).Use(session.user(), name);
  if (!o.exportable()) throw Refusal(err::kNotExportable);
  return UseDesKey(session, name);
}

// Stores `key` under `name`, replacing an object of that name: a key derived again for the same inputs is
// the same key.
void PutDesKey(Session& session, const std::string& name, std::span<const uint8_t> key, uint32_t attributes) {
  try {
    StoreDesKey(session, name, key, attributes);
  } catch (const Refusal& r) {
    if (r.code != err::kAlreadyExists) throw;
    objects::Store(session).Remove(session.user(), name);
    StoreDesKey(session, name, key, attributes);
  }
}

// {30005, 121}: int32 key type, name[33], three {part[24], check value[3]}, final check value[3]. The key
// is the XOR of the parts; every check value must match. Stored exportable.
void HandleImportParts(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const size_t len = TypeLength(in.I32());
  std::string name = ReadText(in, kNameField);
  if (len == 0) throw Refusal(err::kInvalidKey);
  Bytes key(len, 0);
  for (int part = 0; part < 3; ++part) {
    auto bytes = in.Bytes(24).subspan(0, len);
    auto kcv = in.Bytes(3);
    Block check = CheckValue(bytes);
    if (CRYPTO_memcmp(check.data(), kcv.data(), 3) != 0) throw Refusal(err::kOperationFailed);
    for (size_t i = 0; i < len; ++i) key[i] ^= bytes[i];
  }
  auto final_kcv = in.Bytes(3);
  Block check = CheckValue(key);
  if (CRYPTO_memcmp(check.data(), final_kcv.data(), 3) != 0) throw Refusal(err::kOperationFailed);
  StoreDesKey(session, name, key, kExportable);
  Cleanse(key.data(), key.size());
  reply.Ok();
}

// {30006, 67}: mode, KEK[33], key[33]. Modes 1, 2: the key 3DES-ECB under the KEK and a 3-byte check value;
// 4: the same with the 8-byte check value; 3: under the instance's master key, no check value.
void HandleKekExport(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t mode = in.U8();
  std::string kek_name = ReadText(in, kNameField);
  std::string key_name = ReadText(in, kNameField);
  if (mode < 1 || mode > 4) throw Refusal(err::kInvalidOperation);
  Bytes key = ExportableDesKey(session, key_name);
  Bytes kek = mode == 3 ? InstanceMasterKey(session.emu()) : UseDesKey(session, kek_name, kLen16 | kLen24);
  Bytes out = EcbEncrypt(kek, key);
  Block check = CheckValue(key);
  if (mode != 3) out.insert(out.end(), check.begin(), check.begin() + (mode == 4 ? 8 : 3));
  Cleanse(key.data(), key.size());
  Cleanse(kek.data(), kek.size());
  reply.Ok(out);
}

// {30007, 33 | 0x80000021}: key[33] -> int32 key type and three random parts whose XOR is the key, each with
// its check value, then the key's check value: 3-byte check values, or 8 with the length word's bit 31.
void HandleZpkExport(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadText(in, kNameField);
  const size_t cks = (static_cast<uint32_t>(request.length_word) & kFullChecksBit) ? 8 : 3;
  Bytes key = ExportableDesKey(session, name);
  const size_t len = key.size();
  Bytes parts[3] = {Bytes(len), Bytes(len), Bytes(key)};
  for (int p = 0; p < 2; ++p) {
    if (RAND_bytes(parts[p].data(), static_cast<int>(len)) != 1) throw Refusal(err::kOperationFailed);
    SetOddParity(parts[p]);
    for (size_t i = 0; i < len; ++i) parts[2][i] ^= parts[p][i];
  }
  ByteWriter out;
  out.I32(len == 8 ? 1 : len == 16 ? 2 : 3);
  for (const Bytes& part : parts) {
    Block check = CheckValue(part);
    out.Bytes(part).Zeros(24 - len).Bytes(std::span<const uint8_t>(check).subspan(0, cks));
  }
  Block check = CheckValue(key);
  out.Bytes(std::span<const uint8_t>(check).subspan(0, cks));
  reply.Ok(out.span());
  Cleanse(out.data().data(), out.size());
  for (Bytes& part : parts) Cleanse(part.data(), part.size());
  Cleanse(key.data(), key.size());
}

// The body of 30008 is 10 bytes; the length word's bits 8 and up choose the variant.
int64_t DukptBody(int32_t length_word) { return (length_word & 0xFF) == 10 ? 10 : -1; }

// {30008, 10 | variant}: key set identifier[5], device id and counter[5]. The BDK is the caller's 16-byte key
// "KSI_<KSI hex>"; the X9.24-1 transaction key of KSN = KSI || device/counter (XOR the PIN, MAC or data
// variant mask when asked) is stored as "DUKPT_<KSN hex>" with the BDK's attributes. Answers the 33-byte
// name and the key's 3-byte check value.
void HandleNewDukpt(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  auto ksn = in.Bytes(10);
  const uint32_t variant = static_cast<uint32_t>(request.length_word) & ~0xFFu;
  if (variant != 0 && variant != kVariantPin && variant != kVariantMac && variant != kVariantData)
    throw Refusal(err::kInvalidOperation);
  const std::string bdk_name = "KSI_" + HexDigits(ksn.subspan(0, 5));
  objects::Object bdk_object = objects::Store(session).UseForCrypto(session.user(), bdk_name);
  Bytes bdk = UseDesKey(session, bdk_name, kLen16);
  Bytes key = DukptTransactionKey(bdk, ksn);
  const size_t byte = variant == kVariantPin ? 7 : variant == kVariantMac ? 6 : 5;
  if (variant != 0) {
    key[byte] ^= 0xFF;
    key[8 + byte] ^= 0xFF;
  }
  const std::string name = "DUKPT_" + HexDigits(ksn);
  PutDesKey(session, name, key, bdk_object.attributes);
  Block check = CheckValue(key);
  Cleanse(key.data(), key.size());
  Cleanse(bdk.data(), bdk.size());
  ByteWriter out;
  out.FixedText(name, kNameField).Bytes(std::span<const uint8_t>(check).subspan(0, 3));
  reply.Ok(out.span());
}

// {30019, 585}: source key[33], uint16 length (8, 16, 24), data[512], operation, uint32 attributes,
// destination key[33]. The new key is the data 3DES-ECB under the source key; operation 1 keeps the bytes,
// 2 gives them odd parity. Stored under the destination name (replaced when it exists).
void HandleDeriveKey(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string source = ReadText(in, kNameField);
  const uint16_t len = in.U16();
  auto data = in.Bytes(512);
  uint8_t op = in.U8();
  uint32_t attributes = in.U32();
  std::string destination = ReadText(in, kNameField);
  if (!in.empty() || !IsDesKeyLength(len)) throw Refusal(err::kInvalidPayload);
  if (op != 1 && op != 2) throw Refusal(err::kInvalidOperation);
  Bytes key = UseDesKey(session, source, kLen16 | kLen24);
  Bytes derived = EcbEncrypt(key, data.subspan(0, len));
  if (op == 2) SetOddParity(derived);
  PutDesKey(session, destination, derived, attributes);
  Cleanse(derived.data(), derived.size());
  Cleanse(key.data(), key.size());
  reply.Ok();
}

// {30021, 131}: operation (not used), KEK[33], name[33], int32 alg id (1, 2, 3), uint32 attributes, three
// 8-byte check-value slots, the final slot[8], the key[24] 3DES-ECB under the KEK. With a final check value
// (not all zero) the key's own check value must match it; without, each 8-byte part's must match its slot.
void HandleKekImport(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  in.U8();
  std::string kek_name = ReadText(in, kNameField);
  std::string name = ReadText(in, kNameField);
  const size_t len = TypeLength(in.I32());
  uint32_t attributes = in.U32();
  auto slots = in.Bytes(24);
  auto final_slot = in.Bytes(8);
  auto blob = in.Bytes(24);
  if (len == 0) throw Refusal(err::kInvalidKey);
  Bytes kek = UseDesKey(session, kek_name, kLen16 | kLen24);
  Bytes key = EcbDecrypt(kek, blob.subspan(0, len));
  Cleanse(kek.data(), kek.size());
  const bool has_final = final_slot[0] | final_slot[1] | final_slot[2];
  bool ok = true;
  if (has_final) {
    Block check = CheckValue(key);
    ok = CRYPTO_memcmp(check.data(), final_slot.data(), 3) == 0;
  } else {
    for (size_t p = 0; p < len / 8; ++p) {
      Block check = CheckValue(std::span<const uint8_t>(key).subspan(8 * p, 8));
      ok = ok && CRYPTO_memcmp(check.data(), slots.data() + 8 * p, 3) == 0;
    }
  }
  if (!ok) {
    Cleanse(key.data(), key.size());
    throw Refusal(err::kOperationFailed);
  }
  StoreDesKey(session, name, key, attributes);
  Cleanse(key.data(), key.size());
  reply.Ok();
}

int64_t ZpkExportBody(int32_t length_word) { return static_cast<uint32_t>(length_word) & ~kFullChecksBit; }

}  // namespace

REGISTER_PAY_HANDLER(30005, "eft-import-parts", HandleImportParts, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30006, "eft-kek-export", HandleKekExport, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30007, "eft-zpk-export", HandleZpkExport, ZpkExportBody);
REGISTER_PAY_HANDLER(30008, "eft-new-dukpt", HandleNewDukpt, DukptBody);
REGISTER_PAY_HANDLER(30019, "emv-derive-key", HandleDeriveKey, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30021, "eft-kek-import", HandleKekImport, hsmemu::BodyIsLength);

}  // namespace hsmemu::pay
