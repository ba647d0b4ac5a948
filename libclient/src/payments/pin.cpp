// PIN exports: PIN-block translation (30001), PIN-block check against an offset (30004), PIN generation
// (30003), PVV (30010) and the EMV PIN-change block (30018). PINs and clear PIN blocks are never logged,
// and PANs only masked.
#include <cstring>

#include "payments/pay_request.h"

namespace qelvo::pay {
namespace {

// Builds fixed-layout request records for PIN operations, sends them through PayCall and unpacks
// the replies into the caller's buffers. The exported functions at the end are the entry points.
// Two of them only forward, and their Mod_ routine checks session, pointers and lengths itself;
// the other three check session and pointers before they hand over, so their Mod_ routines must
// not be called without those checks. Outputs are written only after the reply has been accepted.
// Nothing is kept between calls.
constexpr size_t kPinTextField = 13;
constexpr uint32_t kMinPinLen = 4;
// The longest PIN and its NUL exactly fill kPinTextField: 12 + 1 = 13.
constexpr uint32_t kMaxPinLen = 12;
// Compared with block_type after that has been cut to one byte, so -1 (0xFF) selects this case
// just as 255 does.
constexpr int32_t kNoPanBlockType = 255;

// Sends one 8-byte block with the names of two keys and returns the 8-byte block of the reply. The
// output is written last, once the exchange is over, so a failure leaves it unchanged and the
// input and output may be the same buffer.
int32_t Mod_Pin_Translate(SESSION_CTX *session_ctx, const char *source_pek, const char *destination_pek,
                          int32_t block_type, const char *pan, const uint8_t *in_block_ptr, uint8_t *out_block_ptr) {
  const uint8_t type = static_cast<uint8_t>(block_type);
  ExportScope scope(QLOG_SITE, session_ctx,
                    "session_ctx=%p block_type=%d source_pek=\"%s\" destination_pek=\"%s\" pan= \"%s\" "
                    "in_block_ptr=%p out_block_ptr=%p",
                    static_cast<void *>(session_ctx), block_type, Printable(source_pek), Printable(destination_pek),
                    MaskedPan(pan).c_str(), static_cast<const void *>(in_block_ptr),
                    static_cast<void *>(out_block_ptr));
  if (int32_t rv = CheckSessionState(session_ctx); rv != 0) return scope.Exit(rv);
  // For the type without a PAN, pan is neither required, measured nor sent. The record is then 33
  // + 1 + 33 + 8 = 75 bytes, against 100 with the 25-byte PAN field.
  const bool with_pan = type != kNoPanBlockType;
  // A null pan is accepted only when the block type does without it; the other pointers are needed
  // in both cases.
  if (int32_t rv = CheckNotNull(session_ctx, source_pek && destination_pek && in_block_ptr && out_block_ptr &&
                                                 (pan || !with_pan));
      rv != 0)
    return scope.Exit(rv);
  if (with_pan)
    if (int32_t rv = CheckMaxLen(session_ctx, pan, kMaxPan, "Invalid PAN length.", "pan_len=%zu pan_max=%zu"); rv)
      return scope.Exit(rv);
  // A name of 33 characters would fill its field and leave no room for the NUL, so 32 is the
  // longest that can be sent whole.
  const LengthRule lengths[] = {
      {source_pek, kMaxName, "Invalid in Source PEK name.", "pek_id_len=%zu max_pek_id_len=%zu"},
      {destination_pek, kMaxName, "Invalid Destination PEK lengt.", "pek_len=%zu max_pek_len=%zu"},
  };
  if (int32_t rv = CheckLengths(session_ctx, lengths); rv) return scope.Exit(rv);

  Request req(Op::kPinTranslate);
  // The order of these calls is the record's layout: the type byte sits between the two key names,
  // and the optional PAN comes last so that leaving it out moves no other field.
  req.body.TextField(source_pek, kNameField).U8(type).TextField(destination_pek, kNameField).Bytes(in_block_ptr, 8);
  if (with_pan) req.body.TextField(pan, kPanField);
  Reply reply;
  int32_t rv = PayCall(session_ctx, req, &reply);
  if (rv != 0) return scope.Exit(rv);
  // An empty answer would leave the caller's block as it was while reporting success.
  if (reply.size() != 8) return scope.Exit(InvalidSize(session_ctx, reply.size()));
  memcpy(out_block_ptr, reply.data(), 8);
  return scope.Exit(D_SUCCESS);
}

// Asks for a check of a PIN block against an offset and returns the outcome as a status code.
// DVerifyPINBlock has already tested the session and the pointers; the lengths are tested here.
int32_t Mod_Pin_Block_Check(SESSION_CTX *session_ptr, const char *ptk, const char *pgk, const char *pan,
                            const char *offset_ptr, const uint8_t *in_block_ptr) {
  QLOG_ENTRY(session_ptr, "session_ptr=%p ptk=\"%s\" pgk=\"%s\" pan=\"%s\" offset_ptr=%p in_block_ptr=%p",
             static_cast<void *>(session_ptr), Printable(ptk), Printable(pgk), MaskedPan(pan).c_str(),
             static_cast<const void *>(offset_ptr), static_cast<const void *>(in_block_ptr));
  // The count stops at 13, which is enough to fail the upper bound. An offset of 4 to 12
  // characters passes; an empty one counts 0 and fails the lower bound.
  const size_t offset_len = TextLen(offset_ptr, kMaxPinLen);
  if (offset_len < kMinPinLen || offset_len > kMaxPinLen) {
    QLOG_ERROR(session_ptr, "Invalid Offset Length.", D_INVALID_DATA_LENGTH, "min_offset_len=%u max_offset_len=%u",
               kMinPinLen, kMaxPinLen);
    return D_INVALID_DATA_LENGTH;
  }
  const LengthRule lengths[] = {
      {ptk, kMaxName, "Invalid in Source PTK name length.", "ptk_len=%zu max_ptk_len=%zu"},
      {pgk, kMaxName, "Invalid Destination PGK length.", "pgk_len=%zu max_pgk_len=%zu"},
      {pan, kMaxPan, "Invalid PAN length.", "pan_len=%zu max_pan_len=%zu"},
  };
  if (int32_t rv = CheckLengths(session_ptr, lengths); rv) return rv;
  Request req(Op::kPinBlockCheck);
  req.body.TextField(ptk, kNameField)
      .TextField(pgk, kNameField)
      .TextField(pan, kPanField)
      .TextField(offset_ptr, kPinTextField)
      .Bytes(in_block_ptr, 8);
  // The reply's payload is not read: the answer to the check is the code PayCall returns, so
  // D_SUCCESS means the request was answered with success.
  Reply reply;
  return PayCall(session_ptr, req, &reply);
}

// Gets two texts back for one PIN request. The caller must have limited pin_len to 4 to 12 and
// checked the pointers, as DGeneratePIN does. The operation is only logged here; what tells the
// cases apart in the request is the content of pin_text.
int32_t Mod_Eft_Pin(SESSION_CTX *session_ptr, uint32_t operation, const char *pgk, const char *pan, int32_t pin_len,
                    const char *pin_text, char *first_output, char *second_output) {
  QLOG_ENTRY(session_ptr, "session_ptr=%p operation=%u pgk=\"%s\" pan=\"%s\" pin_len=%d",
             static_cast<void *>(session_ptr), operation, Printable(pgk), MaskedPan(pan).c_str(), pin_len);
  // The limit on pin_text matters for PIN_GEN_OFFSET, where it is the caller's own text. The
  // patterns that DGeneratePIN fills in have pin_len characters, so at most 12.
  const LengthRule lengths[] = {
      {pgk, kMaxName, "Invalid in PGK name length.", "pgk_len=%zu max_pgk_len=%zu"},
      {pan, kMaxPan, "Invalid in User PAN length.", "pan_len=%zu max_pan_len=%zu"},
      {pin_text, kMaxPinLen, "Invalid in User PIN length.", "pin_len=%zu max_pin_len=%zu"},
  };
  if (int32_t rv = CheckLengths(session_ptr, lengths); rv) return rv;
  Request req(Op::kEftPin);
  req.body.U8(1).TextField(pgk, kNameField).TextField(pan, kPanField).TextField(pin_text, kPinTextField);
  Reply reply;
  int32_t rv = PayCall(session_ptr, req, &reply);
  if (rv != 0) return rv;
  // The reply must be two 13-byte fields, 26 bytes in all. This check comes before the strnlen
  // calls because they read up to the end of the second field.
  if (reply.size() != 2 * kPinTextField) return InvalidSize(session_ptr, reply.size());
  // Each answer is a text of at most pin_len characters, always terminated: the caller's buffers hold
  // pin_len + 1 bytes.
  const char *fields = reinterpret_cast<const char *>(reply.data());
  // pin_len is already known to be 4 to 12, so the cast can't turn a negative number into a huge
  // length.
  const size_t n = static_cast<size_t>(pin_len);
  // Takes the shorter of the text and pin_len: with pin_len 4, an answer of eight characters is
  // cut to 4, and one of three stays 3. A field without a NUL counts as 13 and is cut as well.
  const size_t first_len = strnlen(fields, kPinTextField) < n ? strnlen(fields, kPinTextField) : n;
  const size_t second_len =
      strnlen(fields + kPinTextField, kPinTextField) < n ? strnlen(fields + kPinTextField, kPinTextField) : n;
  // The outputs are crossed: the reply's first field goes to second_output and its second field to
  // first_output. Keep the pairs of length and buffer together when changing this.
  memcpy(second_output, fields, first_len);
  second_output[first_len] = '\0';
  memcpy(first_output, fields + kPinTextField, second_len);
  first_output[second_len] = '\0';
  return D_SUCCESS;
}

// Fetches a four-character value for a PIN and PAN. It relies on DGeneratePVV for the pointer and
// length checks and for pvki being 0 to 6, which makes the cast to one byte lossless.
int32_t Mod_Eft_Pvv(SESSION_CTX *session_ptr, const char *pgk, uint32_t pvki, const char *pan, const char *pin,
                    char *pvv_ptr) {
  QLOG_ENTRY(session_ptr, "session_ptr=%p pgk=\"%s\" pvki=%u pan=\"%s\" pvv_ptr=%p", static_cast<void *>(session_ptr),
             Printable(pgk), pvki, MaskedPan(pan).c_str(), static_cast<void *>(pvv_ptr));
  Request req(Op::kEftPvv);
  req.body.TextField(pgk, kNameField).U8(static_cast<uint8_t>(pvki)).TextField(pan, kPanField).TextField(pin, kPinTextField);
  Reply reply;
  int32_t rv = PayCall(session_ptr, req, &reply);
  if (rv != 0) return rv;
  // Exactly 4 bytes are accepted, since fewer would let the copy read past the payload. With the
  // NUL added below, the caller's buffer needs 5 bytes.
  if (reply.size() != 4) return InvalidSize(session_ptr, reply.size());
  memcpy(pvv_ptr, reply.data(), 4);
  pvv_ptr[4] = '\0';
  return D_SUCCESS;
}

// Sends the data for an EMV PIN change and returns a block whose size the reply decides. A null
// out_block_ptr asks for that size, but the whole request is still sent, and sent again when the
// caller comes back with a buffer.
int32_t Mod_Eft_Emv_Pin_Block(SESSION_CTX *session_ptr, int32_t op, const uint8_t *nonce_ptr, const char *tp_key,
                              const char *issuer_mk, const char *issuer_smc_mk, const char *pan, const uint8_t *sep_ptr,
                              const uint8_t *old_pin_block_ptr, const uint8_t *new_pin_block_ptr,
                              uint8_t *out_block_ptr, uint32_t *out_block_len) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%d nonce_ptr=%p tp_key=\"%s\" issuer_mk=\"%s\" issuer_smc_mk=\"%s\" "
                    "pan=\"%s\" sep_ptr=%p old_pin_block_ptr=%p new_pin_block_ptr=%p out_block_ptr=%p "
                    "out_block_len=%u",
                    static_cast<void *>(session_ptr), op, static_cast<const void *>(nonce_ptr), Printable(tp_key),
                    Printable(issuer_mk), Printable(issuer_smc_mk), MaskedPan(pan).c_str(),
                    static_cast<const void *>(sep_ptr), static_cast<const void *>(old_pin_block_ptr),
                    static_cast<const void *>(new_pin_block_ptr), static_cast<void *>(out_block_ptr),
                    out_block_len ? *out_block_len : 0);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // out_block_ptr and the two PIN blocks are left out on purpose: a null output is a size query,
  // and a null PIN block is sent as zeros. out_block_len is needed in every case.
  if (int32_t rv = CheckNotNull(session_ptr, nonce_ptr && tp_key && issuer_mk && issuer_smc_mk && pan && sep_ptr &&
                                                 out_block_len);
      rv != 0)
    return scope.Exit(rv);
  const LengthRule lengths[] = {
      {tp_key, kMaxName, "Invalid Transport key name length.", "tp_key_len=%zu max_tp_key_len=%zu"},
      {issuer_mk, kMaxName, "Invalid Issuer key name length.", "issuer_mk_len=%zu max_issuer_mk_len=%zu"},
      {issuer_smc_mk, kMaxName, "Invalid Issuer SMC master key name length.",
       "issuer_smc_mk_len=%zu max_issuer_smc_mk_len=%zu"},
      {pan, kMaxPan, "Invalid PAN length.", "pan_len=%zu max_pan_len=%zu"},
  };
  if (int32_t rv = CheckLengths(session_ptr, lengths); rv) return scope.Exit(rv);
  Request req(Op::kEftEmvPinBlock);
  // The record has the same length whatever the caller leaves out: 1 + 8 + 3 * 33 + 25 + 2 + 8 + 8
  // = 151 bytes. Only the low byte of op is sent.
  req.body.U8(static_cast<uint8_t>(op))
      .Bytes(nonce_ptr, 8)
      .TextField(tp_key, kNameField)
      .TextField(issuer_mk, kNameField)
      .TextField(issuer_smc_mk, kNameField)
      .TextField(pan, kPanField)
      .Bytes(sep_ptr, 2);
  // A missing block still takes its 8 bytes. Without the zeros, the new block would move into the
  // old block's place.
  if (old_pin_block_ptr) req.body.Bytes(old_pin_block_ptr, 8);
  else req.body.Zeros(8);
  if (new_pin_block_ptr) req.body.Bytes(new_pin_block_ptr, 8);
  else req.body.Zeros(8);
  Reply reply;
  int32_t rv = PayCall(session_ptr, req, &reply);
  if (rv != 0) return scope.Exit(rv);
  // No fixed size is demanded here. If the reply has 16 bytes and the caller offers 8, the result
  // is D_MORE_DATA and *out_block_len becomes 16.
  return scope.Exit(CopyPayOut(session_ptr, reply.data(), reply.size(), out_block_ptr, out_block_len,
                                    "out_block_len=%u expected_out_block_len=%u"));
}

}  // namespace
}  // namespace qelvo::pay

