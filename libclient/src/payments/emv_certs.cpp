// EMV certificate requests of the card schemes (30017) and the ISO 9796 issuer ("CNS") certificate (43).
#include <cstring>
#include <ctime>

#include "payments/pay_request.h"

namespace qelvo::pay {
namespace {

// The maxima also fix the request layout: Mod_Core_P_Iso_9796_Sign_Cert pads the modulus to
// kMaxModulus bytes and the exponent to kMaxExponent. Raising one therefore changes the offsets of
// what follows in the body, not just the accepted range.
constexpr uint32_t kMinModulus = 64, kMaxModulus = 512;
constexpr uint32_t kMinExponent = 1, kMaxExponent = 8;
// Capacity of the stack buffer in DGenerateCNSCert. The bytes received there are copied on into
// the cert field of CNS_CERT with no further length check, so this must not grow past that field.
constexpr uint32_t kCnsCertMax = 128;
constexpr uint32_t kCnsFormat = 2;

// The hash a scheme's request ends with: 20 bytes (VISA), 28 (MasterCard/JCB), none for the others.
uint32_t SchemeHashLen(uint32_t op) { return op == EMV_CSR_VISA ? 20 : op == EMV_CSR_MASTERCARD ? 28 : 0; }

// Checks the arguments, builds the scheme's request body and copies the HSM's answer out whole,
// with any trailing hash still attached; DGenerateEMV_CSREx does the splitting. csr_len must not
// be null, since the entry log already reads through it, and both exported callers see to that.
int32_t Mod_Eft_Emv_CSR(SESSION_CTX *session_ptr, uint32_t op, const char *ik, const uint8_t *track_num_ptr,
                        const uint8_t *service_id_ptr, const uint8_t *issuer_id_ptr, const uint8_t *exp_date_ptr,
                        uint32_t *csr_len, uint8_t *csr_ptr) {
  QLOG_ENTRY(session_ptr,
             "session_ptr=%p op=%u ik=\"%s\" track_num_ptr=%p service_id_ptr=%p issuer_id_ptr=%p exp_date_ptr=%p "
             "csr_len=%u csr_ptr=%p",
             static_cast<void *>(session_ptr), op, Printable(ik), static_cast<const void *>(track_num_ptr),
             static_cast<const void *>(service_id_ptr), static_cast<const void *>(issuer_id_ptr),
             static_cast<const void *>(exp_date_ptr), *csr_len, static_cast<void *>(csr_ptr));
  // The range test relies on the operation codes being consecutive. It comes first because the
  // pointer check below depends on op, and because it keeps unknown codes out of the default
  // layout of the switch.
  if (op < EMV_CSR_VISA || op > EMV_CSR_OTHER) {
    QLOG_ERROR(session_ptr, "Invalid operation.", D_INVALID_PARAM, "op=0x%02x", op);
    return D_INVALID_PARAM;
  }
  // The ELO body carries no service identifier, so a null service_id_ptr is accepted for that
  // operation alone; the other layouts read 3 or 4 bytes through it.
  if (int32_t rv = CheckNotNull(session_ptr, ik && track_num_ptr && issuer_id_ptr && exp_date_ptr &&
                                                 (service_id_ptr || op == EMV_CSR_ELO));
      rv)
    return rv;
  if (int32_t rv = CheckMaxLen(session_ptr, ik, kMaxName, "Invalid key name length.", "ik_len=%zu max_ik_len=%zu"); rv)
    return rv;
  Request req(Op::kEftEmvCsr);
  req.body.U8(static_cast<uint8_t>(op)).TextField(ik, kNameField);
  // The layouts differ in order as well as in length, so the fields can't be shared between cases.
  // After the operation byte and key name, VISA adds 3+4+4+4 = 15 bytes, ELO 4+3+4 = 11 and the
  // rest 4+4+3+3 = 14. The service identifier is 4 bytes for VISA but 3 in the default layout, so
  // callers must supply a buffer that matches op.
  switch (op) {
    case EMV_CSR_VISA:
      req.body.Bytes(track_num_ptr, 3).Bytes(service_id_ptr, 4).Bytes(issuer_id_ptr, 4).Bytes(exp_date_ptr, 4);
      break;
    case EMV_CSR_ELO: req.body.Bytes(issuer_id_ptr, 4).Bytes(track_num_ptr, 3).Bytes(exp_date_ptr, 4); break;
    default:
      req.body.Bytes(issuer_id_ptr, 4).Bytes(exp_date_ptr, 4).Bytes(track_num_ptr, 3).Bytes(service_id_ptr, 3);
      break;
  }
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return rv;
  return CopyPayOut(session_ptr, reply.data(), reply.size(), csr_ptr, csr_len, "csr_len=%u expected_csr_len=%u");
}

// Requests the signed certificate and copies the raw answer to cert_ptr; wrapping it in a CNS_CERT
// is left to DGenerateCNSCert. The pointers are not checked here, and cert_len is read by the
// entry log, so the caller must have ruled out nulls.
int32_t Mod_Core_P_Iso_9796_Sign_Cert(SESSION_CTX *session_ptr, const char *key_id, const char *user_id,
                                      const char *user_name, uint32_t modulus_len, const uint8_t *modulus,
                                      uint32_t exponent_len, const uint8_t *exponent, uint32_t *cert_len,
                                      uint8_t *cert_ptr) {
  QLOG_ENTRY(session_ptr,
             "session_ptr=%p key_id=\"%s\" user_id=\"%s\" user_name=\"%s\" modulus_len=%u modulus=%p exponent_len=%u "
             "exponent=%p cert_len=%u cert_ptr=%p",
             static_cast<void *>(session_ptr), Printable(key_id), Printable(user_id), Printable(user_name), modulus_len,
             static_cast<const void *>(modulus), exponent_len, static_cast<const void *>(exponent), *cert_len,
             static_cast<void *>(cert_ptr));
  // Both length checks must stay ahead of the padding below. The padding is an unsigned
  // subtraction, so a modulus of 513 bytes would make 512 - 513 wrap to a huge count of zeros
  // instead of a negative one.
  if (modulus_len < kMinModulus || modulus_len > kMaxModulus) {
    QLOG_ERROR(session_ptr, "Invalid Modulus Length.", D_INVALID_DATA_LENGTH, "min_modulus_len=%u max_modulus_len=%u",
               kMinModulus, kMaxModulus);
    return D_INVALID_DATA_LENGTH;
  }
  if (exponent_len < kMinExponent || exponent_len > kMaxExponent) {
    QLOG_ERROR(session_ptr, "Invalid Exponent Length.", D_INVALID_DATA_LENGTH,
               "exponent_len=%u min_exp_len=%u max_exp_len=%u", exponent_len, kMinExponent, kMaxExponent);
    return D_INVALID_DATA_LENGTH;
  }
  if (int32_t rv = CheckMaxLen(session_ptr, key_id, kMaxName, "Invalid key name length.",
                               "key_id_len=%zu max_key_id_len=%zu");
      rv)
    return rv;
  Request req(Op::kIso9796SignCert);
  // Only key_id has an explicit length check that returns an error. The two user fields instead
  // pass kMaxName to TextField as an extra argument.
  req.body.TextField(key_id, kNameField).TextField(user_id, kNameField, kMaxName).TextField(user_name, kNameField, kMaxName);
  // The true length goes before each fixed-width field so that the padding can be told from data.
  // A 128-byte modulus is sent as the length 128, its 128 bytes and 384 zeros; a 3-byte exponent
  // as the length 3, its 3 bytes and 5 zeros.
  req.body.U16(static_cast<uint16_t>(modulus_len)).Bytes(modulus, modulus_len).Zeros(kMaxModulus - modulus_len);
  req.body.U8(static_cast<uint8_t>(exponent_len)).Bytes(exponent, exponent_len).Zeros(kMaxExponent - exponent_len);
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return rv;
  return CopyPayOut(session_ptr, reply.data(), reply.size(), cert_ptr, cert_len, "cert_len=%u expected_cert_len=%u");
}

}  // namespace
}  // namespace qelvo::pay

