// OATH token blobs: issue, open, check, resynchronise and the next one-time password. A blob is 160 bytes
// sealed under an AES master key of the HSM; the library builds imported blobs itself and has them sealed
// with the key's CBC encryption, the HSM makes generated ones and does every check.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "log.h"
#include "oath/oath_internal.h"
#include "seams.h"

namespace qelvo {

// Counts whole steps since T0 and takes 5 off. With t0 = 0 and a step of 30, now = 300 gives 10
// steps and a counter of 5, while now = 179 gives 5 steps and a counter of 0. On false the counter
// is left as it was.
bool OathTimeCounter(int64_t now, uint64_t t0, uint16_t time_step, uint64_t *counter) {
  if (time_step == 0) return false;
  // T0 after now, or fewer than 5 steps ago, starts at 0 instead of wrapping round.
  const __int128 elapsed = static_cast<__int128>(now) - static_cast<__int128>(t0);
  // The subtraction is done in 128 bits because now is signed and t0 may use all 64 unsigned bits.
  // A zero or negative difference counts as no steps.
  const __int128 steps = elapsed > 0 ? elapsed / time_step : 0;
  *counter = steps > 5 ? static_cast<uint64_t>(steps - 5) : 0;
  return true;
}

namespace {

// Every blob handled here has exactly this size, sealed or clear, since CBC without padding keeps
// the length: 160 bytes are ten AES blocks.
constexpr uint32_t kBlobLen = OATH_BLOB_LEN;
// Key name fields include the NUL, so 33 bytes take 32 characters and the 50 of the next constant
// take 49. Checks on names therefore use the field size less one.
constexpr size_t kShortKeyField = 33;  // master key names of requests 70001, 70002, 70005
constexpr size_t kLongKeyField = 50;   // of request 70007
// An OTP of 16 characters may fill this field completely, with no NUL behind it. The resync field
// below has one byte more and keeps its terminator.
constexpr size_t kOtpField = 16;
constexpr size_t kResyncOtpField = 17;
// The array is 5 bytes long with its NUL, but the blob's markers take 4. Copies and comparisons
// must give the length 4, not sizeof.
constexpr char kMarker[] = "OAT1";

// Also serves as the validity test for the type: IssueBlob refuses a type for which this returns
// null, so a new type has to be added here before it can be issued.
const char *BlobTypeName(uint32_t type) {
  switch (type) {
    case ISSUE_OATH_GENERATE_HOTP: return "ISSUE_OATH_GENERATE_HOTP";
    case ISSUE_OATH_GENERATE_TOTP: return "ISSUE_OATH_GENERATE_TOTP";
    case ISSUE_OATH_IMPORT_HOTP: return "ISSUE_OATH_IMPORT_HOTP";
    case ISSUE_OATH_IMPORT_TOTP: return "ISSUE_OATH_IMPORT_TOTP";
    default: return nullptr;
  }
}

// A name or OTP that does not fit its field is refused: a cut key name could address another key.
int32_t CheckText(const SESSION_CTX *session, const char *text, size_t max_chars, const char *what) {
  // Looks at no more than one byte past the limit, so an unterminated text is not read further. A
  // text of exactly max_chars characters passes.
  if (strnlen(text, max_chars + 1) > max_chars) {
    QLOG_ERROR(session, "Text too long for its field.", D_INVALID_DATA_LENGTH, "field=%s max_len=%zu", what,
               max_chars);
    return D_INVALID_DATA_LENGTH;
  }
  return 0;
}

// The master key as a handle for CBC without padding (the HSM's zero IV), destroyed with the object.
class MasterKey {
 public:
  // Runs whether or not Open succeeded. If the key was fetched but setting its padding or mode
  // failed, the handle exists and is still released here.
  ~MasterKey() {
    if (key_) DDestroyKey(&key_, 0);
  }
  // Fetches the key, then sets padding and mode, stopping at the first failure. The messages are
  // parameters because the two callers log different wording for the same steps. The handle is
  // ready for use only if this returned 0.
  int32_t Open(SESSION_CTX *session, const char *name, const char *get_msg, const char *padding_msg,
               const char *mode_msg) {
    int32_t rv = DGetUserKey(session, name, 0, &key_);
    if (rv != 0) {
      QLOG_ERROR(session, get_msg, rv, nullptr);
      return rv;
    }
    // Padding would add a block and the sealed blob would no longer be 160 bytes.
    const int32_t padding = D_NO_PADDING, mode = D_MODE_CBC;
    if ((rv = DSetKeyParam(key_, DKP_PADDING, &padding, sizeof padding, 0)) != 0) {
      QLOG_ERROR(session, padding_msg, rv, nullptr);
      return rv;
    }
    if ((rv = DSetKeyParam(key_, DKP_MODE, &mode, sizeof mode, 0)) != 0) QLOG_ERROR(session, mode_msg, rv, nullptr);
    return rv;
  }
  HKEYCTX handle() const { return key_; }

