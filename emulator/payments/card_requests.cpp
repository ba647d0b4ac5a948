// Card values: Visa CVV (30002), the EMV data authentication code (30009), signed static application data
// (30011), the ICC public-key certificate (30012) and the ICC dynamic number check (30015). The choices are
// written in docs/emulator.md, "Payments".
#include <openssl/evp.h>

#include "core/reply.h"
#include "core/session.h"
#include "crypto/crypto_ops.h"
#include "payments/pay_requests.h"

namespace hsmemu::pay {
namespace {

Bytes Sha1(std::span<const uint8_t> data) {
  Bytes md(20);
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha1(), nullptr) != 1) throw Refusal(err::kOperationFailed);
  return md;
}

// {30002, 68 | 72}: operation (1 generate, 2 verify), CVK[33], PAN[25], expiry[5], service code[4], and for
// verify the CVV[4]. Generate answers "ddd\0"; verify answers {0, 0} or 5105.
void HandleCvv(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t op = in.U8();
  std::string cvk = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  std::string expiry = ReadText(in, 5);
  std::string service = ReadText(in, 4);
  if (op != 1 && op != 2) throw Refusal(err::kInvalidOperation);
  std::string given = op == 2 ? ReadText(in, 4) : std::string();
  if (!in.empty()) throw Refusal(err::kInvalidPayload);
  Bytes key = UseDesKey(session, cvk, kLen16);
  std::string cvv = VisaCvv(key, pan, expiry, service);
  Cleanse(key.data(), key.size());
  if (op == 2) {
    if (given != cvv) throw Refusal(err::kOperationFailed);
    reply.Ok();
    return;
  }
  Bytes out(cvv.begin(), cvv.end());
  out.push_back(0);
  reply.Ok(out);
}

// {30009, 60}: DAC master key[33], PAN[25], PSN[2] -> the 2-byte DAC: the first two bytes of the key that
// Option A derives from the DAC master key for this card.
void HandleDac(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string imk = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  std::string psn = ReadPsn(in);
  Bytes key = UseDesKey(session, imk, kLen16);
  Bytes card_key = IccMasterKey(key, pan, psn);
  Bytes dac(card_key.begin(), card_key.begin() + 2);
  Cleanse(card_key.data(), card_key.size());
  Cleanse(key.data(), key.size());
  reply.Ok(dac);
}

// The issuer's RSA key and its modulus length N_I.
EVP_PKEY* IssuerKey(Session& session, const std::string& name, objects::Object* holder, size_t* n_i) {
  *holder = UseRsaKey(session, name);
  EVP_PKEY* pkey = holder->material->pkey();
  *n_i = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  return pkey;
}

// {30011, 35 + n}: issuer key[33], DAC[2], static application data -> the signed static application data
// (N_I bytes): 6A 03 01 DAC BB..BB SHA-1 BC, recovered with the issuer public key.
void HandleSda(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string ik = ReadText(in, kNameField);
  auto dac = in.Bytes(2);
  auto data = in.Rest();
  objects::Object holder;
  size_t n_i = 0;
  EVP_PKEY* pkey = IssuerKey(session, ik, &holder, &n_i);
  if (n_i < 64) throw Refusal(err::kInvalidKey);
  Bytes body{0x03, 0x01, dac[0], dac[1]};
  body.resize(n_i - 22, 0xBB);
  Bytes hashed = body;
  hashed.insert(hashed.end(), data.begin(), data.end());
  Bytes hash = Sha1(hashed);
  Bytes block{0x6A};
  block.insert(block.end(), body.begin(), body.end());
  block.insert(block.end(), hash.begin(), hash.end());
  block.push_back(0xBC);
  reply.Ok(crypto_ops::RsaPrivateRaw(pkey, block));
}

