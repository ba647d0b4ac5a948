// EMV issuer requests: the ICC master key under a KEK (30013), MACs (30014), encryption with an optional MAC
// (30016) and the ARPC (30020). The choices are written in docs/emulator.md, "Payments".
#include "core/reply.h"
#include "core/session.h"
#include "payments/pay_requests.h"

namespace hsmemu::pay {
namespace {

// The card's master key: Option A from the 16-byte issuer master key.
Bytes CardKey(Session& session, const std::string& imk_name, const std::string& pan, const std::string& psn) {
  Bytes imk = UseDesKey(session, imk_name, kLen16);
  Bytes key = IccMasterKey(imk, pan, psn);
  Cleanse(imk.data(), imk.size());
  return key;
}

// The MAC of operation `op`: 1 (8 bytes) and 2 (its first 4 bytes) under the common session key (R = the
// nonce) of the card key; 3 under the issuer key itself. ISO 9797-1 algorithm 3, padding method 2.
Bytes EmvMac(Session& session, uint8_t op, const std::string& ik, const std::string& pan, const std::string& psn,
             const Block& nonce, std::span<const uint8_t> data) {
  Bytes key;
  if (op == 1 || op == 2) {
    Bytes card = CardKey(session, ik, pan, psn);
    key = CommonSessionKey(card, nonce);
    Cleanse(card.data(), card.size());
  } else if (op == 3) {
    key = UseDesKey(session, ik, kLen16);
  } else {
    throw Refusal(err::kInvalidOperation);
  }
  Block mac = MacAlg3(key, data);
  Cleanse(key.data(), key.size());
  return Bytes(mac.begin(), mac.begin() + (op == 2 ? 4 : 8));
}

// {30013, 94}: operation (1: the key; 2: the key and its 3-byte check value), issuer key[33], KEK[33],
// PAN[25], PSN[2] -> the card key (Option A) 3DES-ECB under the KEK.
void HandleIccMk(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t op = in.U8();
  std::string ik = ReadText(in, kNameField);
  std::string kek_name = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  std::string psn = ReadPsn(in);
  if (op != 1 && op != 2) throw Refusal(err::kInvalidOperation);
  Bytes card = CardKey(session, ik, pan, psn);
  Bytes kek = UseDesKey(session, kek_name, kLen16 | kLen24);
  Bytes out = EcbEncrypt(kek, card);
  if (op == 2) {
    Block check = CheckValue(card);
    out.insert(out.end(), check.begin(), check.begin() + 3);
  }
  Cleanse(card.data(), card.size());
  Cleanse(kek.data(), kek.size());
  reply.Ok(out);
}

// {30014, 69 + n}: operation, issuer key[33], PAN[25], PSN[2], nonce[8], data -> the MAC (EmvMac).
void HandleMac(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t op = in.U8();
  std::string ik = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  auto psn_bytes = in.Bytes(2);
  Block nonce = ToBlock(in.Bytes(8));
  auto data = in.Rest();
  // Operation 3 does not use the PAN and the PSN (they may be zero).
  std::string psn(reinterpret_cast<const char*>(psn_bytes.data()), 2);
  reply.Ok(EmvMac(session, op, ik, pan, psn, nonce, data));
}

// {30016, 111 + n}: encryption operation, key[33], nonce[8], MAC operation, MAC key[33], MAC nonce[8], PAN[25],
// PSN[2], data. Encryption under the common session key (R = the nonce) of the card key: operation 1 3DES-CBC
// (zero IV), 2 3DES-ECB, of the data padded by ISO 9797-1 method 2. With a MAC key, the MAC (EmvMac) of the
// ciphertext; without, eight zero bytes. Answers MAC || ciphertext.
void HandleEncrypt(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t enc_op = in.U8();
  std::string enc_ik = ReadText(in, kNameField);
  Block enc_nonce = ToBlock(in.Bytes(8));
  uint8_t mac_op = in.U8();
  std::string mac_ik = ReadText(in, kNameField);
  Block mac_nonce = ToBlock(in.Bytes(8));
  std::string pan = ReadText(in, kPanField);
  std::string psn = ReadPsn(in);
  auto data = in.Rest();
  if (enc_op != 1 && enc_op != 2) throw Refusal(err::kInvalidOperation);
  Bytes card = CardKey(session, enc_ik, pan, psn);
  Bytes key = CommonSessionKey(card, enc_nonce);
  Cleanse(card.data(), card.size());
  Bytes padded = PadMethod2(data);
  Bytes cipher = enc_op == 1 ? CbcEncrypt(key, padded) : EcbEncrypt(key, padded);
  Cleanse(key.data(), key.size());
  Cleanse(padded.data(), padded.size());
  Bytes out = mac_ik.empty() ? Bytes(8, 0) : EmvMac(session, mac_op, mac_ik, pan, psn, mac_nonce, cipher);
  out.insert(out.end(), cipher.begin(), cipher.end());
  reply.Ok(out);
}

// {30020, 70 | 79}: issuer master key[33], PAN[25], PSN[2], ARQC[8], then for method 1 (70 bytes) the ARC[2]:
// ARPC = 3DES(K, ARQC xor ARC || 00..00), 8 bytes; for method 2 (79 bytes) the CSU[4], a length (0 to 6) and
// that many bytes of proprietary authentication data: ARPC = the first 4 bytes of the ISO 9797-1 MAC
// (algorithm 3, padding 2) of ARQC || CSU || data. K is the card's master key (Option A): the request
// carries no ATC for a session key.
void HandleArpc(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string imk = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  std::string psn = ReadPsn(in);
  Block arqc = ToBlock(in.Bytes(8));
  Bytes card = CardKey(session, imk, pan, psn);
  Bytes out;
  if (request.body.size() == 70) {
    auto arc = in.Bytes(2);
    Block x = arqc;
    x[0] ^= arc[0];
    x[1] ^= arc[1];
    Block arpc = DesEncrypt(card, x);
    out.assign(arpc.begin(), arpc.end());
  } else if (request.body.size() == 79) {
    auto csu = in.Bytes(4);
    uint8_t n = in.U8();
    auto rest = in.Bytes(6);
    if (n > 6) throw Refusal(err::kInvalidPayload);
    Bytes message(arqc.begin(), arqc.end());
    message.insert(message.end(), csu.begin(), csu.end());
    message.insert(message.end(), rest.begin(), rest.begin() + n);
    Block mac = MacAlg3(card, message);
    out.assign(mac.begin(), mac.begin() + 4);
  } else {
    throw Refusal(err::kInvalidPayload);
  }
  Cleanse(card.data(), card.size());
  reply.Ok(out);
}

}  // namespace

REGISTER_PAY_HANDLER(30013, "emv-icc-mk", HandleIccMk, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30014, "emv-mac", HandleMac, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30016, "emv-encrypt", HandleEncrypt, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30020, "emv-arpc", HandleArpc, hsmemu::BodyIsLength);

}  // namespace hsmemu::pay
