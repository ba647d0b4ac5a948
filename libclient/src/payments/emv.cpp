// EMV issuer exports: ICC master key under a KEK (30013), EMV MAC (30014), EMV encryption with an optional
// MAC (30016) and ARPC (30020, or an EMV MAC for method 3). PANs are sent as NUL-padded texts and refused
// when they do not fit; they show masked in the log.
#include <cstring>

#include "payments/pay_request.h"

namespace qelvo::pay {
namespace {

// Assembles EMV issuer requests, sends them with PayCall and copies MACs, cryptograms or wrapped
// keys back to the caller. The exports check session and pointers; the texts are measured before
// they enter a request body. Both MAC exports end in Mod_Eft_Emv_Mac, and so does ARPC method 3,
// which ArpcByMac first rewrites as a MAC over a small buffer. Methods 1 and 2 instead send the
// front part of an ARPC_IN_DATA record as it lies in memory, so the layout of that struct is also
// the layout of the request.
constexpr size_t kMacMax = 8;
// How much of the record each method sends, counted from its start. Method 2 takes 9 bytes more
// than method 1.
constexpr uint32_t kArpcMethod1Len = 70;
constexpr uint32_t kArpcMethod2Len = 79;

// Stops at the first text that is too long, so an overlong name hides an overlong PAN.
int32_t CheckNameAndPan(const SESSION_CTX *session, const char *name, const char *pan) {
  if (int32_t rv = CheckMaxLen(session, name, kMaxName, "Invalid key name length.", "key_len=%zu max_key_len=%zu"); rv)
    return rv;
  return CheckMaxLen(session, pan, kMaxPan, "Invalid PAN length.", "pan_len=%zu max_pan_len=%zu");
}

// Common end of the MAC exports and of ARPC method 3. It opens a scope of its own inside that of
// the export, so its returns pass through Exit as well. mac_ptr must have room for kMacMax bytes,
// since the caller gives no size.
int32_t Mod_Eft_Emv_Mac(SESSION_CTX *session_ptr, uint32_t op, const char *ik, const char *pan, const uint8_t *sep_ptr,
                        const uint8_t *nonce_ptr, uint32_t data_len, const uint8_t *data_ptr, uint8_t *mac_ptr) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%u ik=\"%s\" pan=\"%s\" sep_ptr=%p nonce_ptr=%p data_len=%u data_ptr=%p "
                    "mac_ptr=%p",
                    static_cast<void *>(session_ptr), op, Printable(ik), MaskedPan(pan).c_str(),
                    static_cast<const void *>(sep_ptr), static_cast<const void *>(nonce_ptr), data_len,
                    static_cast<const void *>(data_ptr), static_cast<void *>(mac_ptr));
  if (int32_t rv = CheckNameAndPan(session_ptr, ik, pan); rv) return scope.Exit(rv);
  Request req(Op::kEftEmvMac);
  // op is sent as a single byte, so values should stay within 0 to 255; which of them are valid is
  // not tested here.
  req.body.U8(static_cast<uint8_t>(op)).TextField(ik, kNameField).TextField(pan, kPanField);
  // A missing sequence number or nonce still occupies its bytes, which keeps the data at the same
  // offset. Null therefore means the same as passing zeros.
  if (sep_ptr) req.body.Bytes(sep_ptr, 2);
  else req.body.Zeros(2);
  if (nonce_ptr) req.body.Bytes(nonce_ptr, 8);
  else req.body.Zeros(8);
  req.body.Bytes(data_ptr, data_len);
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return scope.Exit(rv);
  // The limit guards mac_ptr against a longer answer. Shorter ones are accepted: a 4-byte MAC
  // writes 4 bytes and leaves the rest of the buffer as it was.
  if (reply.size() > kMacMax) return scope.Exit(InvalidSize(session_ptr, reply.size()));
  // An empty answer is a success that writes nothing, and memcpy is not called for it.
  if (reply.size()) memcpy(mac_ptr, reply.data(), reply.size());
  return scope.Exit(D_SUCCESS);
}

