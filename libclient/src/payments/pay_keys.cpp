// Payment keys: BDK and DUKPT names, DUKPT (30008) and EMV (30019) derivation, export under a KEK (30006),
// ZPK export in parts (30007), import from parts (30005) and under a KEK (30021), and the local check of
// key parts. Key parts and clear keys are never logged; requests and replies that carry them are wiped
// (ByteWriter and Reply do it) and travel only on TLS sessions.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "payments/des_local.h"
#include "payments/pay_request.h"

namespace qelvo::pay {
namespace {

// Each identifier becomes ten hex digits in a name. The offset 16 in DGenerateDUKPTName and the
// 10-byte body in DGenerateDUKPT both follow from this value.
constexpr size_t kIdBytes = 5;                // key set identifier; device id and counter
constexpr size_t kDeriveDataField = 512;
// Top bit of the request's length word, which asks for the longer check values. The body size
// keeps the low bits, so the two are combined with OR.
constexpr uint32_t kFullChecksFlag = 0x80000000u;
constexpr int32_t kModeLmk = EFT_EXPORT_LMK;
constexpr int32_t kModeJcb = EFT_EXPORT_JCB;

// 8, 16 or 24 for the DES key types, 0 for any other.
size_t KeyTypeLength(int64_t key_type) {
  // The 64-bit parameter takes both the signed key_type and the unsigned alg_id of the callers
  // without changing their value. Callers treat 0 as a refusal, so a new key type must be added
  // here before any path accepts it.
  switch (key_type) {
    case EFT_KEY_DES: return 8;
    case EFT_KEY_3DES112: return 16;
    case EFT_KEY_3DES168: return 24;
    default: return 0;
  }
}

// Writes uppercase digits and needs 2n + 1 bytes at out. The size 3 leaves room for the terminator
// that snprintf adds after each pair; the next pair overwrites it and the last one ends the
// string.
void HexInto(char *out, const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) snprintf(out + 2 * i, 3, "%02X", bytes[i]);
}

// Each part against its check value, in order; the combined check value is the HSM's to check.
int32_t CheckMKVisaDESKeys(const SESSION_CTX *session, size_t key_len, const EFT_KEY_PARTS *parts) {
  // Three parts are expected whatever the key type. The type sets the length of each part, not how
  // many there are: a 3DES112 key has three parts of 16 bytes.
  const uint8_t *keys[3] = {parts->part1, parts->part2, parts->part3};
  const uint8_t *checks[3] = {parts->part1_cks, parts->part2_cks, parts->part3_cks};
  for (int i = 0; i < 3; ++i) {
    uint8_t kcv[3];
    // A part whose check value can't be computed is reported just like a mismatch. CRYPTO_memcmp
    // takes the same time wherever the bytes differ.
    if (!KeyCheckValue(keys[i], key_len, kcv) || CRYPTO_memcmp(kcv, checks[i], 3) != 0) {
      // The error code names the failing part, which requires the codes for parts 1 to 3 to be
      // consecutive. A bad second part gives D_INVALID_KEY_PART_1 + 1 and is logged as part 2.
      const int32_t rv = D_INVALID_KEY_PART_1 + i;
      QLOG_ERROR(session, "Invalid key/checksum pair.", rv, "part_count=%d", i + 1);
      return rv;
    }
  }
  return D_SUCCESS;
}

int32_t InvalidKeyType(const SESSION_CTX *session, int32_t key_type) {
  QLOG_ERROR(session, "Invalid key type, must be a DES KEY.", D_INVALID_ALG_ID, "key_type=%d", key_type);
  return D_INVALID_ALG_ID;
}

// Exports a key as an envelope followed by its check value, then splits the two. key_envelope_len
// must not be null. With an envelope buffer and a mode other than LMK, key_check_value_ptr must
// not be null either; DEFTExportKey enforces both.
int32_t Mod_Eft_Kek_Export(SESSION_CTX *session_ptr, int32_t export_mode, const char *kek_id, const char *key_id,
                           uint8_t *key_envelope_ptr, uint32_t *key_envelope_len, uint8_t *key_check_value_ptr) {
  QLOG_ENTRY(session_ptr,
             "session_ptr=%p export_mode=%d kek_id=\"%s\" key_id=\"%s\" key_envelope_ptr=%p key_envelope_len=%u "
             "key_check_value_ptr=%p",
             static_cast<void *>(session_ptr), export_mode, Printable(kek_id), Printable(key_id),
             static_cast<void *>(key_envelope_ptr), *key_envelope_len, static_cast<void *>(key_check_value_ptr));
  Request req(Op::kEftKekExport);
  req.body.U8(static_cast<uint8_t>(export_mode));
  // LMK mode uses no KEK, so kek_id may be null and is ignored. Its field is still sent as zeros,
  // which keeps key_id at the same offset in every mode.
  if (export_mode != kModeLmk) {
    if (int32_t rv = CheckMaxLen(session_ptr, kek_id, kMaxName, "Invalid in KeK name length.",
                                 "kek_id_len=%zu max_kek_id_len=%zu");
        rv)
      return rv;
    req.body.TextField(kek_id, kNameField);
  } else {
    req.body.Zeros(kNameField);
  }
  if (int32_t rv = CheckMaxLen(session_ptr, key_id, kNameField, "Invalid Destination Key name length.",
                               "key_id_len=%zu max_key_id_len=%zu");
      rv)
    return rv;
  req.body.TextField(key_id, kNameField);
  // The answer has no field for the length of the check value, so it follows from the mode alone.
  // A 24-byte answer is all envelope in LMK mode, 16 + 8 in JCB mode and 21 + 3 in the others.
  const uint32_t cks_len = export_mode == kModeLmk ? 0 : export_mode == kModeJcb ? 8 : 3;
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return rv;
  // An answer shorter than its check value has no envelope: refused rather than read before its start.
  if (reply.size() == 0 || reply.size() < cks_len) return InvalidSize(session_ptr, reply.size());
  const uint32_t envelope_len = reply.size() - cks_len;
  // Without a buffer only the envelope length is returned, though the HSM has still done the
  // export. A buffer that is too small gets the needed length and D_MORE_DATA, with neither the
  // envelope nor the check value written.
  if (key_envelope_ptr) {
    if (*key_envelope_len < envelope_len) {
      QLOG_ERROR(session_ptr, "Can't execute operation. Insufficient buffer size.", D_MORE_DATA,
                 "key_envelope_len=%u expected_key_envelope_len=%u", *key_envelope_len, envelope_len);
      *key_envelope_len = envelope_len;
      return D_MORE_DATA;
    }
    memcpy(key_envelope_ptr, reply.data(), envelope_len);
    if (cks_len) memcpy(key_check_value_ptr, reply.data() + envelope_len, cks_len);
  }
  *key_envelope_len = envelope_len;
  return D_SUCCESS;
}

// Fetches a key in parts. key_parts_ptr is untyped because full_cks selects the structure behind
// it: EFT_KEY_PARTS_FULL_CKS when true, EFT_KEY_PARTS when false. The caller's buffer must match,
// since nothing here can check its size.
int32_t Mod_Eft_Zpk_Export(SESSION_CTX *session_ptr, const char *key_id, int32_t *key_alg_ptr, uint32_t *key_len_ptr,
                           void *key_parts_ptr, bool full_cks) {
  QLOG_ENTRY(session_ptr, "session_ptr=%p key_id=\"%s\" key_alg_ptr=%p key_len_ptr=%p key_parts_ptr=%p full_cks=%d",
             static_cast<void *>(session_ptr), Printable(key_id), static_cast<void *>(key_alg_ptr),
             static_cast<void *>(key_len_ptr), key_parts_ptr, full_cks ? 1 : 0);
  if (int32_t rv = CheckMaxLen(session_ptr, key_id, kNameField, "Invalid Key name length.",
                               "key_id_len=%zu max_key_id_len=%zu");
      rv)
    return rv;
  Request req(Op::kEftZpkExport);
  req.body.TextField(key_id, kNameField);
  // Replaces the length word with the flag plus the body size. The body is the single name field,
  // so adding a field to it means changing the size given here too.
  if (full_cks) req.SetLenWord(static_cast<int32_t>(kFullChecksFlag | kNameField));
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return rv;
  // The request is sent even when no parts are wanted. In that case, or when the answer is empty,
  // the call succeeds without touching key_alg_ptr or key_len_ptr.
  if (key_parts_ptr == nullptr || reply.size() == 0) return D_SUCCESS;
  const uint32_t parts_size = full_cks ? sizeof(EFT_KEY_PARTS_FULL_CKS) : sizeof(EFT_KEY_PARTS);
  // The answer starts with a 4-byte key type, followed by the parts. A longer answer is accepted
  // and the excess ignored.
  if (reply.size() < 4 + parts_size) return InvalidSize(session_ptr, reply.size());
  ByteReader in = reply.Reader();
  const int32_t key_type = in.I32();
  const size_t key_len = KeyTypeLength(key_type);
  // Parts of an unknown key type cannot be used: refused instead of handed out with a length of 0.
  if (key_len == 0) {
    QLOG_ERROR(session_ptr, "Invalid Key Algorithm.", D_INVALID_RESPONSE, "key_type=%d", key_type);
    return D_INVALID_RESPONSE;
  }
  if (key_alg_ptr) *key_alg_ptr = key_type;
  if (key_len_ptr) *key_len_ptr = static_cast<uint32_t>(key_len);
  // The parts are copied as one run of bytes, so the layout of the structure must equal that of
  // the answer. The outputs are set only after the size and the key type have been accepted.
  in.CopyTo(key_parts_ptr, parts_size);
  return D_SUCCESS;
}

// Imports a key from three clear parts. The parts are checked locally before the request is built,
// so a mistyped part is reported by number and none of the key material is sent. key_parts_ptr
// must not be null.
int32_t Mod_Eft_Zcmk_Import(SESSION_CTX *session_ptr, int32_t key_type, const char *key_id,
                            const EFT_KEY_PARTS *key_parts_ptr) {
  QLOG_ENTRY(session_ptr, "session_ptr=%p key_type=%u key_id=\"%s\" key_parts_ptr=%p", static_cast<void *>(session_ptr),
             static_cast<uint32_t>(key_type), Printable(key_id), static_cast<const void *>(key_parts_ptr));
  const size_t key_len = KeyTypeLength(key_type);
  if (key_len == 0) return InvalidKeyType(session_ptr, key_type);
  if (int32_t rv = CheckMKVisaDESKeys(session_ptr, key_len, key_parts_ptr); rv != 0) return rv;
  if (int32_t rv = CheckMaxLen(session_ptr, key_id, kMaxName, "Invalid MK name length.", "key_id_len=%zu max_key_id_len=%zu");
      rv)
    return rv;
  Request req(Op::kEftZcmkImport);
  req.body.I32(key_type).TextField(key_id, kNameField);
  const uint8_t *keys[3] = {key_parts_ptr->part1, key_parts_ptr->part2, key_parts_ptr->part3};
  const uint8_t *checks[3] = {key_parts_ptr->part1_cks, key_parts_ptr->part2_cks, key_parts_ptr->part3_cks};
  // Each part takes 27 bytes at a fixed position: 24 for the key and 3 for its check value. A
  // 16-byte part is followed by 8 zeros. With the final check value, the parts section is 3 * 27 +
  // 3 = 84 bytes.
  for (int i = 0; i < 3; ++i) req.body.Bytes(keys[i], key_len).Zeros(24 - key_len).Bytes(checks[i], 3);
  req.body.Bytes(key_parts_ptr->final_cks, 3);
  Reply reply;
  return PayCall(session_ptr, req, &reply, "Can't execute operation..");
}

// Imports a key encrypted under a KEK, with either one final check value or one for each 8-byte
// piece of the key. When both kinds are given, the final one wins and the others are not sent.
int32_t Mod_Eft_Kek_Import(SESSION_CTX *session_ptr, int32_t op, uint32_t alg_id, const char *kek_id, const char *key_id,
                           uint32_t attributes, const uint8_t *cks_1_ptr, const uint8_t *cks_2_ptr,
                           const uint8_t *cks_3_ptr, const uint8_t *cks_final_ptr, const uint8_t *blob_ptr) {
  QLOG_ENTRY(session_ptr,
             "session_ptr=%p op=%d alg_id=%u kek_id=\"%s\" key_id=\"%s\" attributes=%u cks_1_ptr=%p cks_2_ptr=%p "
             "cks_3_ptr=%p cks_final_ptr=%p blob_ptr=%p",
             static_cast<void *>(session_ptr), op, alg_id, Printable(kek_id), Printable(key_id), attributes,
             static_cast<const void *>(cks_1_ptr), static_cast<const void *>(cks_2_ptr),
             static_cast<const void *>(cks_3_ptr), static_cast<const void *>(cks_final_ptr),
             static_cast<const void *>(blob_ptr));
  const size_t key_len = KeyTypeLength(alg_id);
  if (key_len == 0) {
    QLOG_ERROR(session_ptr, "Invalid AlgId. Must be DES or 3DES(112 or 168).", D_INVALID_ALG_ID, "key_typen=%u", alg_id);
    return D_INVALID_ALG_ID;
  }
  // Without a final check value every part's own check value is needed; DES keys have only the final one.
  const uint8_t *slots[3] = {cks_1_ptr, cks_2_ptr, cks_3_ptr};
  // One check value belongs to each 8 bytes of key: one for DES, two for 3DES112, three for
  // 3DES168. A value passed beyond that number is ignored.
  const size_t parts = key_len / 8;
  if (cks_final_ptr == nullptr) {
    // Starting from false for DES makes a missing final value fail even if cks_1_ptr is set. For
    // 3DES112 the loop requires the first two pointers, and a null third one is accepted.
    bool all = alg_id != EFT_KEY_DES;
    for (size_t i = 0; i < parts; ++i) all = all && slots[i] != nullptr;
    if (int32_t rv = CheckNotNull(session_ptr, all); rv) return rv;
  }
  const LengthRule lengths[] = {
      {kek_id, kNameField, "Invalid KeK name length.", "kek_id_len=%zu max_kek_id_len=%zu"},
      {key_id, kNameField, "Invalid key name length.", "key_id_len=%zu max_key_id_len=%zu"},
  };
  if (int32_t rv = CheckLengths(session_ptr, lengths); rv) return rv;
  Request req(Op::kEftKekImport);
  req.body.U8(static_cast<uint8_t>(op)).TextField(kek_id, kNameField).TextField(key_id, kNameField);
  req.body.U32(alg_id).U32(attributes);
  for (size_t i = 0; i < 3; ++i) {
    // With a final value, it fills the first slot and the other two are zeros. Without one,
    // 3DES112 fills slots 0 and 1 and leaves slot 2 zero. Each slot is 8 bytes, 3 of value and 5
    // of padding, so the empty ones keep the later fields in place.
    const uint8_t *cks = cks_final_ptr ? (i == 0 ? cks_final_ptr : nullptr) : (i < parts ? slots[i] : nullptr);
    if (cks) req.body.Bytes(cks, 3).Zeros(5);
    else req.body.Zeros(8);
  }
  // The fourth slot is for the final value alone, which is thus sent twice when given: here and in
  // the first slot.
  if (cks_final_ptr) req.body.Bytes(cks_final_ptr, 3).Zeros(5);
  else req.body.Zeros(8);
  // Reads key_len bytes from blob_ptr, which carries no length of its own, so the caller's block
  // must be at least as long as alg_id implies.
  req.body.Bytes(blob_ptr, key_len).Zeros(24 - key_len);
  Reply reply;
  return PayCall(session_ptr, req, &reply);
}

}  // namespace
}  // namespace qelvo::pay