using namespace qelvo;
using namespace qelvo::pay;

// Only forwards, because Mod_Pin_Translate has its own log scope and makes all the checks. The
// reserved argument is neither read nor logged.
extern "C" DAPI int32_t DPINBlockTranslate(HSESSIONCTX session_ctx, const char *source_pek,
                                           const char *destination_pek, int32_t block_type, const char *pan,
                                           const uint8_t *in_block_ptr, uint8_t *out_block_ptr, uint32_t reserved) {
  return Mod_Pin_Translate(session_ctx, source_pek, destination_pek, block_type, pan, in_block_ptr, out_block_ptr);
}

// Tests the session and then the pointers before Mod_Pin_Block_Check uses them. The param argument
// goes to the log and has no other effect.
extern "C" DAPI int32_t DVerifyPINBlock(HSESSIONCTX session_ptr, const char *ptk, const char *pgk, const char *pan,
                                        const char *offset_ptr, const uint8_t *in_block_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p ptk=\"%s\" pgk=\"%s\" pan=\"%s\" offset_ptr=%p in_block_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(ptk), Printable(pgk), MaskedPan(pan).c_str(),
                    static_cast<const void *>(offset_ptr), static_cast<const void *>(in_block_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, ptk && pgk && pan && offset_ptr && in_block_ptr); rv != 0)
    return scope.Exit(rv);
  return scope.Exit(Mod_Pin_Block_Check(session_ptr, ptk, pgk, pan, offset_ptr, in_block_ptr));
}