// Sequence number and nonce are left out of the null test on purpose of their meaning:
// Mod_Eft_Emv_Mac replaces them with zeros. Data may be null only together with a length of 0.
int32_t EmvMacExport(SESSION_CTX *session_ptr, uint32_t op, const char *ik, const char *pan, const uint8_t *sep_ptr,
                     const uint8_t *nonce_ptr, uint32_t data_len, const uint8_t *data_ptr, uint8_t *mac_ptr) {
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return rv;
  if (int32_t rv = CheckNotNull(session_ptr, ik && mac_ptr && (data_ptr || data_len == 0)); rv) return rv;
  return Mod_Eft_Emv_Mac(session_ptr, op, ik, pan, sep_ptr, nonce_ptr, data_len, data_ptr, mac_ptr);
}

// Handles methods 1 and 2 only. The record must be readable for the full length of the chosen
// method, and arpc_ptr must have room for 8 bytes.
int32_t Mod_Eft_Emv_Calc_Arpc(SESSION_CTX *session_ptr, uint32_t op, const ARPC_IN_DATA *in_data_ptr,
                              uint8_t *arpc_ptr) {
  QLOG_ENTRY(session_ptr, "session_ptr=%p op=%u in_data_ptr=%p arpc_ptr=%p", static_cast<void *>(session_ptr), op,
             static_cast<const void *>(in_data_ptr), static_cast<void *>(arpc_ptr));
  // The length chosen next knows just two cases, so without this test any other op would be sent
  // as method 2.
  if (op != ARPC_METHOD_1 && op != ARPC_METHOD_2) {
    QLOG_ERROR(session_ptr, "Invalid parameter.", D_INVALID_PARAM, "op=%u", op);
    return D_INVALID_PARAM;
  }
  const uint32_t n = op == ARPC_METHOD_1 ? kArpcMethod1Len : kArpcMethod2Len;
  Request req(Op::kEftEmvCalcArpc);
  // op itself is not written to the body; the two methods differ there in the number of bytes, 70
  // or 79.
  req.body.Bytes(in_data_ptr, n);
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply, "Can't receive data."); rv != 0) return rv;
  if (reply.size() > kMacMax) return InvalidSize(session_ptr, reply.size());
  if (reply.size()) memcpy(arpc_ptr, reply.data(), reply.size());
  return D_SUCCESS;
}

// Method 3: the MAC of bytes 69-76 of the record, then the 4 bytes at 77 and the first bytes of the 8 at
// 85 as their length words ask, with the ARQC as nonce. Length words that do not describe those fields
// (0 or 4; 0 to 8) are refused: they would reach past the 20-byte input.
int32_t ArpcByMac(SESSION_CTX *session_ptr, const ARPC_IN_DATA *in, uint8_t *arpc_ptr) {
  // Held as signed numbers so that a negative length is seen and refused below; converted straight
  // to size_t, -1 would become a huge copy.
  const int32_t len4 = in->u.method3.extra4_len;
  const int32_t len8 = in->u.method3.extra8_len;
  if ((len4 != 0 && len4 != 4) || len8 < 0 || len8 > 8) {
    QLOG_ERROR(session_ptr, "Invalid parameter.", D_INVALID_PARAM, "extra4_len=%d extra8_len=%d", len4, len8);
    return D_INVALID_PARAM;
  }
  // Sized for the largest case, 8 + 4 + 8 bytes. Lengths 4 and 3 put the second extra at offset 12
  // and give n = 15; lengths 0 and 3 put it at offset 8 and give n = 11, so no gap is left for an
  // absent part.
  uint8_t input[20] = {};
  uint32_t n = 8;
  memcpy(input, in->u.method3.input, 8);
  memcpy(input + n, in->u.method3.extra4, static_cast<size_t>(len4));
  n += static_cast<uint32_t>(len4);
  memcpy(input + n, in->u.method3.extra8, static_cast<size_t>(len8));
  n += static_cast<uint32_t>(len8);
  // The fields in the record may be filled to the last byte. The extra zero byte ends the text in
  // that case, and the length check in Mod_Eft_Emv_Mac then sees the full width.
  char name[kNameField + 1] = {}, pan[kPanField + 1] = {};
  memcpy(name, in->issuer_mk, kNameField);
  memcpy(pan, in->pan, kPanField);
  // The MAC operation comes from the record, not from the op of the export. Sequence number and
  // ARQC are arrays inside the record, so the zero filling for null pointers does not apply here.
  return Mod_Eft_Emv_Mac(session_ptr, in->u.method3.mac_op, name, pan, in->seq, in->arqc, n, input, arpc_ptr);
}

}  // namespace
}  // namespace qelvo::pay