using namespace qelvo;
using namespace qelvo::pay;

// Builds the name locally, without a session. bdk_id must hold 15 bytes: 4 for the prefix, 10 hex
// digits and the terminator that HexInto writes.
extern "C" DAPI int32_t DGenerateBDKName(const uint8_t *ksi_ptr, char *bdk_id, uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "ksi_ptr=%p bdk_id=%p param=%u", static_cast<const void *>(ksi_ptr),
                    static_cast<void *>(bdk_id), param);
  if (int32_t rv = CheckNotNull(nullptr, ksi_ptr && bdk_id); rv) return scope.Exit(rv);
  memcpy(bdk_id, "KSI_", 4);
  HexInto(bdk_id + 4, ksi_ptr, kIdBytes);
  return scope.Exit(D_SUCCESS);
}

extern "C" DAPI int32_t DGenerateDUKPTName(const uint8_t *ksi_ptr, const uint8_t *did_ctr_ptr, char *dukpt_ptr,
                                           uint32_t param) {
  ExportScope scope(QLOG_SITE, nullptr, "ksi_ptr=%p did_ctr_ptr=%p dukpt_ptr=%p param=%u",
                    static_cast<const void *>(ksi_ptr), static_cast<const void *>(did_ctr_ptr),
                    static_cast<void *>(dukpt_ptr), param);
  if (int32_t rv = CheckNotNull(nullptr, ksi_ptr && did_ctr_ptr && dukpt_ptr); rv) return scope.Exit(rv);
  memcpy(dukpt_ptr, "DUKPT_", 6);
  // The order of these two calls matters. The first ends with a terminator at offset 6 + 10 = 16,
  // where the second puts its first digit; swapped, the terminator would cut the name short. The
  // complete name needs 27 bytes.
  HexInto(dukpt_ptr + 6, ksi_ptr, kIdBytes);
  HexInto(dukpt_ptr + 16, did_ctr_ptr, kIdBytes);
  return scope.Exit(D_SUCCESS);
}