 private:
  HKEYCTX key_ = nullptr;
};

// Types 3 and 4: the clear blob built here from the caller's seed, then sealed with the master key.
int32_t GenerateOATHBlobOffline(SESSION_CTX *session, const char *master_key_id, uint32_t type,
                                const OATH_PARAM_BLOB *param, uint8_t *out_blob, uint32_t *out_blob_len) {
  // Bounds the copy into the blob's seed array below, and refuses an empty seed.
  if (param->seed_len == 0 || param->seed_len > OATH_MAX_SEED_LEN) {
    QLOG_ERROR(session, "Invalid seed length.", D_INVALID_DATA_LENGTH, "seed_len=%u", param->seed_len);
    return D_INVALID_DATA_LENGTH;
  }
  // Starting from zeros gives unused seed bytes and fields a fixed value: a HOTP blob keeps a time
  // step and T0 of 0.
  OATH_BLOB blob{};
  blob.seed_len = param->seed_len;
  memcpy(blob.seed, param->seed, param->seed_len);
  blob.digits = param->digits;
  // A counter token starts at 1, and the moving factor in the caller's parameters is not used for
  // it.
  if (type == ISSUE_OATH_IMPORT_HOTP) {
    blob.moving_factor = 1;
  } else {
    blob.time_step = param->time_step;
    blob.t0 = param->t0;
    // Refused here, before the division in OathTimeCounter. That is why the result of that call
    // can be ignored further down.
    if (param->time_step == 0) {
      QLOG_ERROR(session, "Invalid time step.", D_INVALID_PARAM, "time_step=0");
      return D_INVALID_PARAM;
    }
    // The caller's factor stands unless use_current_time is exactly 1, in which case the counter
    // is worked out from the clock, 5 steps behind.
    uint64_t factor = param->moving_factor;
    if (param->use_current_time == 1) OathTimeCounter(seams::UtcSeconds(), param->t0, param->time_step, &factor);
    blob.moving_factor = factor;
  }
  // Every copy of the marker is filled in before sealing. DOATHGetBlobInfo looks for them after
  // decryption to tell a real blob from noise.
  for (auto &m : blob.marker) memcpy(m, kMarker, 4);

  MasterKey key;
  int32_t rv = key.Open(session, master_key_id, "Failed to get user key.", "Failed to set key padding.",
                        "Failed to set key mode.");
  // From here on each step runs only while rv is 0, so a failure in Open or DEncrypt falls through
  // to the wipe instead of returning past it.
  uint32_t len = kBlobLen;
  auto *bytes = reinterpret_cast<uint8_t *>(&blob);
  // Encrypts in place: the sealed bytes replace the clear ones in the local structure, and len
  // holds the input size before the call and the output size after it.
  if (rv == 0 && (rv = DEncrypt(key.handle(), nullptr, 1, 0, bytes, &len, kBlobLen)) != 0) {
    QLOG_ERROR(session, "Failed to encrypt data blob.", rv, nullptr);
  }
  if (rv == 0 && len != kBlobLen) rv = D_INVALID_RESPONSE;
  // The caller's buffer and length change only after sealing has succeeded at the expected size,
  // so clear blob bytes never reach them.
  if (rv == 0) {
    memcpy(out_blob, bytes, kBlobLen);
    *out_blob_len = kBlobLen;
  }
  // If sealing failed, the structure may still hold the seed in the clear.
  Wipe(&blob, sizeof blob);
  return rv;
}

// Sends only the key name and the token's settings, no seed, since the HSM makes that itself. The
// caller must already have made sure that out_blob has room for 160 bytes, as IssueBlob does.
int32_t GenerateInHsm(SESSION_CTX *session, const char *master_key_id, uint32_t type, const OATH_PARAM_BLOB *param,
                      uint8_t *out_blob, uint32_t *out_blob_len) {
  if (int32_t rv = CheckText(session, master_key_id, kShortKeyField - 1, "master_key_id"); rv != 0) return rv;
  Request req(Op::kOathIssueBlob);
  req.body.TextField(master_key_id, kShortKeyField).U8(param->seed_len).U8(param->digits);
  if (type == ISSUE_OATH_GENERATE_TOTP) {
    req.body.U16(param->time_step).U64(param->t0);
  } else {
    // A HOTP token has no time step or T0. Ten zeros stand in for the 2 and 8 bytes of those
    // fields, so both types send a body of the same length: 33 + 1 + 1 + 10 = 45 bytes.
    req.body.Zeros(10);
  }
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  if (int32_t rv = CheckOkReply(session, reply); rv != 0) return rv;
  // Checked before the copy, which takes 160 bytes whatever the reply's size.
  if (reply.size() != kBlobLen) return InvalidReply(session, reply);
  memcpy(out_blob, reply.data(), kBlobLen);
  *out_blob_len = kBlobLen;
  return 0;
}

// Requests 70002 and 70005: the HSM answers the updated blob, which replaces the caller's.
int32_t ExchangeBlob(SESSION_CTX *session, Request &req, uint8_t *blob, uint32_t *blob_len) {
  Reply reply;
  if (int32_t rv = Call(session, req, &reply); rv != 0) return rv;
  if (int32_t rv = CheckOkReply(session, reply); rv != 0) return rv;
  if (reply.size() != kBlobLen) return InvalidReply(session, reply);
  if (*blob_len < reply.size()) {
    *blob_len = reply.size();
    QLOG_ERROR(session, "Insufficient buffer.", D_MORE_DATA, "blob_len=%u", reply.size());
    return D_MORE_DATA;
  }
  // The old blob is overwritten only after the status and size of the reply have passed, so a
  // failed exchange leaves the caller's blob usable as it was.
  memcpy(blob, reply.data(), reply.size());
  *blob_len = reply.size();
  return 0;
}

// The checks every blob request shares: a blob of 160 bytes, a key name and OTPs that fit their fields.
int32_t CheckBlobArgs(SESSION_CTX *session, const char *master_key_id, size_t key_field, const uint8_t *blob,
                      uint32_t blob_len) {
  // The session comes first, then the pointers, because CheckText reads the key name. key_field is
  // the size on the wire with its NUL, so 33 allows 32 characters. OTPs are left to the callers,
  // whose fields differ.
  if (int32_t rv = CheckSessionState(session); rv != 0) return rv;
  if (int32_t rv = CheckNotNull(session, master_key_id && blob); rv != 0) return rv;
  if (blob_len != kBlobLen) {
    QLOG_ERROR(session, "Invalid OATH BLOB.", D_INVALID_DATA_LENGTH, "blob_len=%u", blob_len);
    return D_INVALID_DATA_LENGTH;
  }
  return CheckText(session, master_key_id, key_field - 1, "master_key_id");
}

// Validates in a fixed order, answers size queries without contacting the HSM, then hands the work
// to one of the two generators. Both rely on the pointer and buffer checks made here.
int32_t IssueBlob(SESSION_CTX *session, const char *master_key_id, uint32_t type, const uint8_t *param_blob,
                  uint8_t *out_blob, uint32_t *out_blob_len) {
  const char *name = BlobTypeName(type);
  if (!name) {
    QLOG_ERROR(session, "Invalid blob type.", D_INVALID_PARAM, "param_blob_type=%u", type);
    return D_INVALID_PARAM;
  }
  QLOG_DEBUG(session, nullptr, "ParamBlobType: %s", name);
  if (int32_t rv = CheckSessionState(session); rv != 0) return rv;
  if (int32_t rv = CheckNotNull(session, master_key_id && param_blob && out_blob_len); rv != 0) return rv;
  // A null output buffer is a question about the size: the answer is 160 and success, and the
  // parameters are not looked at.
  if (!out_blob) {
    *out_blob_len = kBlobLen;
    return 0;
  }
  // A buffer that is too small gets the needed size as well, but with D_MORE_DATA, so the caller
  // can allocate and try again.
  if (*out_blob_len < kBlobLen) {
    *out_blob_len = kBlobLen;
    QLOG_ERROR(session, "Insufficient buffer.", D_MORE_DATA, "expected_len=%u", kBlobLen);
    return D_MORE_DATA;
  }
  // Copied out because the caller's bytes need not be aligned for the structure. For imported
  // tokens the copy contains the seed, hence the wipe after use.
  OATH_PARAM_BLOB param;
  memcpy(&param, param_blob, sizeof param);
  // The comparison works because both generate types are numbered below both import types. A new
  // type with another number would need this choice revisited.
  const int32_t rv = type <= ISSUE_OATH_GENERATE_TOTP
                         ? GenerateInHsm(session, master_key_id, type, &param, out_blob, out_blob_len)
                         : GenerateOATHBlobOffline(session, master_key_id, type, &param, out_blob, out_blob_len);
  Wipe(&param, sizeof param);
  return rv;
}

}  // namespace

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DOATHIssueBlob(HSESSIONCTX session, const char *master_key_id, uint32_t param_blob_type,
                                       const uint8_t *param_blob, uint32_t param_blob_len, uint8_t *out_blob,
                                       uint32_t *out_blob_len, uint32_t flags) {
  // The arguments are logged before they are checked, so the length is read only if its pointer is
  // set.
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p master_key_id=\"%s\" param_blob_type=%u param_blob_ptr=%p param_blob_len=%u "
                    "out_blob_ptr=%p otp_blob_len=%u otp_blob_len_str=%s flags=%u",
                    static_cast<void *>(session), Printable(master_key_id), param_blob_type,
                    static_cast<const void *>(param_blob), param_blob_len, static_cast<void *>(out_blob),
                    out_blob_len ? *out_blob_len : 0, out_blob_len ? "true" : "NULL", flags);
  return scope.Exit(IssueBlob(session, master_key_id, param_blob_type, param_blob, out_blob, out_blob_len));
}