using namespace qelvo;
using namespace qelvo::pay;

// Returns the ICC master key in an envelope under the key named by kek_id. Unlike the MAC exports
// it insists on a sequence number.
extern "C" DAPI int32_t DGenerateICCMK(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const char *kek_id,
                                       const char *pan, const uint8_t *seq_ptr, uint32_t *envelope_len_ptr,
                                       uint8_t *envelope_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%u ik=\"%s\" kek_id=\"%s\" pan=\"%s\" seq_ptr=%p envelope_len_ptr=%p "
                    "envelope_len=%u envelope_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), op, Printable(ik), Printable(kek_id), MaskedPan(pan).c_str(),
                    static_cast<const void *>(seq_ptr), static_cast<void *>(envelope_len_ptr),
                    envelope_len_ptr ? *envelope_len_ptr : 0, static_cast<void *>(envelope_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // envelope_ptr is not part of this test and reaches CopyPayOut as given. The length pointer must
  // be valid from here on, as the next log call reads through it.
  if (int32_t rv = CheckNotNull(session_ptr, ik && kek_id && pan && seq_ptr && envelope_len_ptr); rv)
    return scope.Exit(rv);
  QLOG_ENTRY(session_ptr, "session_ptr=%p op=%u ik=\"%s\" kek_id=\"%s\" sep_ptr=%p envelope_len=%u envelope_ptr=%p",
             static_cast<void *>(session_ptr), op, Printable(ik), Printable(kek_id), static_cast<const void *>(seq_ptr),
             *envelope_len_ptr, static_cast<void *>(envelope_ptr));
  if (int32_t rv = CheckNameAndPan(session_ptr, ik, pan); rv) return scope.Exit(rv);
  // Checked apart from the other two texts so that the log names the KEK as the one that is too
  // long.
  if (int32_t rv = CheckMaxLen(session_ptr, kek_id, kMaxName, "Invalid KeK name length.", "kek_id_len=%zu max_kek_id_len=%zu");
      rv)
    return scope.Exit(rv);
  Request req(Op::kEftEmvGenIccMk);
  // Both key names have the same width, so only their order separates them: the issuer key first,
  // then the KEK.
  req.body.U8(static_cast<uint8_t>(op)).TextField(ik, kNameField).TextField(kek_id, kNameField);
  req.body.TextField(pan, kPanField).Bytes(seq_ptr, 2);
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return scope.Exit(rv);
  return scope.Exit(CopyPayOut(session_ptr, reply.data(), reply.size(), envelope_ptr, envelope_len_ptr,
                                    "envelope_len=%u expected_envelope_len=%u"));
}

// Adds only the log scope; checks, request and result are those of EmvMacExport.
extern "C" DAPI int32_t DGenerateEMV_HMAC(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const char *pan,
                                          const uint8_t *sep_ptr, const uint8_t *nonce_ptr, uint32_t data_len,
                                          const uint8_t *data_ptr, uint8_t *mac_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%u ik=\"%s\" pan=\"%s\" sep_ptr=%p nonce_ptr=%p data_len=%u data_ptr=%p "
                    "mac_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), op, Printable(ik), MaskedPan(pan).c_str(),
                    static_cast<const void *>(sep_ptr), static_cast<const void *>(nonce_ptr), data_len,
                    static_cast<const void *>(data_ptr), static_cast<void *>(mac_ptr), param);
  return scope.Exit(EmvMacExport(session_ptr, op, ik, pan, sep_ptr, nonce_ptr, data_len, data_ptr, mac_ptr));
}

