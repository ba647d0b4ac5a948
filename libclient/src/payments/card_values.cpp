// Card values: CVV (30002), EMV DAC (30009), SDA signature (30011), DDA ICC certificate (30012) and IDN
// check (30015). Names and PANs that do not fit their fields are refused rather than cut: a cut name
// could address another key. CVVs are never logged and PANs only masked.
#include <cstdio>
#include <cstring>

#include "payments/pay_request.h"

namespace qelvo::pay {
namespace {

// Builds payment requests for card values, sends them with PayCall and turns the answers into
// results. The CVV pair runs through CvvExport into Mod_Eft_Cvv and the DAC pair through DacExport
// into Mod_Eft_Emv_Dac, while the SDA, DDA and IDN exports build their own bodies. Session and
// null checks come before the length checks, which come before the body is filled. Verification
// happens in two places: a CVV or IDN is judged by the status of the call, whereas a DAC is
// computed again and compared here.
constexpr size_t kExpiryField = 5;
// The field widths include a terminator, so the longest accepted text is one shorter: 4 characters
// for the expiry date, 3 for the service code and 3 for a CVV.
constexpr size_t kServiceCodeField = 4;
constexpr size_t kCvvField = 4;
// The operation is the first byte of the request and also steers Mod_Eft_Cvv, where it decides
// whether cvv is read or written.
constexpr uint8_t kCvvGenerate = 1;
constexpr uint8_t kCvvVerify = 2;

// The 2-byte sequence number as hex for the log ("NULL" for null).
struct SeqText {
  // Bytes 00 and 01 give "0001". The object is made as a temporary in the argument list of an
  // ExportScope, so its text lives just until that constructor has finished.
  explicit SeqText(const uint8_t *seq) {
    if (seq) snprintf(text, sizeof text, "%02X%02X", seq[0], seq[1]);
    else strcpy(text, "NULL");
  }
  // Four hex digits or "NULL", each with its terminator, take 5 of the 8 bytes.
  char text[8];
};

// Key name and PAN checks shared by the card-value exports.
int32_t CheckKeyAndPan(const SESSION_CTX *session, const char *key, const char *pan) {
  // The name is tested first, so when both texts are too long only the name is reported.
  if (int32_t rv = CheckMaxLen(session, key, kMaxName, "Invalid key name length.", "key_len=%zu max_key_len=%zu"); rv)
    return rv;
  return CheckMaxLen(session, pan, kMaxPan, "Invalid PAN length.", "pan_len=%zu max_pan_len=%zu");
}

// Serves both directions, which is why cvv is not const: with kCvvVerify it is the text to check,
// with kCvvGenerate the buffer for the result. The pointers must be non-null, which CvvExport has
// tested.
int32_t Mod_Eft_Cvv(SESSION_CTX *session_ptr, uint8_t operation, const char *cvk, const char *pan,
                    const char *expiration_date, const char *svc, char *cvv) {
  // For cvv the log gets "true" or "NULL", that is, whether a pointer was given and never the
  // digits.
  QLOG_ENTRY(session_ptr, "session_ptr=%p operation=%u cvk=\"%s\" pan=\"%s\" expiration_date=\"%s\" svc=\"%s\" cvv=\"%s\"",
             static_cast<void *>(session_ptr), operation, Printable(cvk), MaskedPan(pan).c_str(),
             Printable(expiration_date), Printable(svc), cvv ? "true" : "NULL");
  // Each limit is the field width less the terminator. The last row carries null when generating,
  // because cvv is then an output buffer that may hold no text yet and must not be measured.
  const LengthRule lengths[] = {
      {cvk, kMaxName, "Invalid key name length.", "key_len=%zu max_key_len=%zu"},
      {pan, kMaxPan, "Invalid PAN length.", "pan_len=%zu max_pan_len=%zu"},
      {expiration_date, kExpiryField - 1, "Invalid expiration date length.",
       "expiration_date_len=%zu max_expiration_date_len=%zu"},
      {svc, kServiceCodeField - 1, "Invalid service code length.", "svc_len=%zu max_svc_len=%zu"},
      {operation == kCvvVerify ? cvv : nullptr, kCvvField - 1, "Invalid CVV length.", "cvv_len=%zu max_cvv_len=%zu"},
  };
  if (int32_t rv = CheckLengths(session_ptr, lengths); rv) return rv;
  Request req(Op::kEftCvv);
  req.body.U8(operation)
      .TextField(cvk, kNameField)
      .TextField(pan, kPanField)
      .TextField(expiration_date, kExpiryField)
      .TextField(svc, kServiceCodeField);
  // Only a verification carries the CVV, as the last field; a generate request ends after the
  // service code.
  if (operation == kCvvVerify) req.body.TextField(cvv, kCvvField);
  Reply reply;
  int32_t rv = PayCall(session_ptr, req, &reply);
  // A verification ends here: the status of PayCall is the verdict, and returning now keeps the
  // copy below from writing to the caller's CVV.
  if (rv != 0 || operation == kCvvVerify) return rv;
  // The whole field is copied, so the answer must be exactly 4 bytes and the caller's buffer must
  // hold as many. No terminator is added here; the fourth byte is handed on as received.
  if (reply.size() != kCvvField) return InvalidSize(session_ptr, reply.size());
  memcpy(cvv, reply.data(), kCvvField);
  return D_SUCCESS;
}

// Used for generating and for verifying a DAC. It tests lengths but not pointers, so it has to be
// reached through DacExport.
int32_t Mod_Eft_Emv_Dac(SESSION_CTX *session_ptr, const char *imkdac, const char *pan, const uint8_t *sep_ptr,
                        uint8_t *dac_ptr) {
  QLOG_ENTRY(session_ptr, "session_ptr=%p imkdac=\"%s\" pan=\"%s\" sep_ptr=%p", static_cast<void *>(session_ptr),
             Printable(imkdac), MaskedPan(pan).c_str(), static_cast<const void *>(sep_ptr));
  if (int32_t rv = CheckKeyAndPan(session_ptr, imkdac, pan); rv) return rv;
  Request req(Op::kEftEmvDac);
  // The sequence number goes in as two raw bytes, not as text, and so needs no terminator or
  // length check.
  req.body.TextField(imkdac, kNameField).TextField(pan, kPanField).Bytes(sep_ptr, 2);
  Reply reply;
  int32_t rv = PayCall(session_ptr, req, &reply);
  if (rv != 0) return rv;
  // A DAC is two bytes: a shorter answer would be compared or handed out as zeros.
  if (reply.size() != 2) return InvalidSize(session_ptr, reply.size());
  memcpy(dac_ptr, reply.data(), 2);
  return D_SUCCESS;
}

// The null test must precede Mod_Eft_Emv_Dac, which measures both texts and reads two bytes from
// seq without looking at the pointers.
int32_t DacExport(SESSION_CTX *session_ptr, const char *imkdac, const char *pan, const uint8_t *seq, uint8_t *dac) {
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return rv;
  if (int32_t rv = CheckNotNull(session_ptr, imkdac && pan && seq && dac); rv != 0) return rv;
  return Mod_Eft_Emv_Dac(session_ptr, imkdac, pan, seq, dac);
}

// cvv is required for both operations: as the destination when generating, as the value to check
// when verifying.
int32_t CvvExport(SESSION_CTX *session_ptr, uint8_t operation, const char *key_id, const char *pan,
                  const char *expiration_date, const char *svc, char *cvv) {
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return rv;
  if (int32_t rv = CheckNotNull(session_ptr, key_id && pan && expiration_date && svc && cvv); rv != 0) return rv;
  return Mod_Eft_Cvv(session_ptr, operation, key_id, pan, expiration_date, svc, cvv);
}

}  // namespace
}  // namespace qelvo::pay

