// Natives of tokens: OATH tokens of HSM users, OATH token blobs kept by the application, and access tokens.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

namespace {

// The multi-byte fields are filled by plain assignment. On a little-endian machine a `time_step`
// of 0x0102 lands in memory as 02 01, which is the order the record needs; a big-endian build
// would need explicit swaps.
static_assert(std::endian::native == std::endian::little, "records are written in the machine's order");

// The token records of DAssignToken: an event token (type 2) and a time token (type 3).
#pragma pack(push, 1)
struct OathTokenRecord {
  uint8_t first;
  uint8_t seed_len;
  // The field has a fixed size, so a shorter seed is followed by zeros and `second` stays at the
  // same offset whatever `seed_len` says.
  uint8_t seed[OATH_MAX_SEED_LEN];
  uint8_t second;
};
struct OathTimeTokenRecord {
  // The event record comes first, so both token types share a prefix and one buffer serves both:
  // passing the shorter length sends just this part.
  OathTokenRecord event;
  uint16_t time_step;  // little-endian
  int64_t t0;          // little-endian
};
#pragma pack(pop)
// The offsets add up to 1 + 1 + 128 = 130 for `second`, which makes the whole record 131 bytes. A
// change in the seed limit or in the packing stops the build here instead of shifting fields in
// the data sent.
static_assert(sizeof(OathTokenRecord) == OATH_TOKEN_DATA_LEN && offsetof(OathTokenRecord, seed) == 2 &&
                  offsetof(OathTokenRecord, second) == 130,
              "event token record");
// Packing puts the 16-bit step at the odd offset 131 and `t0` at 133, for 141 bytes in all. With
// natural alignment the step would move to 132 and the later field with it.
static_assert(sizeof(OathTimeTokenRecord) == OATH_TOKEN_DATA_TOTP_LEN && offsetof(OathTimeTokenRecord, time_step) == 131 &&
                  offsetof(OathTimeTokenRecord, t0) == 133,
              "time token record");

// The longest one-time password the 17-byte text buffer of J_DOATHGetNextOTP holds with its terminator.
constexpr int kMaxOtpLen = 16;

// Where a full access token keeps its expiration, which the library holds big-endian and Java in its own order.
constexpr size_t kExpirationAt = offsetof(ATOKEN_FULL, expiration);

// Reverses everything from the expiration to the end of the record, which is right as long as that
// field is the last one; a field added after it would be scrambled too. A tail of 01 02 03 04
// becomes 04 03 02 01, and a second call restores it.
void ReverseExpiration(uint8_t *record) { std::reverse(record + kExpirationAt, record + sizeof(ATOKEN_FULL)); }

// Copies `seed_len` bytes of the seed when that is 1 to 128 and no more than the array holds; otherwise the seed
// field stays zero while the length byte keeps the given value.
void PutSeed(uint8_t (&field)[OATH_MAX_SEED_LEN], uint8_t seed_len, const JavaArgGuard &seed) {
  // The limit of 128 protects the destination, and the comparison with the array's length protects
  // the source. For example, a `seed_len` of 20 with a 16-byte array copies nothing, so no bytes
  // past the array are read.
  if (seed.failed() || seed_len < 1 || seed_len > OATH_MAX_SEED_LEN || seed_len > seed.length()) return;
  memcpy(field, seed.bytes(), seed_len);
}

// A blob updated in place by the library (check, resynchronisation): the same array comes back on success.
template <typename Call>
jbyteArray UpdateBlob(JNIEnv *env, ResultHolder &holder, jbyteArray session, jbyteArray blob, jint blob_len,
                      Call call) {
  HSESSIONCTX s = nullptr;
  auto bytes = GuardJavaByteArray(env, blob);
  // The session and the blob are checked here for both callers, which test their own strings
  // beforehand. A refusal leaves the blob as it was, since the library has not been called.
  if (!ReadHandle(env, session, &s) || bytes.failed() || !LengthFits(bytes, blob_len)) return holder.Refuse();
  // The library gets a pointer to this local copy, so a length it changes is not reported to Java;
  // the caller receives the array reference alone.
  uint32_t len = static_cast<uint32_t>(blob_len);
  const jint rv = call(s, bytes.bytes(), &len);
  holder.Set(rv);
  return rv == 0 ? blob : nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DAssignToken)(JNIEnv *env, jclass, jbyteArray session, jstring user_id,
                                                      jint type, jint first, jint seed_len, jbyteArray seed,
                                                      jint second, jint value_16, jlong value_64) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    auto seed_bytes = GuardJavaByteArray(env, seed);
    if (!ReadHandle(env, session, &s) || !user.usable() || !seed_bytes.usable()) return kArgumentFailure;
    // The larger record is used for both types and starts zeroed, so seed bytes that are not
    // filled in go out as zeros and not as stack content.
    OathTimeTokenRecord record{};
    uint32_t record_len = 0;
    // For any other type nothing is filled in and `record_len` stays 0, so the library gets a null
    // pointer and the seed and number arguments have no effect.
    if (type == AT_OATH_TOKEN || type == AT_OATH_TOKEN_TOTP) {
      record.event.first = static_cast<uint8_t>(first);
      record.event.seed_len = static_cast<uint8_t>(seed_len);
      PutSeed(record.event.seed, record.event.seed_len, seed_bytes);
      record.event.second = static_cast<uint8_t>(second);
      record_len = sizeof record.event;
      if (type == AT_OATH_TOKEN_TOTP) {
        record.time_step = static_cast<uint16_t>(value_16);
        record.t0 = value_64;
        // The length decides how much of the shared buffer the library sees: 131 bytes for an
        // event token, 141 once the time fields are included.
        record_len = sizeof record;
      }
    }
    const jint rv = DAssignToken(s, OptionalText(user), static_cast<uint32_t>(type),
                                 record_len ? reinterpret_cast<const uint8_t *>(&record) : nullptr, record_len);
    // The record holds a copy of the seed. explicit_bzero is used because a compiler may remove a
    // plain memset on a variable that is not read again.
    explicit_bzero(&record, sizeof record);
    return rv;
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DUnassignToken)(JNIEnv *env, jclass, jbyteArray session, jint param,
                                                        jstring user_id) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    if (!ReadHandle(env, session, &s) || !user.usable()) return kArgumentFailure;
    return DUnassignToken(s, static_cast<uint32_t>(param), OptionalText(user));
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DOATHResync)(JNIEnv *env, jclass, jbyteArray session, jstring user_id,
                                                     jstring otp_1, jstring otp_2, jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    auto one = GuardJavaString(env, otp_1);
    auto two = GuardJavaString(env, otp_2);
    // Both one-time passwords have to be readable before the call, so a failed conversion of one
    // of them does not reach the library as a resynchronisation with a missing value.
    if (!ReadHandle(env, session, &s) || !user.usable() || !one.usable() || !two.usable()) return kArgumentFailure;
    return DOATHResync(s, OptionalText(user), OptionalText(one), OptionalText(two), static_cast<uint32_t>(param));
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DOATHIssueBlob)(JNIEnv *env, jclass, jbyteArray session,
                                                              jstring master_key_id, jint param_blob_type,
                                                              jint seed_len, jbyteArray seed, jint digits,
                                                              jint time_step, jlong t0, jint use_current_time,
                                                              jlong moving_factor, jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, master_key_id);
    auto seed_bytes = GuardJavaByteArray(env, seed);
    // The key id is tested with `failed()` and then passed as `key.text()`, without OptionalText.
    // The other natives here that take a master key do the same; keep the test and the way of
    // passing it together when changing either.
    if (!ReadHandle(env, session, &s) || key.failed() || !seed_bytes.usable()) return holder.Refuse();
    OATH_PARAM_BLOB record{};
    record.seed_len = static_cast<uint8_t>(seed_len);
    PutSeed(record.seed, record.seed_len, seed_bytes);
    record.digits = static_cast<uint8_t>(digits);
    // Java has no unsigned types, so the parameters arrive wider or signed and are cut to the
    // field's width. A step of 30 is unchanged, while 65536 would become 0.
    record.time_step = static_cast<uint16_t>(time_step);
    record.t0 = static_cast<uint64_t>(t0);
    record.use_current_time = static_cast<uint8_t>(use_current_time);
    record.moving_factor = static_cast<uint64_t>(moving_factor);
    uint8_t out[OATH_BLOB_LEN] = {};
    // `len` goes in as the buffer's capacity and comes back as the length the library reports.
    uint32_t len = sizeof out;
    const jint rv = DOATHIssueBlob(s, key.text(), static_cast<uint32_t>(param_blob_type),
                                   reinterpret_cast<const uint8_t *>(&record), sizeof record, out, &len,
                                   static_cast<uint32_t>(flags));
    explicit_bzero(&record, sizeof record);
    holder.Set(rv);
    // The reported length is capped at the buffer's size, so the copy to Java cannot run past
    // `out` even if `len` comes back larger. The copy has to come before the wipe on the next
    // line.
    jbyteArray blob = rv == 0 ? NewJavaBytes(env, out, std::min<uint32_t>(len, sizeof out)) : nullptr;
    explicit_bzero(out, sizeof out);
    return blob;
  });
}

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DOATHGetNextOTP)(JNIEnv *env, jclass, jbyteArray session,
                                                            jstring master_key_id, jint otp_len, jbyteArray blob,
                                                            jint blob_len, jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jstring {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, master_key_id);
    auto bytes = GuardJavaByteArray(env, blob);
    const uint8_t length = static_cast<uint8_t>(otp_len);
    // The limit is applied to the narrowed byte, the very value the library receives, so the
    // length tested and the length used cannot differ. With the maximum of 16, the terminator
    // takes the last of the 17 bytes.
    if (length > kMaxOtpLen || !ReadHandle(env, session, &s) || key.failed() || bytes.failed() ||
        !LengthFits(bytes, blob_len)) {
      return holder.Refuse();
    }
    char otp[kMaxOtpLen + 1] = {};
    const jint rv = DOATHGetNextOTP(s, key.text(), length, bytes.bytes(), static_cast<uint32_t>(blob_len), otp,
                                    static_cast<uint32_t>(flags));
    holder.Set(rv);
    jstring text = rv == 0 ? NewJavaText(env, otp, sizeof otp) : nullptr;
    // The password is wiped from the stack after the Java string has been made from it, on failure
    // as well as on success.
    explicit_bzero(otp, sizeof otp);
    return text;
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DOATHCheckOTP)(JNIEnv *env, jclass, jbyteArray session,
                                                             jstring master_key_id, jstring otp, jbyteArray blob,
                                                             jint blob_len, jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    auto key = GuardJavaString(env, master_key_id);
    auto code = GuardJavaString(env, otp);
    // The strings are settled first, because the lambda below uses `key` and `code` without
    // further tests. Their guards live in this scope and therefore outlast the call made inside
    // UpdateBlob.
    if (key.failed() || code.failed()) return holder.Refuse();
    return UpdateBlob(env, holder, session, blob, blob_len, [&](HSESSIONCTX s, uint8_t *b, uint32_t *len) {
      return DOATHCheckOTP(s, key.text(), code.text(), b, len, static_cast<uint32_t>(flags));
    });
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DOATHBlobResync)(JNIEnv *env, jclass, jbyteArray session,
                                                               jstring master_key_id, jstring otp_1, jstring otp_2,
                                                               jbyteArray blob, jint blob_len, jint flags,
                                                               jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    auto key = GuardJavaString(env, master_key_id);
    auto one = GuardJavaString(env, otp_1);
    auto two = GuardJavaString(env, otp_2);
    if (key.failed() || one.failed() || two.failed()) return holder.Refuse();
    // Same path as the one-time password check, with two codes instead of one: the lambda supplies
    // the library call, while UpdateBlob handles the session, the blob and the result code.
    return UpdateBlob(env, holder, session, blob, blob_len, [&](HSESSIONCTX s, uint8_t *b, uint32_t *len) {
      return DOATHBlobResync(s, key.text(), one.text(), two.text(), b, len, static_cast<uint32_t>(flags));
    });
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DOATHGetBlobSeed)(JNIEnv *env, jclass, jbyteArray session,
                                                                jstring master_key, jbyteArray in_blob,
                                                                jint in_blob_len, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, master_key);
    auto bytes = GuardJavaByteArray(env, in_blob);
    if (!ReadHandle(env, session, &s) || key.failed() || bytes.failed() || !LengthFits(bytes, in_blob_len)) {
      return holder.Refuse();
    }
    uint8_t out[OATH_BLOB_LEN] = {};
    uint32_t len = sizeof out;
    // The result is the whole clear output for the blob, up to the reported length. Nothing here
    // cuts the seed out of it, so the Java side has to pick the fields it needs.
    const jint rv = DOATHGetBlobInfo(s, key.text(), bytes.bytes(), static_cast<uint32_t>(in_blob_len),
                                     OATH_BLOB_INFO_CLEAR, out, &len, 0);
    holder.Set(rv);
    jbyteArray clear = rv == 0 ? NewJavaBytes(env, out, std::min<uint32_t>(len, sizeof out)) : nullptr;
    explicit_bzero(out, sizeof out);
    return clear;
  });
}