// Same operation as DGenerateEMV_HMAC under a second name: op, not the export called, selects the
// kind of MAC. The log scope is therefore the one opened by the other function.
extern "C" DAPI int32_t DGenerateEMV_MAC(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const char *pan,
                                         const uint8_t *sep_ptr, const uint8_t *nonce_ptr, uint32_t data_len,
                                         const uint8_t *data_ptr, uint8_t *mac_ptr, uint32_t param) {
  return DGenerateEMV_HMAC(session_ptr, op, ik, pan, sep_ptr, nonce_ptr, data_len, data_ptr, mac_ptr, param);
}

// Encrypts data under enc_ik and, when a MAC key and its nonce are both given, asks for a MAC in
// the same request. Data may be empty.
extern "C" DAPI int32_t DEncryptEMV(HSESSIONCTX session_ptr, uint32_t enc_op, const char *enc_ik,
                                    const uint8_t *enc_nonce_ptr, uint32_t mac_op, const char *mac_ik,
                                    const uint8_t *mac_nonce, const char *pan, const uint8_t *sep_ptr,
                                    uint32_t data_len, const uint8_t *data_ptr, uint32_t *enc_data_len,
                                    uint8_t *enc_data, uint8_t *mac_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%u ik=\"%s\" pan=\"%s\" sep_ptr=%p nonce_ptr=%p data_len=%u data_ptr=%p "
                    "mac_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), enc_op, Printable(enc_ik), MaskedPan(pan).c_str(),
                    static_cast<const void *>(sep_ptr), static_cast<const void *>(enc_nonce_ptr), data_len,
                    static_cast<const void *>(data_ptr), static_cast<void *>(mac_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // mac_ik, mac_nonce and mac_ptr may be null and are not tested. enc_data is also passed on
  // untested, to CopyPayOut.
  if (int32_t rv = CheckNotNull(session_ptr, enc_ik && enc_nonce_ptr && pan && sep_ptr && enc_data_len &&
                                                 (data_ptr || data_len == 0));
      rv)
    return scope.Exit(rv);
  QLOG_ENTRY(session_ptr,
             "session_ptr=%p enc_op=%u enc_ik=\"%s\" enc_nonce_ptr=%p mac_op=%u mac_ik=\"%s\" mac_nonce=%p pan=\"%s\" "
             "sep_ptr=%p  data_len=%u data_ptr=%p EncData: %p mac_ptr=%p",
             static_cast<void *>(session_ptr), enc_op, Printable(enc_ik), static_cast<const void *>(enc_nonce_ptr),
             mac_op, Printable(mac_ik), static_cast<const void *>(mac_nonce), MaskedPan(pan).c_str(),
             static_cast<const void *>(sep_ptr), data_len, static_cast<const void *>(data_ptr),
             static_cast<void *>(enc_data), static_cast<void *>(mac_ptr));
  if (int32_t rv = CheckNameAndPan(session_ptr, enc_ik, pan); rv) return scope.Exit(rv);
  // Both are needed: with only the name or only the nonce, the MAC part is sent as zeros and
  // mac_op is ignored.
  const bool with_mac = mac_ik && mac_nonce;
  if (with_mac)
    if (int32_t rv = CheckMaxLen(session_ptr, mac_ik, kMaxName, "Invalid key name length.", "key_len=%zu max_key_len=%zu");
        rv)
      return scope.Exit(rv);
  Request req(Op::kEftEmvEnc);
  req.body.U8(static_cast<uint8_t>(enc_op)).TextField(enc_ik, kNameField).Bytes(enc_nonce_ptr, 8);
  // The zeros stand for the operation byte, the name and the 8-byte nonce, so the PAN starts at
  // the same offset with and without a MAC.
  if (with_mac) req.body.U8(static_cast<uint8_t>(mac_op)).TextField(mac_ik, kNameField).Bytes(mac_nonce, 8);
  else req.body.Zeros(1 + kNameField + 8);
  req.body.TextField(pan, kPanField).Bytes(sep_ptr, 2).Bytes(data_ptr, data_len);
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return scope.Exit(rv);
  // The answer starts with the 8-byte MAC: a shorter one has no ciphertext to hand out.
  if (reply.size() < kMacMax) return scope.Exit(InvalidSize(session_ptr, reply.size()));
  // The first 8 bytes are the MAC's place whether or not one was requested. A caller that passes
  // no mac_ptr just does not get them.
  if (mac_ptr) memcpy(mac_ptr, reply.data(), kMacMax);
  // What follows the MAC is ciphertext: a 24-byte answer yields 16 bytes, and one of exactly 8
  // yields a length of 0.
  return scope.Exit(CopyPayOut(session_ptr, reply.data() + kMacMax, reply.size() - kMacMax, enc_data,
                                    enc_data_len, "enc_data_len=%u expected_enc_data_len=%u"));
}

// Covers method 1 from separate arguments by filling a record and sending it like
// DCalculateARPC_Ex. The pointers must cover 2 bytes for seq_ptr, 8 for arqc_ptr and 2 for
// arq_ptr.
extern "C" DAPI int32_t DCalculateARPC(HSESSIONCTX session_ptr, const char *issuer_mk, const char *pan,
                                       const uint8_t *seq_ptr, const uint8_t *arqc_ptr, const uint8_t *arq_ptr,
                                       uint8_t *arpc_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p issuer_mk=\"%s\" pan=\"%s\" seq_ptr=%p arqc_ptr=%p arq_ptr=%p arpc_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(issuer_mk), MaskedPan(pan).c_str(),
                    static_cast<const void *>(seq_ptr), static_cast<const void *>(arqc_ptr),
                    static_cast<const void *>(arq_ptr), static_cast<void *>(arpc_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, issuer_mk && pan && seq_ptr && arqc_ptr && arq_ptr && arpc_ptr); rv)
    return scope.Exit(rv);
  // The record keeps a terminator after the name and the PAN: longer texts are refused, not cut.
  if (int32_t rv = CheckNameAndPan(session_ptr, issuer_mk, pan); rv) return scope.Exit(rv);
  // Must start out zeroed: the copies below bring no terminator, so the zeros already in place end
  // and pad the name and the PAN.
  ARPC_IN_DATA in{};
  memcpy(in.issuer_mk, issuer_mk, TextLen(issuer_mk, kMaxName));
  memcpy(in.pan, pan, TextLen(pan, kMaxPan));
  memcpy(in.seq, seq_ptr, 2);
  memcpy(in.arqc, arqc_ptr, 8);
  memcpy(in.u.arc, arq_ptr, 2);
  return scope.Exit(Mod_Eft_Emv_Calc_Arpc(session_ptr, ARPC_METHOD_1, &in, arpc_ptr));
}