// Turns the operation into the PIN text that Mod_Eft_Pin sends: zeros for PIN_GEN_NATURAL, the
// letter R repeated for PIN_GEN_RANDOM, the caller's PIN for PIN_GEN_OFFSET. Each output buffer
// must hold pin_len + 1 bytes.
extern "C" DAPI int32_t DGeneratePIN(HSESSIONCTX session_ptr, const char *pgk, const char *pan, uint32_t operation,
                                     int32_t pin_len, const char *pin, char *first_output, char *second_output,
                                     uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr, "session_ptr=%p operation=%u pgk=\"%s\" pan=\"%s\" pin_len=%d",
                    static_cast<void *>(session_ptr), operation, Printable(pgk), MaskedPan(pan).c_str(), pin_len);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // pin is read only for PIN_GEN_OFFSET, so the other operations may pass null.
  if (int32_t rv = CheckNotNull(session_ptr, pgk && pan && first_output && second_output &&
                                                 (pin || operation != PIN_GEN_OFFSET));
      rv != 0)
    return scope.Exit(rv);
  // Must come before the switch, where pin_len is the size of a memset into a 13-byte array. It
  // also covers the cast in Mod_Eft_Pin.
  if (pin_len < static_cast<int32_t>(kMinPinLen) || pin_len > static_cast<int32_t>(kMaxPinLen)) {
    QLOG_ERROR(session_ptr, "Invalid Pin Length.", D_INVALID_DATA_LENGTH, "min_pin_len=%u max_pin_len=%u", kMinPinLen,
               kMaxPinLen);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  // The zero fill supplies the NUL after the pattern: pin_len 4 gives "0000" or "RRRR", and even
  // 12 characters leave the last byte untouched.
  char text[kMaxPinLen + 1] = {};
  const char *pin_text = text;
  switch (operation) {
    case PIN_GEN_NATURAL: memset(text, '0', static_cast<size_t>(pin_len)); break;
    // The caller's text is used in place and not copied; Mod_Eft_Pin refuses it if it has more
    // than 12 characters.
    case PIN_GEN_OFFSET: pin_text = pin; break;
    case PIN_GEN_RANDOM: memset(text, 'R', static_cast<size_t>(pin_len)); break;
    default:
      QLOG_ERROR(session_ptr, "Invalid Operation.", D_INVALID_PARAM, "operation=%u", operation);
      return scope.Exit(D_INVALID_PARAM);
  }
  return scope.Exit(Mod_Eft_Pin(session_ptr, operation, pgk, pan, pin_len, pin_text, first_output, second_output));
}