using namespace qelvo;
using namespace qelvo::pay;

// The cvv buffer needs room for 4 bytes and is written only after an answer of that size has
// arrived.
extern "C" DAPI int32_t DGenerateCVV(HSESSIONCTX session_ptr, const char *key_id, const char *pan,
                                     const char *expiration_date, const char *svc, char *cvv, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p key_id=\"%s\" pan=\"%s\" expiration_date=\"%s\" svc=\"%s\" cvv=\"%s\" param=%u",
                    static_cast<void *>(session_ptr), Printable(key_id), MaskedPan(pan).c_str(),
                    Printable(expiration_date), Printable(svc), cvv ? "true" : "NULL", param);
  return scope.Exit(CvvExport(session_ptr, kCvvGenerate, key_id, pan, expiration_date, svc, cvv));
}

extern "C" DAPI int32_t DVerifyCVV(HSESSIONCTX session_ptr, const char *key_id, const char *pan,
                                   const char *expiration_date, const char *svc, const char *cvv, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p key_id=\"%s\" pan=\"%s\" expiration_date=\"%s\" svc=\"%s\" cvv=\"%s\" param=%u",
                    static_cast<void *>(session_ptr), Printable(key_id), MaskedPan(pan).c_str(),
                    Printable(expiration_date), Printable(svc), cvv ? "true" : "NULL", param);
  // The cast only fits the shared signature. With kCvvVerify the text is read into the request,
  // and Mod_Eft_Cvv returns before its copy to cvv.
  return scope.Exit(CvvExport(session_ptr, kCvvVerify, key_id, pan, expiration_date, svc, const_cast<char *>(cvv)));
}