// Passes its arguments on unchanged, so the two exports differ only in the extra notice in the
// log.
extern "C" DAPI int32_t DOATHIssueHOTPBlob(HSESSIONCTX session, const char *master_key_id, uint32_t param_blob_type,
                                           const uint8_t *param_blob, uint32_t param_blob_len, uint8_t *out_blob,
                                           uint32_t *out_blob_len, uint32_t flags) {
  QLOG_DEBUG(session, "Deprecated: use DOATHIssueBlob", nullptr);
  return DOATHIssueBlob(session, master_key_id, param_blob_type, param_blob, param_blob_len, out_blob, out_blob_len,
                        flags);
}

// Unseals a blob with the master key and hands the whole clear structure to the caller, seed
// included. Nothing is written to out_info unless decryption and the marker test both succeed.
extern "C" DAPI int32_t DOATHGetBlobInfo(HSESSIONCTX session, const char *master_key, const uint8_t *in_blob,
                                         uint32_t in_blob_len, uint32_t out_blob_type, uint8_t *out_info,
                                         uint32_t *out_info_len, uint32_t param) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p master_key=\"%s\" in_blob_ptr=%p in_blob_len=%u out_blob_type=%u out_info_ptr=%p "
                    "out_info_len_ptr=%p out_info_len=%u param=%u",
                    static_cast<void *>(session), Printable(master_key), static_cast<const void *>(in_blob),
                    in_blob_len, out_blob_type, static_cast<void *>(out_info), static_cast<void *>(out_info_len),
                    out_info_len ? *out_info_len : 0, param);
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, master_key && in_blob && out_info_len); rv != 0) return scope.Exit(rv);
  if (in_blob_len != kBlobLen) {
    QLOG_ERROR(session, "Invalid OATH BLOB.", D_INVALID_DATA_LENGTH, "in_blob_len=%u", in_blob_len);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  // Size queries are answered before the requested type is examined, so they succeed for a type
  // that would be refused below.
  if (!out_info) {
    *out_info_len = kBlobLen;
    return scope.Exit(0);
  }
  if (*out_info_len < kBlobLen) {
    *out_info_len = kBlobLen;
    QLOG_ERROR(session, "Insuficient output buffer length.", D_MORE_DATA, nullptr);
    return scope.Exit(D_MORE_DATA);
  }
  if (out_blob_type != OATH_BLOB_INFO_CLEAR) {
    QLOG_ERROR(session, "Invalid parameter.", D_INVALID_PARAM, "out_blob_type=%u", out_blob_type);
    return scope.Exit(D_INVALID_PARAM);
  }
  MasterKey key;
  if (int32_t rv = key.Open(session, master_key, "Failed to get key.", "Failed to set key param (Padding).",
                            "Failed to set key param (Mode).");
      rv != 0) {
    return scope.Exit(rv);
  }
  OATH_BLOB blob;
  // Works on a copy: the input is const and stays sealed, and the output buffer sees no bytes that
  // failed the test.
  memcpy(&blob, in_blob, kBlobLen);
  uint32_t len = kBlobLen;
  int32_t rv = DDecrypt(key.handle(), nullptr, 1, 0, reinterpret_cast<uint8_t *>(&blob), &len);
  if (rv != 0) {
    QLOG_ERROR(session, "Failed to decrypt blob.", rv, nullptr);
  } else if (len != kBlobLen || (memcmp(blob.marker[0], kMarker, 4) != 0 && memcmp(blob.marker[1], kMarker, 4) != 0 &&
                                 memcmp(blob.marker[2], kMarker, 4) != 0)) {
    // CBC without padding reports no error for a wrong key or a damaged blob; it just yields
    // noise. The markers are the evidence that decryption worked, and one intact copy out of the
    // three is enough.
    rv = D_BAD_DATA;
    QLOG_ERROR(session, "Invalid decrypted blob.", rv, nullptr);
  } else {
    memcpy(out_info, &blob, kBlobLen);
    *out_info_len = kBlobLen;
  }
  // The local copy may hold the clear seed, so it is cleared on success and on failure alike.
  Wipe(&blob, sizeof blob);
  return scope.Exit(rv);
}