// Has the HSM derive the key and returns the name from its answer, rather than building it as
// DGenerateDUKPTName does. dukpt_ptr must have room for kNameField bytes, because that many are
// copied whatever the length of the name.
extern "C" DAPI int32_t DGenerateDUKPT(HSESSIONCTX session_ptr, const uint8_t *ksi_ptr, const uint8_t *did_ctr_ptr,
                                       char *dukpt_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr, "session_ptr=%p ksi_ptr=%p did_ctr_ptr=%p dukpt_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), static_cast<const void *>(ksi_ptr),
                    static_cast<const void *>(did_ctr_ptr), static_cast<void *>(dukpt_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, ksi_ptr && did_ctr_ptr && dukpt_ptr); rv) return scope.Exit(rv);
  // The flags share the length word with the body size: bits in its low byte would change the size the
  // HSM reads.
  if (param & 0xFF) {
    QLOG_ERROR(session_ptr, "Invalid flags.", D_INVALID_PARAM, "param=%u", param);
    return scope.Exit(D_INVALID_PARAM);
  }
  Request req(Op::kEftNewDukpt);
  req.body.Bytes(ksi_ptr, kIdBytes).Bytes(did_ctr_ptr, kIdBytes);
  // The low byte, kept free by the check above, carries the body size of 10: param 0x100 gives the
  // length word 0x10A. With param 0 the length word is not overridden.
  if (param) req.SetLenWord(static_cast<int32_t>(param | (2 * kIdBytes)));
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return scope.Exit(rv);
  if (reply.size() <= 32) return scope.Exit(InvalidSize(session_ptr, reply.size()));
  memcpy(dukpt_ptr, reply.data(), kNameField);
  return scope.Exit(D_SUCCESS);
}