// The caller supplies the whole record, and op decides which part of its union is read. arpc_ptr
// needs room for 8 bytes with each method.
extern "C" DAPI int32_t DCalculateARPC_Ex(HSESSIONCTX session_ptr, uint32_t op, const ARPC_IN_DATA *in_data_ptr,
                                          uint8_t *arpc_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr, "session_ptr=%p op=%u in_data_ptr=%p arpc_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), op, static_cast<const void *>(in_data_ptr),
                    static_cast<void *>(arpc_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // Reports D_INVALID_PARAM directly instead of going through CheckNotNull as the other exports
  // do, so a change to that helper does not reach this one.
  if (in_data_ptr == nullptr || arpc_ptr == nullptr) {
    QLOG_ERROR(session_ptr, "Invalid parameter. Cannot be NULL.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  // Method 3 has to branch off before the next test, which accepts only methods 1 and 2.
  if (op == ARPC_METHOD_MAC) return scope.Exit(ArpcByMac(session_ptr, in_data_ptr, arpc_ptr));
  if (op != ARPC_METHOD_1 && op != ARPC_METHOD_2) {
    QLOG_ERROR(session_ptr, "Invalid parameter.", D_INVALID_PARAM, "op=%u", op);
    return scope.Exit(D_INVALID_PARAM);
  }
  // Here the caller's own record is sent without a copy, and its name and PAN are not measured as
  // they are in DCalculateARPC.
  return scope.Exit(Mod_Eft_Emv_Calc_Arpc(session_ptr, op, in_data_ptr, arpc_ptr));
}
