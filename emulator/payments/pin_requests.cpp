// PIN requests: translation between PIN encryption keys and ISO 9564 formats (30001), PIN generation with
// IBM 3624 offsets (30003), PIN-block check against an offset (30004), Visa PVV (30010) and the EMV
// PIN-change block (30018). The choices are written in docs/emulator.md, "Payments".
#include <openssl/rand.h>

#include <stdexcept>

#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "payments/pay_requests.h"

namespace hsmemu::pay {
namespace {

inline constexpr size_t kPinTextField = 13;

const std::string& DecimalisationTable(Session& session) { return session.emu().Option("pin-dectab"); }

// The format pair of a translation's block type: the low nibble is the format of the block received,
// the high nibble 0 keeps it, 1 to 4 choose format 0 to 3 for the block returned; 255 is format 1 both
// ways (no PAN travels).
void BlockTypeFormats(uint8_t type, int* in_format, int* out_format) {
  if (type == 255) {
    *in_format = *out_format = 1;
    return;
  }
  *in_format = type & 0x0F;
  *out_format = (type >> 4) == 0 ? *in_format : (type >> 4) - 1;
  if (!IsPinBlockFormat(*in_format) || !IsPinBlockFormat(*out_format)) throw Refusal(err::kInvalidOperation);
}

// {30001, 100 | 75}: source PEK[33], block type, destination PEK[33], PIN block[8], PAN[25] (not with 255).
void HandleTranslate(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string source = ReadText(in, kNameField);
  uint8_t type = in.U8();
  std::string destination = ReadText(in, kNameField);
  Block block = ToBlock(in.Bytes(8));
  std::string pan;
  if (type != 255) pan = ReadText(in, kPanField);
  if (!in.empty()) throw Refusal(err::kInvalidPayload);
  int in_format = 0;
  int out_format = 0;
  BlockTypeFormats(type, &in_format, &out_format);
  Bytes source_key = UseDesKey(session, source);
  Bytes destination_key = UseDesKey(session, destination);
  std::string pin = ReadPinBlock(in_format, DesDecrypt(source_key, block), pan);
  Block out = DesEncrypt(destination_key, MakePinBlock(out_format, pin, pan));
  Cleanse(pin.data(), pin.size());
  Cleanse(source_key.data(), source_key.size());
  Cleanse(destination_key.data(), destination_key.size());
  reply.Ok(out);
}

// {30004, 112}: PTK[33], PGK[33], PAN[25], offset[13], PIN block[8] (format 0 under the PTK). Answers {0, 0}
// when the PIN of the block has this offset, else 5105.
void HandleBlockCheck(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string ptk = ReadText(in, kNameField);
  std::string pgk = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  std::string offset = ReadText(in, kPinTextField);
  Block block = ToBlock(in.Bytes(8));
  CheckPin(offset);
  CheckPan(pan);
  Bytes ptk_key = UseDesKey(session, ptk);
  Bytes pgk_key = UseDesKey(session, pgk);
  std::string pin = ReadPinBlock(0, DesDecrypt(ptk_key, block), pan);
  std::string natural = NaturalPin(pgk_key, pan, pin.size(), DecimalisationTable(session));
  const bool match = pin.size() == offset.size() && PinOffset(natural, pin) == offset;
  Cleanse(pin.data(), pin.size());
  Cleanse(natural.data(), natural.size());
  if (!match) throw Refusal(err::kOperationFailed);
  reply.Ok();
}

// {30003, 72}: operation (1), PGK[33], PAN[25], PIN text[13]. The text says which PIN: all "0" the natural
// PIN, all "R" a random PIN, otherwise the customer's PIN itself. Answers the offset and the PIN, two
// 13-byte NUL-padded texts.
void HandleGeneratePin(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t op = in.U8();
  std::string pgk = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  std::string text = ReadText(in, kPinTextField);
  if (op != 1) throw Refusal(err::kInvalidOperation);
  if (text.size() < 4 || text.size() > 12) throw Refusal(err::kInvalidPayload);
  Bytes key = UseDesKey(session, pgk);
  std::string natural = NaturalPin(key, pan, text.size(), DecimalisationTable(session));
  std::string pin;
  if (text.find_first_not_of('0') == std::string::npos) {
    pin = natural;
  } else if (text.find_first_not_of('R') == std::string::npos) {
    uint8_t random[12];
    if (RAND_bytes(random, sizeof random) != 1) throw Refusal(err::kOperationFailed);
    for (size_t i = 0; i < text.size(); ++i) pin.push_back(static_cast<char>('0' + random[i] % 10));
    Cleanse(random, sizeof random);
  } else {
    CheckPin(text);
    pin = text;
  }
  ByteWriter out;
  out.FixedText(PinOffset(natural, pin), kPinTextField).FixedText(pin, kPinTextField);
  Cleanse(pin.data(), pin.size());
  Cleanse(natural.data(), natural.size());
  Cleanse(text.data(), text.size());
  reply.Ok(out.span());
  Cleanse(out.data().data(), out.size());
}

// {30010, 72}: PVK[33], PVKI, PAN[25], PIN[13] -> the 4 PVV digits.
void HandlePvv(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string pvk = ReadText(in, kNameField);
  uint8_t pvki = in.U8();
  std::string pan = ReadText(in, kPanField);
  std::string pin = ReadText(in, kPinTextField);
  if (pvki > 6) throw Refusal(err::kInvalidPayload);
  Bytes key = UseDesKey(session, pvk, kLen16 | kLen24);
  std::string pvv = VisaPvv(key, pan, pvki, pin);
  Cleanse(pin.data(), pin.size());
  reply.Ok(AsBytes(pvv));
}

// The PIN part of a PIN change: 0, the PIN length, the PIN digits and F fill.
Block ChangePinField(std::string_view pin) {
  std::string digits = "0";
  digits.push_back("0123456789ABC"[pin.size()]);
  digits += pin;
  digits.resize(16, 'F');
  Block b = ToBlock(PackHex(digits));
  Cleanse(digits.data(), digits.size());
  return b;
}

// {30018, 151}: operation (1 new PIN, 2 new and old PIN), nonce[8], transport key[33], issuer master key
// [33], issuer secure-messaging confidentiality master key[33], PAN[25], PSN[2], old PIN block[8], new PIN
// block[8] (both ISO 9564 format 0 under the transport key). Answers the PIN data of an EMV PIN change
// enciphered for the card: 16 bytes.
void HandleEmvPinBlock(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  uint8_t op = in.U8();
  Block nonce = ToBlock(in.Bytes(8));
  std::string tp = ReadText(in, kNameField);
  std::string imk = ReadText(in, kNameField);
  std::string smc = ReadText(in, kNameField);
  std::string pan = ReadText(in, kPanField);
  std::string psn = ReadPsn(in);
  Block old_block = ToBlock(in.Bytes(8));
  Block new_block = ToBlock(in.Bytes(8));
  if (op != 1 && op != 2) throw Refusal(err::kInvalidOperation);
  Bytes tp_key = UseDesKey(session, tp);
  Bytes imk_key = UseDesKey(session, imk, kLen16);
  Bytes smc_key = UseDesKey(session, smc, kLen16);
  Bytes udk_a = IccMasterKey(imk_key, pan, psn);
  Block pad{};
  std::copy(udk_a.begin() + 4, udk_a.begin() + 8, pad.begin() + 4);
  std::string new_pin = ReadPinBlock(0, DesDecrypt(tp_key, new_block), pan);
  Block data = Xor(ChangePinField(new_pin), pad);
  Cleanse(new_pin.data(), new_pin.size());
  if (op == 2) {
    std::string old_pin = ReadPinBlock(0, DesDecrypt(tp_key, old_block), pan);
    data = Xor(data, ChangePinField(old_pin));
    Cleanse(old_pin.data(), old_pin.size());
  }
  Bytes session_key = CommonSessionKey(IccMasterKey(smc_key, pan, psn), nonce);
  Bytes plain{8};
  plain.insert(plain.end(), data.begin(), data.end());
  Bytes out = EcbEncrypt(session_key, PadMethod2(plain));
  for (Bytes* b : {&tp_key, &imk_key, &smc_key, &udk_a, &session_key, &plain}) Cleanse(b->data(), b->size());
  reply.Ok(out);
}

void StartPayments(Emulator& emu) {
  const std::string& table = emu.Option("pin-dectab");
  if (table.size() != 16 || !AllDigits(table))
    throw std::runtime_error("--pin-dectab must be 16 decimal digits");
}
void StopPayments(Emulator&) {}

}  // namespace

REGISTER_HSM_OPTION("pin-dectab", "0123456789012345", "decimalisation table of IBM 3624 PINs (16 decimal digits)");
REGISTER_HSM_MODULE("payments", StartPayments, StopPayments);
REGISTER_PAY_HANDLER(30001, "pin-translate", HandleTranslate, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30003, "pin-generate", HandleGeneratePin, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30004, "pin-block-check", HandleBlockCheck, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30010, "pvv", HandlePvv, hsmemu::BodyIsLength);
REGISTER_PAY_HANDLER(30018, "emv-pin-block", HandleEmvPinBlock, hsmemu::BodyIsLength);

}  // namespace hsmemu::pay