// Derives a key on the HSM under the name dest_key, then opens it by that name. If only the
// opening fails, its error is returned although the derivation request has already succeeded.
extern "C" DAPI int32_t DDeriveEMV_Key(HSESSIONCTX session_ptr, const char *src_key, uint32_t buffer_len,
                                       const uint8_t *buffer_ptr, uint32_t op, uint32_t attributes,
                                       const char *dest_key, HKEYCTX *key_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p src_key=\"%s\" buffer_len=%u buffer_ptr=%p op=%u attributes=%u dest_key=\"%s\" "
                    "key_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(src_key), buffer_len,
                    static_cast<const void *>(buffer_ptr), op, attributes, Printable(dest_key),
                    static_cast<void *>(key_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, src_key && buffer_ptr && dest_key && key_ptr); rv) return scope.Exit(rv);
  QLOG_ENTRY(session_ptr,
             "session_ptr=%p src_key=\"%s\" buffer_len=%u buffer_ptr=%p op=%u attributes=%u dest_key=\"%s\"",
             static_cast<void *>(session_ptr), Printable(src_key), buffer_len, static_cast<const void *>(buffer_ptr), op,
             attributes, Printable(dest_key));
  // Only whole DES key sizes are accepted, although the field on the wire is 512 bytes wide. The
  // check also keeps the padding subtraction below from wrapping; 16 bytes of data are followed by
  // 496 zeros.
  if (buffer_len != 8 && buffer_len != 16 && buffer_len != 24) {
    QLOG_ERROR(session_ptr, "Invalid buffer size.", D_INVALID_DATA_LENGTH, "max_buff_len=%zu", kDeriveDataField);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  // A cut name could address another key.
  for (const char *name : {src_key, dest_key})
    if (int32_t rv = CheckMaxLen(session_ptr, name, kMaxName, "Invalid key name length.", "key_len=%zu max_key_len=%zu");
        rv)
      return scope.Exit(rv);
  Request req(Op::kEftEmvDeriveKey);
  req.body.TextField(src_key, kNameField).U16(static_cast<uint16_t>(buffer_len)).Bytes(buffer_ptr, buffer_len);
  req.body.Zeros(kDeriveDataField - buffer_len).U8(static_cast<uint8_t>(op)).U32(attributes).TextField(dest_key, kNameField);
  Reply reply;
  if (int32_t rv = PayCall(session_ptr, req, &reply); rv != 0) return scope.Exit(rv);
  return scope.Exit(DGetUserKey(session_ptr, dest_key, 0, key_ptr));
}