// {30012, 59 + n}: operation (1), issuer key[33], PAN[25], then the ICC data: expiry MMYY[2], serial
// number[3], exponent length, exponent, modulus length, modulus, static data to be authenticated. Answers
// the ICC public-key certificate (N_I bytes) recovered as 6A 04 ... SHA-1 BC; modulus bytes beyond
// N_I - 42 are the card's remainder and are not returned.
void HandleDdaCert(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t op = in.U8();
  std::string ik = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  auto expiry = in.Bytes(2);
  auto serial = in.Bytes(3);
  uint8_t exp_len = in.U8();
  auto exponent = in.Bytes(exp_len);
  uint8_t mod_len = in.U8();
  auto modulus = in.Bytes(mod_len);
  auto static_data = in.Rest();
  if (op != 1) throw Refusal(err::kInvalidOperation);
  CheckPan(pan);
  if (exp_len != 1 && exp_len != 3) throw Refusal(err::kInvalidPayload);
  objects::Object holder;
  size_t n_i = 0;
  EVP_PKEY* pkey = IssuerKey(session, ik, &holder, &n_i);
  if (n_i < 64 || mod_len == 0 || mod_len > n_i) throw Refusal(err::kInvalidPayload);
  std::string pan_digits = pan;
  pan_digits.resize(20, 'F');
  Bytes fields{0x04};
  Bytes packed_pan = PackHex(pan_digits);
  fields.insert(fields.end(), packed_pan.begin(), packed_pan.end());
  fields.insert(fields.end(), expiry.begin(), expiry.end());
  fields.insert(fields.end(), serial.begin(), serial.end());
  fields.insert(fields.end(), {0x01, 0x01, mod_len, exp_len});
  const size_t room = n_i - 42;
  const size_t in_cert = mod_len < room ? mod_len : room;
  fields.insert(fields.end(), modulus.begin(), modulus.begin() + static_cast<std::ptrdiff_t>(in_cert));
  fields.resize(fields.size() + (room - in_cert), 0xBB);
  Bytes hashed = fields;
  hashed.insert(hashed.end(), modulus.begin() + static_cast<std::ptrdiff_t>(in_cert), modulus.end());
  hashed.insert(hashed.end(), exponent.begin(), exponent.end());
  hashed.insert(hashed.end(), static_data.begin(), static_data.end());
  Bytes hash = Sha1(hashed);
  Bytes block{0x6A};
  block.insert(block.end(), fields.begin(), fields.end());
  block.insert(block.end(), hash.begin(), hash.end());
  block.push_back(0xBC);
  reply.Ok(crypto_ops::RsaPrivateRaw(pkey, block));
}

// {30015, 68}: issuer master key[33], PAN[25], PSN[2], ATC[2], unpredictable number[4], IDN[2]. The IDN is
// right when it is the first two bytes of the ISO 9797-1 MAC (algorithm 3) of ATC || UN under the card's
// master key (Option A): {0, 0}, else 5105.
void HandleCheckIdn(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string ik = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  std::string psn = ReadPsn(in);
  auto atc = in.Bytes(2);
  auto un = in.Bytes(4);
  auto idn = in.Bytes(2);
  Bytes key = UseDesKey(session, ik, kLen16);
  Bytes card_key = IccMasterKey(key, pan, psn);
  Bytes message(atc.begin(), atc.end());
  message.insert(message.end(), un.begin(), un.end());
  Block mac = MacAlg3(card_key, message);
  Cleanse(card_key.data(), card_key.size());
  Cleanse(key.data(), key.size());
  if (mac[0] != idn[0] || mac[1] != idn[1]) throw Refusal(err::kOperationFailed);
  reply.Ok();
}

}  // namespace

REGISTER_PAY_HANDLER(30002, "cvv", HandleCvv, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30009, "emv-dac", HandleDac, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30011, "emv-sda", HandleSda, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30012, "emv-dda-cert", HandleDdaCert, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30015, "emv-check-idn", HandleCheckIdn, hsmemu::BodyIsLength);

}  // namespace hsmemu::pay
