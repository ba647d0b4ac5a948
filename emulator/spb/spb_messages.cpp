// SPB message protection: encode (40001, 40006, 49000) and decode (40002, 40007, 49001), streamed
// through notify-data pieces (-4). The three request families are served alike.
//
// Security header (332 or 588 bytes; K = 128 or 256, the participants' RSA modulus length):
//   0  u16 big-endian header length        43  sender certificate CA code
//   2  version 3                           44  sender certificate serial, 32 hex digits
//   3  C3 error code, 4  C4 special treatment  76  the 3DES session key under the destination's
//   5  reserved 0                               RSA key, PKCS #1 v1.5 (K bytes)
//   6  destination key: 1 RSA-1024, 2 RSA-2048  76 + K  the sender's signature (K bytes):
//   7  symmetric algorithm: 1 3DES-168         RSA PKCS #1 v1.5 over SHA-256 of header bytes
//   8  signature key: as byte 6                 0 .. 76 + K followed by the padded message
//   9  hash: 3 SHA-256
//   10 destination certificate CA code, 11 its serial (32 hex digits)
// Body: the message zero-padded to whole 8-byte blocks, 3DES-CBC under the session key with its first
// 8 bytes as IV. A GEN01 message (no source, no destination) is neither signed nor encrypted: bytes 6 to
// 9, the key and the signature are zero and the body is the padded message.
//
// A refusal ends the operation: it is sent in place of the next reply the client waits for (the answer
// to the next piece, or the final reply when no piece is due), and the connection is free again.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certs/cert_objects.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "objects/keys.h"
#include "objects/kinds.h"
#include "spb/spb_identity.h"