extern "C" DAPI int32_t DEFTExportKey(HSESSIONCTX session_ptr, int32_t export_mode, const char *kek_id,
                                      const char *key_id, uint8_t *encryped_block_ptr, uint32_t *encryped_block_len,
                                      uint8_t *key_check_value_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p export_mode=%d kek_id=\"%s\" key_id=\"%s\" encryped_block_ptr=%p "
                    "encryped_block_len=%u key_check_value_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), export_mode, Printable(kek_id), Printable(key_id),
                    static_cast<void *>(encryped_block_ptr), encryped_block_len ? *encryped_block_len : 0,
                    static_cast<void *>(key_check_value_ptr), param);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  const bool with_kek = export_mode != kModeLmk;
  // The check value pointer is needed only when one will be written, that is outside LMK mode and
  // with an output block. A size query may therefore leave it null. kek_id is needed in every mode
  // but LMK.
  if (int32_t rv = CheckNotNull(session_ptr, key_id && encryped_block_len && (kek_id || !with_kek) &&
                                                 (key_check_value_ptr || !with_kek || !encryped_block_ptr));
      rv)
    return scope.Exit(rv);
  return scope.Exit(Mod_Eft_Kek_Export(session_ptr, export_mode, kek_id, key_id, encryped_block_ptr,
                                       encryped_block_len, key_check_value_ptr));
}