// Has the HSM check one OTP against the blob. On success the blob in the caller's buffer is
// replaced by the updated one, which must be kept for the next check.
extern "C" DAPI int32_t DOATHCheckOTP(HSESSIONCTX session, const char *master_key_id, const char *otp, uint8_t *blob,
                                      uint32_t *blob_len, uint32_t flags) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p master_key_id=\"%s\" otp=\"%s\" blob_ptr=%p blob_len=%u flags=%u",
                    static_cast<void *>(session), Printable(master_key_id), otp ? "true" : "NULL",
                    static_cast<void *>(blob), blob_len ? *blob_len : 0, flags);
  // The next line reads through this pointer, so it is tested before the shared checks, even ahead
  // of the session.
  if (int32_t rv = CheckNotNull(session, blob_len != nullptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckBlobArgs(session, master_key_id, kShortKeyField, blob, *blob_len); rv != 0) {
    return scope.Exit(rv);
  }
  if (int32_t rv = CheckNotNull(session, otp != nullptr); rv != 0) return scope.Exit(rv);
  // The full field size is the limit here, not the size less one: 16 characters are accepted.
  if (int32_t rv = CheckText(session, otp, kOtpField, "otp"); rv != 0) return scope.Exit(rv);
  Request req(Op::kOathCheckOtp);
  // The flags travel as one byte, so bits above the lowest eight are dropped. The body is 33 + 16
  // + 1 + 160 = 210 bytes.
  req.body.TextField(master_key_id, kShortKeyField).TextField(otp, kOtpField).U8(static_cast<uint8_t>(flags));
  req.body.Bytes(blob, kBlobLen);
  return scope.Exit(ExchangeBlob(session, req, blob, blob_len));
}