using namespace qelvo;
using namespace qelvo::pay;

extern "C" DAPI int32_t DGenerateEMV_CSR(HSESSIONCTX session_ptr, uint32_t op, const char *ik,
                                         const uint8_t *track_num_ptr, const uint8_t *service_id_ptr,
                                         const uint8_t *issuer_id_ptr, const uint8_t *exp_date_ptr, uint32_t *csr_len,
                                         uint8_t *csr_ptr, uint32_t param) {
  // csr_len has not been checked at this point, so a null one is logged as 0 rather than read.
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%u ik=\"%s\" track_num_ptr=%p service_id_ptr=%p issuer_id_ptr=%p "
                    "exp_date_ptr=%p csr_len=%u csr_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), op, Printable(ik), static_cast<const void *>(track_num_ptr),
                    static_cast<const void *>(service_id_ptr), static_cast<const void *>(issuer_id_ptr),
                    static_cast<const void *>(exp_date_ptr), csr_len ? *csr_len : 0, static_cast<void *>(csr_ptr),
                    param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // Mod_Eft_Emv_CSR reads *csr_len before its own checks, which is why this one pointer is tested
  // here and the others are left to it.
  if (int32_t rv = CheckNotNull(session_ptr, csr_len != nullptr); rv) return scope.Exit(rv);
  return scope.Exit(Mod_Eft_Emv_CSR(session_ptr, op, ik, track_num_ptr, service_id_ptr, issuer_id_ptr, exp_date_ptr,
                                    csr_len, csr_ptr));
}