extern "C" DAPI int32_t DEFTExportZPK(HSESSIONCTX session_ptr, const char *key_id, int32_t *key_alg_ptr,
                                      uint32_t *key_len_ptr, void *key_parts_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr, "session_ptr=%p key_id=\"%s\" key_alg_ptr=%p key_len_ptr=%p key_parts_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), Printable(key_id), static_cast<void *>(key_alg_ptr),
                    static_cast<void *>(key_len_ptr), key_parts_ptr, param);
  // The answer holds key parts, so a session that is not encrypted is refused before anything is
  // sent.
  if (int32_t rv = CheckEncryptedSession(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, key_id != nullptr); rv) return scope.Exit(rv);
  // Any nonzero param selects the full check values, and with them the larger structure that
  // key_parts_ptr must point to.
  return scope.Exit(Mod_Eft_Zpk_Export(session_ptr, key_id, key_alg_ptr, key_len_ptr, key_parts_ptr, param != 0));
}

// Runs the same part check as DEFTImportKey without contacting the HSM, so parts can be verified
// as they are entered. Success says nothing about final_cks, which is not looked at here.
extern "C" DAPI int32_t DEFTCheckKeyParts(int32_t key_type, const EFT_KEY_PARTS *key_parts_ptr, uint32_t reserved) {
  ExportScope scope(QLOG_SITE, nullptr, "key_type=%d key_parts_ptr=%p reserved=%u", key_type,
                    static_cast<const void *>(key_parts_ptr), reserved);
  const size_t key_len = KeyTypeLength(key_type);
  if (key_len == 0) return scope.Exit(InvalidKeyType(nullptr, key_type));
  if (int32_t rv = CheckNotNull(nullptr, key_parts_ptr != nullptr); rv) return scope.Exit(rv);
  return scope.Exit(CheckMKVisaDESKeys(nullptr, key_len, key_parts_ptr));
}