extern "C" DAPI int32_t DOATHCheckHOTP(HSESSIONCTX session, const char *master_key_id, const char *otp, uint8_t *blob,
                                       uint32_t *blob_len, uint32_t flags) {
  QLOG_DEBUG(session, "Deprecated: use DOATHCheckOTP!", nullptr);
  return DOATHCheckOTP(session, master_key_id, otp, blob, blob_len, flags);
}

// Sends two OTPs with the blob and takes back an updated blob, in the same way as DOATHCheckOTP.
// As there, the new blob replaces the old one only on success.
extern "C" DAPI int32_t DOATHBlobResync(HSESSIONCTX session, const char *master_key_id, const char *otp_1,
                                        const char *otp_2, uint8_t *blob, uint32_t *blob_len, uint32_t flags) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p master_key_id=\"%s\" otp_1=\"%s\" otp_2=\"%s\" blob_ptr=%p blob_len=%u flags=%u",
                    static_cast<void *>(session), Printable(master_key_id), otp_1 ? "true" : "NULL",
                    otp_2 ? "true" : "NULL", static_cast<void *>(blob), blob_len ? *blob_len : 0, flags);
  if (int32_t rv = CheckNotNull(session, blob_len != nullptr); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckBlobArgs(session, master_key_id, kShortKeyField, blob, *blob_len); rv != 0) {
    return scope.Exit(rv);
  }
  if (int32_t rv = CheckNotNull(session, otp_1 && otp_2); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckText(session, otp_1, kResyncOtpField - 1, "otp_1"); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckText(session, otp_2, kResyncOtpField - 1, "otp_2"); rv != 0) return scope.Exit(rv);
  Request req(Op::kOathBlobResync);
  // Field order and widths are the wire layout: 33 bytes of key name, two OTPs of 17 each, then
  // the blob, 227 bytes together.
  req.body.TextField(master_key_id, kShortKeyField).TextField(otp_1, kResyncOtpField).TextField(otp_2, kResyncOtpField);
  req.body.Bytes(blob, kBlobLen);
  return scope.Exit(ExchangeBlob(session, req, blob, blob_len));
}