// dac_ptr receives two bytes on success and is left untouched on failure.
extern "C" DAPI int32_t DGenerateDAC(HSESSIONCTX session_ptr, const char *imkdac, const char *pan, const uint8_t *seq,
                                     uint8_t *dac_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr, "session_ptr=%p imkdac=\"%s\" pan=\"%s\" seq=\"%s\" dac_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(imkdac), MaskedPan(pan).c_str(), SeqText(seq).text,
                    static_cast<void *>(dac_ptr), param);
  return scope.Exit(DacExport(session_ptr, imkdac, pan, seq, dac_ptr));
}

extern "C" DAPI int32_t DVerifyDAC(HSESSIONCTX session_ptr, const char *imkdac, const char *pan, const uint8_t *seq,
                                   const uint8_t *dac_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr, "session_ptr=%p imkdac=\"%s\" pan=\"%s\" seq=\"%s\" dac_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(imkdac), MaskedPan(pan).c_str(), SeqText(seq).text,
                    static_cast<const void *>(dac_ptr), param);
  // Has to be tested here, since DacExport is given the local buffer and would not notice a null
  // dac_ptr. It also means that this error is reported before the session is checked.
  if (dac_ptr == nullptr) return scope.Exit(CheckNotNull(session_ptr, false));
  uint8_t computed[2] = {0, 0};
  // A failure to compute the DAC returns its own code, so D_VERIFY_DAC_FAILED is left to mean that
  // two values were compared and differed.
  if (int32_t rv = DacExport(session_ptr, imkdac, pan, seq, computed); rv != 0) return scope.Exit(rv);
  if (memcmp(computed, dac_ptr, 2) != 0) {
    QLOG_ERROR(session_ptr, "DAC verification failed.", D_VERIFY_DAC_FAILED, nullptr);
    return scope.Exit(D_VERIFY_DAC_FAILED);
  }
  return scope.Exit(D_SUCCESS);
}

// Signs a two-byte DAC together with the caller's data. The length word is read for the log before
// the null check, hence the guard on sig_len in the argument list.
extern "C" DAPI int32_t DSignSDA(HSESSIONCTX session_ptr, const char *ik, const uint8_t *dac_ptr, uint32_t sda_data_len,
                                 const uint8_t *sda_data_ptr, uint32_t *sig_len, uint8_t *sig_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p ik=\"%s\" dac_ptr=%p sda_data_len=%u sda_data_ptr=%p sig_len=%u sig_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(ik), static_cast<const void *>(dac_ptr), sda_data_len,
                    static_cast<const void *>(sda_data_ptr), sig_len ? *sig_len : 0, static_cast<void *>(sig_ptr),
                    param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // Data may be null only when its length is 0. sig_ptr is not tested here but goes to CopyPayOut
  // as it came.
  if (int32_t rv = CheckNotNull(session_ptr, ik && dac_ptr && sig_len && (sda_data_ptr || sda_data_len == 0)); rv)
    return scope.Exit(rv);
  QLOG_ENTRY(session_ptr, "session_ptr=%p ik=\"%s\" dac_ptr=%p sda_data_len=%u sda_data_ptr=%p sig_len_ptr=%p sig_ptr=%p",
             static_cast<void *>(session_ptr), Printable(ik), static_cast<const void *>(dac_ptr), sda_data_len,
             static_cast<const void *>(sda_data_ptr), static_cast<void *>(sig_len), static_cast<void *>(sig_ptr));
  if (int32_t rv = CheckMaxLen(session_ptr, ik, kMaxName, "Invalid key name length.", "ik_len=%zu max_ik_len=%zu"); rv)
    return scope.Exit(rv);
  Request req(Op::kEftEmvSda);
  // The data comes last and no length is written in front of it: it takes up whatever follows the
  // two DAC bytes.
  req.body.TextField(ik, kNameField).Bytes(dac_ptr, 2).Bytes(sda_data_ptr, sda_data_len);
  Reply reply;
  int32_t rv = PayCall(session_ptr, req, &reply);
  if (rv != 0) return scope.Exit(rv);
  return scope.Exit(
      CopyPayOut(session_ptr, reply.data(), reply.size(), sig_ptr, sig_len, "sig_len=%u expected_sig_len=%u"));
}