extern "C" DAPI int32_t DEFTImportKey(HSESSIONCTX session_ptr, const char *key_id, int32_t key_type,
                                      const EFT_KEY_PARTS *key_parts_ptr, uint32_t param) {
  ExportScope scope(QLOG_SITE, session_ptr, "session_ptr=%p key_type=%d key_id=\"%s\" key_parts_ptr=%p param=%u",
                    static_cast<void *>(session_ptr), key_type, Printable(key_id),
                    static_cast<const void *>(key_parts_ptr), param);
  // The parts travel in the request itself, so the encryption check has to come before the import
  // starts.
  if (int32_t rv = CheckEncryptedSession(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session_ptr, key_id && key_parts_ptr); rv) return scope.Exit(rv);
  return scope.Exit(Mod_Eft_Zcmk_Import(session_ptr, key_type, key_id, key_parts_ptr));
}

extern "C" DAPI int32_t DEFTKeKImport(HSESSIONCTX session_ptr, int32_t op, uint32_t alg_id, const char *kek_id,
                                      const char *key_id, uint32_t attributes, const uint8_t *cks_1_ptr,
                                      const uint8_t *cks_2_ptr, const uint8_t *cks_3_ptr,
                                      const uint8_t *cks_final_ptr, const uint8_t *blob_ptr, uint32_t flags) {
  ExportScope scope(QLOG_SITE, session_ptr,
                    "session_ptr=%p op=%d alg_id=%u kek_id=\"%s\" key_id=\"%s\" attributes=%u cks_1_ptr=%p "
                    "cks_2_ptr=%p cks_3_ptr=%p cks_final_ptr=%p blob_ptr=%p flags=%u",
                    static_cast<void *>(session_ptr), op, alg_id, Printable(kek_id), Printable(key_id), attributes,
                    static_cast<const void *>(cks_1_ptr), static_cast<const void *>(cks_2_ptr),
                    static_cast<const void *>(cks_3_ptr), static_cast<const void *>(cks_final_ptr),
                    static_cast<const void *>(blob_ptr), flags);
  if (int32_t rv = CheckSessionState(session_ptr); rv != 0) return scope.Exit(rv);
  // The check value pointers are not tested here because which of them may be null depends on
  // alg_id and on cks_final_ptr; Mod_Eft_Kek_Import decides that once it knows the key length.
  if (int32_t rv = CheckNotNull(session_ptr, kek_id && key_id && blob_ptr); rv) return scope.Exit(rv);
  return scope.Exit(Mod_Eft_Kek_Import(session_ptr, op, alg_id, kek_id, key_id, attributes, cks_1_ptr, cks_2_ptr,
                                       cks_3_ptr, cks_final_ptr, blob_ptr));
}
