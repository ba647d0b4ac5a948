// Natives of users and the HSM's administration: users, their parameters, backup, statistics and the log.
#include <cstring>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

namespace {

// A name or password of at most 16 characters into a 17-byte field of a record, which so keeps its
// terminator; false for a text that is missing or longer.
bool PutField(char (&field)[MAX_USR_LEN + 1], const JavaArgGuard &text) {
  if (text.failed() || static_cast<size_t>(text.length()) > MAX_USR_LEN) return false;
  // The copy brings no terminator, so the field must already be zeroed, as in the records made
  // with {}: 16 characters fill bytes 0 to 15 and byte 16 stays zero.
  memcpy(field, text.text(), static_cast<size_t>(text.length()));
  return true;
}

}  // namespace

extern "C" {

// Gathers the name, password and mask into one record for the library and returns the library's
// code. The record is wiped on both returns, since it can hold the password in clear.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DCreateUser)(JNIEnv *env, jclass, jbyteArray session, jstring user_id,
                                                     jstring password, jint auth_mask) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    auto pass = GuardJavaString(env, password);
    USER_INFO record{};
    // The password is copied last, so a bad handle or name ends the test before the record holds
    // it.
    if (!ReadHandle(env, session, &s) || !PutField(record.user_id, user) || !PutField(record.password, pass)) {
      explicit_bzero(&record, sizeof record);
      return kArgumentFailure;
    }
    // The bits pass unchanged: a Java mask of -1 becomes 0xFFFFFFFF.
    record.auth_mask = static_cast<uint32_t>(auth_mask);
    jint rv = DCreateUser(s, record);
    // The code is kept in rv so that the wipe can come before the return. A plain memset of a
    // record about to go out of scope may be optimised away; explicit_bzero is not.
    explicit_bzero(&record, sizeof record);
    return rv;
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DRemoveUser)(JNIEnv *env, jclass, jbyteArray session, jstring user_id) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    if (!ReadHandle(env, session, &s) || user.failed()) return kArgumentFailure;
    // The name goes on at whatever length it has, without the 16-character limit of PutField.
    return DRemoveUser(s, user.text());
  });
}

JNIEXPORT jobjectArray JNICALL JAVA_NATIVE(J_1DListUsers)(JNIEnv *env, jclass, jbyteArray session, jintArray rc) {
  return NamesOf(env, session, rc, DListUsers);
}

// The return value is the mask and the holder takes the status. A caller must look at the status
// first, because 0 stands for a failure as well as for an empty mask.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGetUserAcl)(JNIEnv *env, jclass, jbyteArray session, jstring user_id,
                                                     jintArray rc) {
  return WithHolderValue(env, rc, [&](ResultHolder &holder) -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    if (!ReadHandle(env, session, &s) || user.failed()) {
      holder.Set(kArgumentFailure);
      return 0;
    }
    uint32_t mask = 0;
    const jint rv = DGetUserAcl(s, user.text(), &mask);
    holder.Set(rv);
    return rv == 0 ? static_cast<jint>(mask) : 0;
  });
}