namespace hsmemu::spb {
namespace {

constexpr int32_t kHdrLen = 5581, kHdrVer = 5582, kHdrReserved = 5584, kHdrDstAsym = 5585, kHdrSym = 5586,
                  kHdrSignKey = 5587, kHdrDstCa = 5588, kHdrSignCa = 5589, kSignSn = 5590, kDstSn = 5591,
                  kMsgLen = 5592, kBadSignature = 5107, kCertExpired = 5037, kInvalidHash = 5537;
constexpr size_t kFixed = 76;
constexpr size_t kSessionKey = 24;
constexpr const char* kLocal = "spb.operation";

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct Operation {
  bool encode = false;
  bool clear = false;            // GEN01: no signature, no encryption
  int32_t refusal = 0;           // the operation was refused with this code
  uint64_t total = 0;            // body bytes announced
  uint64_t processed = 0;
  std::vector<uint8_t> header;   // encode: built up front, signature added at the end; decode: as received
  size_t key_len = 0;            // K
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher;
  std::unique_ptr<EVP_MD_CTX, MdFree> digest;
  std::shared_ptr<const objects::Material> sign_key;    // encode: sender's key pair
  std::shared_ptr<X509> verify_cert;                    // decode: sender's certificate
};

void Check(bool ok, int32_t code) {
  if (!ok) throw Refusal(code);
}

// The map's certificate, read as a certificate (5030 when it holds none).
certs::X509Ptr MapCertificate(Session& s, const MapValue& map) { return certs::UseCertificate(s, map.cert); }

struct Participant {
  MapValue map;
  certs::X509Ptr cert;
  uint8_t ca = 0;
  std::string serial;
};

Participant Resolve(Session& s, const std::string& map_name, int32_t missing) {
  auto map = FindMap(s, map_name);
  if (!map) throw Refusal(missing);
  Participant p;
  p.map = *map;
  p.cert = MapCertificate(s, p.map);
  int kind = 0;
  CertIspb(p.cert.get(), &kind);
  p.ca = CertCaCode(p.cert.get(), kind);
  p.serial = CertSerial32(p.cert.get());
  return p;
}

// The participant named by a 50-byte field: its map name, whose first "@" the HSM keeps as "_".
std::string FieldName(std::span<const uint8_t> field) {
  ByteReader in(field);
  std::string name = in.FixedText(kNameField);
  if (auto at = name.find('@'); at != std::string::npos) name[at] = '_';
  return name;
}

size_t RsaLen(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
  return static_cast<size_t>(EVP_PKEY_get_size(key));
}

uint8_t KeyCode(size_t key_len) { return key_len == 256 ? 2 : key_len == 128 ? 1 : 0; }

void StartCipher(Operation& op, const uint8_t* key, bool encrypt) {
  op.cipher.reset(EVP_CIPHER_CTX_new());
  Check(op.cipher && EVP_CipherInit_ex(op.cipher.get(), EVP_des_ede3_cbc(), nullptr, key, key, encrypt ? 1 : 0) == 1,
        err::kUnknown);
  EVP_CIPHER_CTX_set_padding(op.cipher.get(), 0);
}

std::vector<uint8_t> RunCipher(Operation& op, std::span<const uint8_t> in) {
  if (op.clear || !op.cipher) return {in.begin(), in.end()};
  std::vector<uint8_t> out(in.size() + 8);
  int n = 0;
  Check(EVP_CipherUpdate(op.cipher.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1, err::kUnknown);
  out.resize(static_cast<size_t>(n));
  return out;
}

void Digest(Operation& op, std::span<const uint8_t> data) {
  if (op.digest) EVP_DigestUpdate(op.digest.get(), data.data(), data.size());
}

// ---- Encode ---------------------------------------------------------------------------------------------

void SetupEncode(Session& s, Operation& op, ByteReader& in) {
  auto src_field = in.Bytes(kNameField);
  auto dst_field = in.Bytes(kNameField);
  const uint8_t version = in.U8();
  const uint8_t c3 = in.U8();
  const uint8_t c4 = in.U8();
  op.total = in.U32();
  Check(version == 3, kHdrVer);
  op.clear = IsNoName(src_field) && IsNoName(dst_field);
  if (op.clear) {
    op.key_len = 256;
    op.header.assign(kFixed + 2 * op.key_len, 0);
  } else {
    Participant src = Resolve(s, FieldName(src_field), err::kCannotOpen);
    Participant dst = Resolve(s, FieldName(dst_field), err::kCannotOpen);
    Check(!src.map.key.empty(), err::kCannotOpen);
    objects::Object key = objects::Store(s).UseForCrypto(s.user(), src.map.key);
    EVP_PKEY* dst_pub = X509_get0_pubkey(dst.cert.get());
    op.key_len = RsaLen(dst_pub);
    Check(op.key_len == 128 || op.key_len == 256, kHdrDstAsym);
    Check(key.material->pkey() != nullptr && RsaLen(key.material->pkey()) == op.key_len, kHdrSignKey);
    Check(!dst.serial.empty() && !src.serial.empty(), err::kInvalidCertificate);
    op.sign_key = key.material;
    op.header.assign(kFixed + 2 * op.key_len, 0);
    uint8_t* h = op.header.data();
    h[6] = h[8] = KeyCode(op.key_len);
    h[7] = 1;
    h[9] = 3;
    h[10] = dst.ca;
    memcpy(h + 11, dst.serial.data(), 32);
    h[43] = src.ca;
    memcpy(h + 44, src.serial.data(), 32);
    // A fresh 3DES key (odd parity), wrapped for the destination.
    uint8_t session_key[kSessionKey];
    crypto::RandomBytes(session_key);
    objects::SetOddParity(session_key);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(dst_pub, nullptr);
    size_t wrapped = op.key_len;
    const bool ok = pc && EVP_PKEY_encrypt_init(pc) == 1 && EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(pc, h + kFixed, &wrapped, session_key, kSessionKey) == 1 && wrapped == op.key_len;
    EVP_PKEY_CTX_free(pc);
    StartCipher(op, session_key, true);
    crypto::Cleanse(session_key, sizeof session_key);
    Check(ok, err::kOperationFailed);
    op.digest.reset(EVP_MD_CTX_new());
    Check(op.digest && EVP_DigestInit_ex(op.digest.get(), EVP_sha256(), nullptr) == 1, err::kUnknown);
  }
  uint8_t* h = op.header.data();
  h[0] = static_cast<uint8_t>(op.header.size() >> 8);
  h[1] = static_cast<uint8_t>(op.header.size());
  h[2] = version;
  h[3] = c3;
  h[4] = c4;
  Digest(op, std::span<const uint8_t>(op.header).first(kFixed + op.key_len));
}

// The final reply of an encode: the header with the signature.
void FinishEncode(Operation& op, ReplyWriter& reply) {
  if (!op.clear) {
    unsigned char md[32];
    unsigned int md_len = 0;
    Check(EVP_DigestFinal_ex(op.digest.get(), md, &md_len) == 1, err::kUnknown);
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(op.sign_key->pkey(), nullptr);
    size_t sig_len = op.key_len;
    const bool ok = pc && EVP_PKEY_sign_init(pc) == 1 && EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(pc, EVP_sha256()) == 1 &&
                    EVP_PKEY_sign(pc, op.header.data() + kFixed + op.key_len, &sig_len, md, md_len) == 1 &&
                    sig_len == op.key_len;
    EVP_PKEY_CTX_free(pc);
    Check(ok, err::kOperationFailed);
  }
  reply.Ok(op.header);
}

// ---- Decode ---------------------------------------------------------------------------------------------

void SetupDecode(Session& s, Operation& op, ByteReader& in, const std::vector<uint8_t>& header) {
  auto src_field = in.Bytes(kNameField);
  auto dst_field = in.Bytes(kNameField);
  const uint8_t accept_expired = in.U8();
  in.U8();  // automatic certificate update: the emulator keeps no certificate directory to update from
  const uint32_t total = in.U32();
  op.header = header;
  const uint8_t* h = header.data();
  const size_t hlen = header.size();
  Check(total >= hlen && (total - hlen) % 8 == 0, kMsgLen);
  op.total = total - hlen;
  Check(h[2] == 3, kHdrVer);
  Check(h[5] == 0, kHdrReserved);
  const bool no_names = IsNoName(src_field) && IsNoName(dst_field);
  if (no_names && h[6] == 0 && h[7] == 0 && h[8] == 0 && h[9] == 0) {
    op.clear = true;  // GEN01
    return;
  }
  op.key_len = (hlen - kFixed) / 2;
  Check(h[6] == KeyCode(op.key_len), kHdrDstAsym);
  Check(h[7] == 1, kHdrSym);
  Check(h[8] == h[6], kHdrSignKey);
  Check(h[9] == 3, kInvalidHash);
  const std::string dst_serial(reinterpret_cast<const char*>(h + 11), 32);
  const std::string src_serial(reinterpret_cast<const char*>(h + 44), 32);
  Participant dst = IsNoName(dst_field) ? Resolve(s, CaSnMapName(h[10], dst_serial), kDstSn)
                                        : Resolve(s, FieldName(dst_field), err::kCannotOpen);
  Participant src = IsNoName(src_field) ? Resolve(s, CaSnMapName(h[43], src_serial), kSignSn)
                                        : Resolve(s, FieldName(src_field), err::kCannotOpen);
  Check(dst.ca == h[10], kHdrDstCa);
  Check(dst.serial == dst_serial, kDstSn);
  Check(src.ca == h[43], kHdrSignCa);
  Check(src.serial == src_serial, kSignSn);
  Check(accept_expired != 0 || X509_cmp_time(X509_get0_notAfter(src.cert.get()), nullptr) > 0, kCertExpired);
  Check(RsaLen(X509_get0_pubkey(src.cert.get())) == op.key_len, kHdrSignKey);
  Check(!dst.map.key.empty(), err::kCannotOpen);
  objects::Object key = objects::Store(s).UseForCrypto(s.user(), dst.map.key);
  Check(RsaLen(key.material->pkey()) == op.key_len, kHdrDstAsym);
  // A key that does not unwrap is replaced by a random one: the message then fails its signature, and
  // the answer does not tell a bad wrapping from a bad signature.
  uint8_t session_key[kSessionKey];
  crypto::RandomBytes(session_key);
  uint8_t unwrapped[512];
  size_t n = sizeof unwrapped;
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key.material->pkey(), nullptr);
  if (pc && EVP_PKEY_decrypt_init(pc) == 1 && EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(pc, unwrapped, &n, h + kFixed, op.key_len) == 1 && n == kSessionKey) {
    memcpy(session_key, unwrapped, kSessionKey);
  }
  EVP_PKEY_CTX_free(pc);
  crypto::Cleanse(unwrapped, sizeof unwrapped);
  StartCipher(op, session_key, false);
  crypto::Cleanse(session_key, sizeof session_key);
  op.verify_cert.reset(src.cert.release(), X509_free);
  op.digest.reset(EVP_MD_CTX_new());
  Check(op.digest && EVP_DigestInit_ex(op.digest.get(), EVP_sha256(), nullptr) == 1, err::kUnknown);
  Digest(op, std::span<const uint8_t>(op.header).first(kFixed + op.key_len));
}

void CheckSignature(Operation& op) {
  if (op.clear) return;
  unsigned char md[32];
  unsigned int md_len = 0;
  Check(EVP_DigestFinal_ex(op.digest.get(), md, &md_len) == 1, err::kUnknown);
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(X509_get0_pubkey(op.verify_cert.get()), nullptr);
  const bool ok = pc && EVP_PKEY_verify_init(pc) == 1 && EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(pc, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(pc, op.header.data() + kFixed + op.key_len, op.key_len, md, md_len) == 1;
  EVP_PKEY_CTX_free(pc);
  Check(ok, kBadSignature);
}

// ---- The stream -----------------------------------------------------------------------------------------

void End(Session& s) {
  s.notify_handler = nullptr;
  s.EraseLocal(kLocal);
}

// The reply that follows the last piece (or the header, for an empty body).
void Finish(Session& s, Operation& op, ReplyWriter& reply) {
  if (op.encode) FinishEncode(op, reply);
  else reply.Ok();
  End(s);
}

void HandlePiece(Session& s, const Request& req, ReplyWriter& reply) {
  auto* op = s.FindLocal<Operation>(kLocal);
  if (op == nullptr) return;
  try {
    if (op->refusal != 0) throw Refusal(op->refusal);
    Check(op->processed + req.body.size() <= op->total, kMsgLen);
    op->processed += req.body.size();
    const bool last = op->processed == op->total;
    std::vector<uint8_t> out;
    if (op->encode) {
      Digest(*op, req.body);
      out = RunCipher(*op, req.body);
      if (last && op->total % 8 != 0) {
        // Zero padding to a whole block, part of what is signed.
        const std::vector<uint8_t> pad(8 - op->total % 8, 0);
        Digest(*op, pad);
        auto tail = RunCipher(*op, pad);
        out.insert(out.end(), tail.begin(), tail.end());
      }
    } else {
      out = RunCipher(*op, req.body);
      Digest(*op, out);
      // The last piece leaves the HSM only for a message whose signature holds.
      if (last) CheckSignature(*op);
    }
    reply.Notify(out);
    if (last) Finish(s, *op, reply);
  } catch (const Refusal& r) {
    End(s);
    reply.Error(r.code);
  }
}

void Begin(Session& s, ReplyWriter& reply, Operation& op) {
  s.notify_handler = HandlePiece;
  if (op.total == 0) {
    try {
      if (op.refusal != 0) throw Refusal(op.refusal);
      if (!op.encode) CheckSignature(op);
      Finish(s, op, reply);
    } catch (const Refusal& r) {
      End(s);
      reply.Error(r.code);
    }
  }
}

// {40001 | 40006 | 49000, 107}: src[50], dst[50], 3, C3, C4, u32 length. No reply until the pieces.
void HandleEncode(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 107) throw Refusal(err::kInvalidPayload);
  End(s);
  auto& op = s.Local<Operation>(kLocal);
  op.encode = true;
  ByteReader in(req.body);
  try {
    SetupEncode(s, op, in);
  } catch (const Refusal& r) {
    op.refusal = r.code;
    ByteReader again(req.body);
    again.Bytes(103);
    op.total = again.U32();
  }
  Begin(s, reply, op);
}

// {40002 | 40007 | 49001, 106}: src[50], dst[50], accept expired, auto update, u32 total; then the raw
// security header (its length in its first two bytes, big-endian).
void HandleDecode(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != 106) throw Refusal(err::kInvalidPayload);
  uint8_t len_bytes[2];
  if (!s.ReadExact(len_bytes, 2)) return;
  const size_t hlen = static_cast<size_t>(len_bytes[0]) << 8 | len_bytes[1];
  if (hlen != 332 && hlen != 588) {
    // The rest of the header cannot be told from the body: the stream is lost.
    s.CloseAfterReply();
    throw Refusal(kHdrLen);
  }
  std::vector<uint8_t> header(hlen);
  header[0] = len_bytes[0];
  header[1] = len_bytes[1];
  if (!s.ReadExact(header.data() + 2, hlen - 2)) return;
  End(s);
  auto& op = s.Local<Operation>(kLocal);
  ByteReader in(req.body);
  try {
    SetupDecode(s, op, in, header);
  } catch (const Refusal& r) {
    op.refusal = r.code;
    ByteReader again(req.body);
    again.Bytes(102);
    const uint32_t total = again.U32();
    op.total = total > hlen ? total - hlen : 0;
  }
  Begin(s, reply, op);
}

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 40001, .fn = HandleEncode, .name = "spb-encode"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 40006, .fn = HandleEncode, .name = "spb-encode-cip"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 49000, .fn = HandleEncode, .name = "spb-encode-alt"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 40002, .fn = HandleDecode, .name = "spb-decode"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 40007, .fn = HandleDecode, .name = "spb-decode-cip"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 49001, .fn = HandleDecode, .name = "spb-decode-alt"});

}  // namespace hsmemu::spb