// Returns the request and its hash separately: the request in a newly allocated block through
// csr_ptr, the hash in the caller's hash_ptr. Both outputs are written only after every step that
// can fail, so an error leaves them as they were.
extern "C" DAPI int32_t DGenerateEMV_CSREx(HSESSIONCTX session_ptr, uint32_t op, const char *ik,
                                           const uint8_t *track_num_ptr, const uint8_t *service_id_ptr,
                                           const uint8_t *issuer_id_ptr, const uint8_t *exp_date_ptr,
                                           EMV_CSR_DATA *csr_ptr, uint8_t *hash_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%u ik=\"%s\" track_num_ptr=%p service_id_ptr=%p issuer_id_ptr=%p "
                    "exp_date_ptr=%p csr_ptr=%p hash_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), op, Printable(ik), static_cast<const void *>(track_num_ptr),
                    static_cast<const void *>(service_id_ptr), static_cast<const void *>(issuer_id_ptr),
                    static_cast<const void *>(exp_date_ptr), static_cast<void *>(csr_ptr),
                    static_cast<void *>(hash_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // An unknown op gives a hash length of 0 here and is turned down by the first Mod_Eft_Emv_CSR
  // call. For a scheme without a hash, hash_ptr may be null and is never written.
  const uint32_t hash_len = SchemeHashLen(op);
  if (int32_t rv = CheckNotNull(session_ptr, csr_ptr && (hash_ptr || hash_len == 0)); rv) return scope.Exit(rv);
  // The size first, then the request into a block of that size (the HSM is asked twice).
  uint32_t len = 0;
  int32_t rv = Mod_Eft_Emv_CSR(session_ptr, op, ik, track_num_ptr, service_id_ptr, issuer_id_ptr, exp_date_ptr, &len,
                               nullptr);
  // The sizing call passes no buffer and a capacity of 0, so D_MORE_DATA counts as a normal answer
  // here. After the second call it is an error, because the block then had the size that was asked
  // for.
  if (rv != D_SUCCESS && rv != D_MORE_DATA) return scope.Exit(rv);
  // At least one byte is requested, so a null result means that allocation failed and not that the
  // size was 0.
  uint8_t *temp = static_cast<uint8_t *>(MemAlloc(len ? len : 1));
  if (temp == nullptr) {
    QLOG_ERROR(session_ptr, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%u", len);
    return scope.Exit(D_MEMORY_ALLOC);
  }
  AtScopeExit release([temp] { SecureFree(temp); });
  // len goes in as the capacity of temp and is used afterwards as the size of this second answer,
  // so the split below works on the bytes actually in temp.
  rv = Mod_Eft_Emv_CSR(session_ptr, op, ik, track_num_ptr, service_id_ptr, issuer_id_ptr, exp_date_ptr, &len, temp);
  if (rv != D_SUCCESS) return scope.Exit(rv);
  // A request shorter than its hash has no request part to hand out.
  if (len < hash_len) return scope.Exit(InvalidSize(session_ptr, len));
  // The hash occupies the tail. With VISA and len = 300, body_len is 280: bytes 0 to 279 are the
  // request and bytes 280 to 299 the hash.
  const uint32_t body_len = len - hash_len;
  // This block outlives the call and passes to the caller through csr_ptr->data. It comes from
  // DAlloc, unlike temp, which is released on return.
  auto *block = static_cast<uint8_t *>(DAlloc(body_len ? body_len : 1));
  if (block == nullptr) {
    const char *msg = op == EMV_CSR_VISA         ? "Can't allocate VISA CSR Buffer."
                      : op == EMV_CSR_MASTERCARD ? "Can't allocate MasterCard/JCB CSR Buffer."
                                                 : "Can't allocate ELO CSR Buffer.";
    QLOG_ERROR(session_ptr, msg, D_MEMORY_ALLOC, "requested_size=%u", body_len);
    return scope.Exit(D_MEMORY_ALLOC);
  }
  memcpy(block, temp, body_len);
  if (hash_len) memcpy(hash_ptr, temp + body_len, hash_len);
  csr_ptr->data = block;
  csr_ptr->len = body_len;
  return scope.Exit(D_SUCCESS);
}

// Has the HSM sign the user's public key and wraps the result in a CNS_CERT with a fixed name, a
// format number and the local time. *cert_len counts the whole structure, while cert_ptr->cert_len
// counts just the certificate bytes.
extern "C" DAPI int32_t DGenerateCNSCert(HSESSIONCTX session_ptr, const char *key_id, const char *user_id,
                                         const char *user_name, uint32_t modulus_len, const uint8_t *modulus,
                                         uint32_t exponent_len, const uint8_t *exponent, uint32_t *cert_len,
                                         CNS_CERT *cert_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p key_id=\"%s\" user_id=\"%s\" user_name=\"%s\" modulus_len=%u modulus=%p "
                    "exponent_len=%u exponent=%p cert_len=%u cert_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(key_id), Printable(user_id), Printable(user_name),
                    modulus_len, static_cast<const void *>(modulus), exponent_len, static_cast<const void *>(exponent),
                    cert_len ? *cert_len : 0, static_cast<void *>(cert_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, key_id && user_id && user_name && modulus && exponent && cert_len); rv)
    return scope.Exit(rv);
  // The output size is fixed, so a size query or a short buffer is answered without asking the
  // HSM. The length arguments are not yet checked at this point: a size query with a bad
  // modulus_len still succeeds.
  if (cert_ptr == nullptr || *cert_len < sizeof(CNS_CERT)) {
    *cert_len = sizeof(CNS_CERT);
    return scope.Exit(cert_ptr == nullptr ? D_SUCCESS : D_MORE_DATA);
  }
  uint8_t cert[kCnsCertMax];
  uint32_t n = sizeof cert;
  int32_t rv = Mod_Core_P_Iso_9796_Sign_Cert(session_ptr, key_id, user_id, user_name, modulus_len, modulus,
                                             exponent_len, exponent, &n, cert);
  if (rv != D_SUCCESS) return scope.Exit(rv);
  // The time stamp is the client's clock in UTC, taken after the HSM has answered; it does not
  // come from the certificate.
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  // Clearing the structure first leaves zeros after the four name bytes and after a certificate
  // shorter than its field, so no old caller data remains there.
  memset(cert_ptr, 0, sizeof(CNS_CERT));
  memcpy(cert_ptr->name, "ROOT", 4);
  cert_ptr->cert_len = static_cast<int32_t>(n);
  cert_ptr->format = kCnsFormat;
  memcpy(cert_ptr->cert, cert, n);
  // The values are stored in struct tm form: months run from 0 and years count from 1900, so March
  // 2024 is stored as tm_mon 2 and tm_year 124.
  cert_ptr->tm_sec = utc.tm_sec;
  cert_ptr->tm_min = utc.tm_min;
  cert_ptr->tm_hour = utc.tm_hour;
  cert_ptr->tm_mday = utc.tm_mday;
  cert_ptr->tm_mon = utc.tm_mon;
  cert_ptr->tm_year = utc.tm_year;
  *cert_len = sizeof(CNS_CERT);
  return scope.Exit(D_SUCCESS);
}