// Makes every check for Mod_Eft_Pvv, which has none of its own, and expects pvv to hold 5 bytes:
// four characters and a NUL.
extern "C" DAPI int32_t DGeneratePVV(HSESSIONCTX session_ptr, const char *pgk, uint32_t pvki, const char *pan,
                                     const char *pin, char *pvv, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr, "session_ptr=%p pgk=\"%s\" PVKI: '%d' pan=\"%s\" PVV: '%p' param=%u",
                    static_cast<void *>(session_ptr), Printable(pgk), static_cast<int>(pvki), MaskedPan(pan).c_str(),
                    static_cast<void *>(pvv), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, pgk && pan && pin && pvv); rv != 0) return scope.Exit(rv);
  // pvki is unsigned, so the upper bound alone limits it to 0 to 6.
  if (pvki > 6) {
    QLOG_ERROR(session_ptr, "PVKI is in an invalid range.", D_INVALID_PARAM, "pvki=%u min_pvki_len=%d max_pvki_len=%d",
               pvki, 0, 6);
    return scope.Exit(D_INVALID_PARAM);
  }
  // A cut name could address another key, and the PIN is read as a text, never past its end.
  const LengthRule lengths[] = {
      {pgk, kMaxName, "Invalid in PGK name length.", "pgk_len=%zu max_pgk_len=%zu"},
      {pan, kMaxPan, "Invalid in User PAN length.", "pan_len=%zu max_pan_len=%zu"},
      {pin, kMaxPinLen, "Invalid in User PIN length.", "pin_len=%zu max_pin_len=%zu"},
  };
  if (int32_t rv = CheckLengths(session_ptr, lengths); rv) return scope.Exit(rv);
  return scope.Exit(Mod_Eft_Pvv(session_ptr, pgk, pvki, pan, pin, pvv));
}

// Only forwards; Mod_Eft_Emv_Pin_Block opens the log scope and makes the checks. out_block_len
// goes in as the buffer's capacity and comes back as the block's size.
extern "C" DAPI int32_t DGenerateEMV_PinBlock(HSESSIONCTX session_ptr, int32_t op, const uint8_t *nonce_ptr,
                                              const char *tp_key, const char *issuer_mk, const char *issuer_smc_mk,
                                              const char *pan, const uint8_t *sep_ptr,
                                              const uint8_t *old_pin_block_ptr, const uint8_t *new_pin_block_ptr,
                                              uint8_t *out_block_ptr, uint32_t *out_block_len, uint32_t reserved) {
  return Mod_Eft_Emv_Pin_Block(session_ptr, op, nonce_ptr, tp_key, issuer_mk, issuer_smc_mk, pan, sep_ptr,
                               old_pin_block_ptr, new_pin_block_ptr, out_block_ptr, out_block_len);
}