extern "C" DAPI int32_t DGenerateDDA_ICCCert(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const char *pan,
                                             uint32_t dda_data_len, const uint8_t *dda_data, uint32_t *sig_len,
                                             uint8_t *sig_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%u ik=\"%s\" pan=\"%s\" dda_data_len=%u dda_data=%p sig_len=%u sig_ptr=%p "
                    "param=%u",
                    static_cast<void *>(session_ptr), op, Printable(ik), MaskedPan(pan).c_str(), dda_data_len,
                    static_cast<const void *>(dda_data), sig_len ? *sig_len : 0, static_cast<void *>(sig_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // This test must stay ahead of the next log call, which reads *sig_len without a guard.
  if (int32_t rv = CheckNotNull(session_ptr, ik && pan && sig_len && (dda_data || dda_data_len == 0)); rv)
    return scope.Exit(rv);
  QLOG_ENTRY(session_ptr, "session_ptr=%p op=%u ik=\"%s\" dda_data_len=%u dda_data_ptr=%p sig_len=%u sig_ptr=%p",
             static_cast<void *>(session_ptr), op, Printable(ik), dda_data_len, static_cast<const void *>(dda_data),
             *sig_len, static_cast<void *>(sig_ptr));
  if (int32_t rv = CheckKeyAndPan(session_ptr, ik, pan); rv) return scope.Exit(rv);
  Request req(Op::kEftEmvDdaCert);
  // One byte is all that op gets in the request, so callers should keep it within 0 to 255. The
  // data is again the open-ended last part.
  req.body.U8(static_cast<uint8_t>(op)).TextField(ik, kNameField).TextField(pan, kPanField).Bytes(dda_data, dda_data_len);
  Reply reply;
  int32_t rv = PayCall(session_ptr, req, &reply);
  if (rv != 0) return scope.Exit(rv);
  return scope.Exit(
      CopyPayOut(session_ptr, reply.data(), reply.size(), sig_ptr, sig_len, "sig_len=%u expected_sig_len=%u"));
}

// The caller passes no lengths, so the pointers must cover fixed sizes: 2 bytes for sep_ptr, 2 for
// atc_ptr, 4 for un_ptr and 2 for idn_ptr.
extern "C" DAPI int32_t DCheckIDN(HSESSIONCTX session_ptr, const char *ik, const char *pan, const uint8_t *sep_ptr,
                                  const uint8_t *atc_ptr, const uint8_t *un_ptr, const uint8_t *idn_ptr,
                                  uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p ik=\"%s\" pan=\"%s\" sep_ptr=%p atc_ptr=%p un_ptr=%p idn_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(ik), MaskedPan(pan).c_str(),
                    static_cast<const void *>(sep_ptr), static_cast<const void *>(atc_ptr),
                    static_cast<const void *>(un_ptr), static_cast<const void *>(idn_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, ik && pan && sep_ptr && atc_ptr && un_ptr && idn_ptr); rv)
    return scope.Exit(rv);
  QLOG_ENTRY(session_ptr, "session_ptr=%p ik=\"%s\" pan=\"%s\" sep_ptr=%p atc_ptr=%p un_ptr=%p idn_ptr=%p",
             static_cast<void *>(session_ptr), Printable(ik), MaskedPan(pan).c_str(),
             static_cast<const void *>(sep_ptr), static_cast<const void *>(atc_ptr),
             static_cast<const void *>(un_ptr), static_cast<const void *>(idn_ptr));
  if (int32_t rv = CheckKeyAndPan(session_ptr, ik, pan); rv) return scope.Exit(rv);
  Request req(Op::kEftEmvCheckIdn);
  // These four values add 10 bytes after the name and the PAN, and their order is what tells them
  // apart.
  req.body.TextField(ik, kNameField)
      .TextField(pan, kPanField)
      .Bytes(sep_ptr, 2)
      .Bytes(atc_ptr, 2)
      .Bytes(un_ptr, 4)
      .Bytes(idn_ptr, 2);
  Reply reply;
  // The comparison is not made here: the content of the reply is not looked at, and the status
  // alone says whether the check passed.
  return scope.Exit(PayCall(session_ptr, req, &reply));
}