// The value of param decides which arguments count: the mask change takes the user name from text
// plus auth_mask, the password change takes only password, and blocking or unblocking takes the
// name from text. The two unnamed integers are ignored.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSetUserParameter)(JNIEnv *env, jclass, jbyteArray session, jint param,
                                                           jint auth_mask, jint, jstring password, jint, jstring text,
                                                           jint flags) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    if (!ReadHandle(env, session, &s)) return kArgumentFailure;
    const auto p = static_cast<uint32_t>(param);
    const auto f = static_cast<uint32_t>(flags);
    switch (p) {
      case UP_AUTH_MASK: {
        auto user = GuardJavaString(env, text);
        USER_INFO record{};
        if (!PutField(record.user_id, user)) return kArgumentFailure;
        record.auth_mask = static_cast<uint32_t>(auth_mask);
        return DSetUserParam(s, p, &record, sizeof record, f);
      }
      case UP_PASSWORD: {
        auto pass = GuardJavaString(env, password);
        if (pass.failed()) return kArgumentFailure;
        // The length leaves out the terminator: 8 characters are passed as 8 bytes.
        return DSetUserParam(s, p, pass.text(), static_cast<uint32_t>(pass.length()), f);
      }
      case UP_BLOCK_USR:
      case UP_UNBLOCK_USR: {
        auto user = GuardJavaString(env, text);
        if (user.failed()) return kArgumentFailure;
        // Here the terminator is counted, so a name of 5 characters is passed as 6 bytes.
        return DSetUserParam(s, p, user.text(), static_cast<uint32_t>(user.length()) + 1, f);
      }
      default:
        return kParamNotHandled;
    }
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGetUserParameter)(JNIEnv *env, jclass, jbyteArray session, jint param,
                                                           jstring user_id, jint flags, jintArray rc) {
  // Other parameters leave before the holder is made, so rc is not touched for them.
  if (param != UP_INVALID_LOGIN_ATTEMPTS && param != UP_BLOCK_USR) return 0;
  return WithHolderValue(env, rc, [&](ResultHolder &holder) -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    USER_STATUS_INFO record{};
    if (!ReadHandle(env, session, &s) || !PutField(record.user_id, user)) {
      holder.Set(kArgumentFailure);
      return 0;
    }
    // The length starts as the record's full size; the same record carries the name in and the
    // answer out.
    uint32_t len = sizeof record;
    const jint rv = DGetUserParam(s, static_cast<uint32_t>(param), &record, &len, static_cast<uint32_t>(flags));
    holder.Set(rv);
    // The record was zeroed apart from the name, so a failed call that wrote nothing into it gives
    // 0.
    return static_cast<jint>(param == UP_INVALID_LOGIN_ATTEMPTS ? record.value : record.state);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DBackupData)(JNIEnv *env, jclass, jbyteArray session, jstring file_path,
                                                     jstring pin, jint direction) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto path = GuardJavaString(env, file_path);
    auto secret = GuardJavaString(env, pin);
    // Only the handle and the two texts are checked here; direction goes to the library as given.
    if (!ReadHandle(env, session, &s) || path.failed() || secret.failed()) return kArgumentFailure;
    return DBackupData(s, path.text(), secret.text(), static_cast<uint32_t>(direction));
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DAdmOperation)(JNIEnv *env, jclass, jbyteArray session, jint param,
                                                       jint flags) {
  HSESSIONCTX s = nullptr;
  if (!ReadHandle(env, session, &s)) return kArgumentFailure;
  // The operation is sent without data: a null block of length 0.
  return DAdmOperation(s, static_cast<uint32_t>(param), nullptr, 0, flags);
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGetStatInfo)(JNIEnv *env, jclass, jbyteArray session, jintArray session_count,
                                                      jintArray cpu, jintArray unit, jintArray memory_total,
                                                      jintArray memory_used, jintArray swap_total,
                                                      jintArray swap_used) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto count = GuardJavaIntArray(env, session_count);
    auto load = GuardJavaIntArray(env, cpu);
    auto units = GuardJavaIntArray(env, unit);
    auto mem_total = GuardJavaIntArray(env, memory_total);
    auto mem_used = GuardJavaIntArray(env, memory_used);
    auto sw_total = GuardJavaIntArray(env, swap_total);
    auto sw_used = GuardJavaIntArray(env, swap_used);
    // All seven arrays are checked before the handle is read, so one unusable array ends the call
    // before the library is asked.
    for (const JavaArgGuard *g : {&count, &load, &units, &mem_total, &mem_used, &sw_total, &sw_used}) {
      if (!InOutIntUsable(*g)) return kArgumentFailure;
    }
    if (!ReadHandle(env, session, &s)) return kArgumentFailure;
    return DGetStatInfo(s, InOutInt(count), InOutInt(load), InOutInt(units), InOutInt(mem_total), InOutInt(mem_used),
                        InOutInt(sw_total), InOutInt(sw_used));
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGetStatLogSize)(JNIEnv *env, jclass, jbyteArray session, jintArray rc) {
  return WithHolderValue(env, rc, [&](ResultHolder &holder) -> jint {
    HSESSIONCTX s = nullptr;
    if (!ReadHandle(env, session, &s)) {
      holder.Set(kArgumentFailure);
      return 0;
    }
    uint32_t size = 0;
    // The size starts at 0, so a call that fails without setting it returns 0 beside its failure
    // code.
    holder.Set(DGetStatLogSize(s, &size));
    return static_cast<jint>(size);
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGetStatLog)(JNIEnv *env, jclass, jbyteArray session, jint start,
                                                           jint count, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    if (!ReadHandle(env, session, &s)) return holder.Refuse();
    // The lambda only obtains the library's buffer and length; making the Java array is left to
    // the helper. The library takes the length before the buffer, the reverse of the lambda's
    // order.
    return LibraryOwnedOutput(env, holder, [&](uint8_t **lib, uint32_t *len) {
      return DGetStatLog(s, static_cast<uint32_t>(start), static_cast<uint32_t>(count), len, lib);
    });
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DTruncateLog)(JNIEnv *env, jclass, jbyteArray session) {
  HSESSIONCTX s = nullptr;
  if (!ReadHandle(env, session, &s)) return kArgumentFailure;
  return DTruncateLog(s);
}

}  // extern "C"