JNIEXPORT jobjectArray JNICALL JAVA_NATIVE(J_1DManageAToken)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                               jbyteArray atoken_full, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jobjectArray {
    HSESSIONCTX s = nullptr;
    auto token = GuardJavaByteArray(env, atoken_full);
    // A token may be left out, but one that is given must cover a full record, because that many
    // bytes are copied in and, for some operations, copied back. A longer array is accepted and
    // its extra bytes are neither read nor changed.
    if (!ReadHandle(env, session, &s) || !token.usable() ||
        (!token.is_null() && token.length() < static_cast<jsize>(sizeof(ATOKEN_FULL)))) {
      return holder.Refuse();
    }
    // Narrowed once, so the comparisons below and the library see the same operation number.
    const uint8_t operation = static_cast<uint8_t>(op);
    const bool carries_token = operation == 1 || operation == 2 || operation == 4 || operation == 5;
    // The library works on a copy: the caller's array changes only when the operation succeeds.
    ATOKEN_FULL record{};
    if (!token.is_null()) memcpy(&record, token.bytes(), sizeof record);
    auto *raw = reinterpret_cast<uint8_t *>(&record);
    if (carries_token && !token.is_null()) ReverseExpiration(raw);
    NameList list;
    const jint rv = DManageAToken(s, operation, token.is_null() ? nullptr : &record, CollectATokenCallback, &list,
                                  static_cast<uint32_t>(param));
    // A zero code from the library is not enough: if the callback could not collect the list, the
    // call is reported as refused, so that an incomplete list does not pass for a full one.
    if (rv == 0 && list.failed) {
      holder.Refuse();
    } else {
      holder.Set(rv);
    }
    if (rv == 0 && carries_token && !token.is_null()) {
      // Issuing gives the expiration back in the caller's order; revoking leaves the HSM's answer as it came.
      if (operation == 1 || operation == 4) ReverseExpiration(raw);
      memcpy(token.bytes(), &record, sizeof record);
    }
    explicit_bzero(&record, sizeof record);
    // An operation other than 3, or a listing that found nothing, returns null with code 0, so the
    // caller has to read `rc` to tell it from an error. Collected records are wiped before
    // leaving, as they are full tokens.
    if (rv != 0 || list.failed || operation != 3 || list.names.empty()) {
      for (std::string &t : list.names) explicit_bzero(t.data(), t.size());
      return nullptr;
    }
    jclass bytes_class = env->FindClass("[B");
    if (bytes_class == nullptr) return nullptr;
    jobjectArray tokens = env->NewObjectArray(static_cast<jsize>(list.names.size()), bytes_class, nullptr);
    env->DeleteLocalRef(bytes_class);
    for (size_t i = 0; tokens != nullptr && i < list.names.size(); ++i) {
      auto *listed = reinterpret_cast<uint8_t *>(list.names[i].data());
      // Swaps in place inside the collected string, which must therefore hold at least a full
      // ATOKEN_FULL; the next line reads the same number of bytes.
      ReverseExpiration(listed);
      jbyteArray one = NewJavaBytes(env, listed, sizeof(ATOKEN_FULL));
      if (one == nullptr) {
        tokens = nullptr;
        break;
      }
      env->SetObjectArrayElement(tokens, static_cast<jsize>(i), one);
      // Released on each pass, so a long list does not fill the table of JNI local references.
      env->DeleteLocalRef(one);
      // Setting `tokens` to null ends the loop through its condition, so no further array is
      // created while an exception is pending, and the wipe below still runs.
      if (env->ExceptionCheck()) tokens = nullptr;
    }
    for (std::string &t : list.names) explicit_bzero(t.data(), t.size());
    return tokens;
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DManageATokenCache)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                            jint param, jintArray rc) {
  return WithHolderValue(env, rc, [&](ResultHolder &holder) -> jint {
    HSESSIONCTX s = nullptr;
    if (!ReadHandle(env, session, &s)) {
      // A primitive result cannot be null, so a refusal is told by the code in `rc`, and the 0
      // returned with it carries no meaning.
      holder.Set(kArgumentFailure);
      return 0;
    }
    uint32_t value = 0;
    holder.Set(DManageATokenCache(s, static_cast<uint32_t>(op), &value, static_cast<uint32_t>(param)));
    // The value is returned whatever the library's code was, so `rc` has to be checked first; it
    // is 0 if the library wrote nothing. Values above 2147483647 appear negative in Java, for
    // example 0xFFFFFFFF as -1.
    return static_cast<jint>(value);
  });
}

}  // extern "C"