// The blob is input only: it is const and no updated one comes back, unlike in the check and
// resync requests. Key names may have up to 49 characters here.
extern "C" DAPI int32_t DOATHGetNextOTP(HSESSIONCTX session, const char *master_key_id, uint8_t otp_len,
                                        const uint8_t *blob, uint32_t blob_len, char *otp, uint32_t flags) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p master_key_id=\"%s\" otp_len=%d blob_ptr=%p blob_len=%u otp=%p flags=%u",
                    static_cast<void *>(session), Printable(master_key_id), otp_len, static_cast<const void *>(blob),
                    blob_len, static_cast<void *>(otp), flags);
  if (int32_t rv = CheckBlobArgs(session, master_key_id, kLongKeyField, blob, blob_len); rv != 0) {
    return scope.Exit(rv);
  }
  if (int32_t rv = CheckNotNull(session, otp != nullptr); rv != 0) return scope.Exit(rv);
  Request req(Op::kOathNextOtp);
  req.body.TextField(master_key_id, kLongKeyField).U8(otp_len).Bytes(blob, kBlobLen);
  req.fail_msg = "Can't send oath blob.";
  // At most 17 bytes come back; one more keeps the text terminated whatever the HSM sent.
  char text[18] = {};
  Reply reply(text, 17);
  int32_t rv = Call(session, req, &reply);
  if (rv == 0) rv = CheckOkReply(session, reply);
  // Writes exactly otp_len bytes, so the caller's buffer must hold that many. A shorter text is
  // filled up with NULs; with otp_len = 6 and a text of six digits, the six bytes are all digits
  // and no NUL follows.
  if (rv == 0) strncpy(otp, text, otp_len);
  // The password was received into this local array, so it is cleared whether or not it was handed
  // over.
  Wipe(text, sizeof text);
  return scope.Exit(rv);
}
