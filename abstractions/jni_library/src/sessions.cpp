// Natives of the library, its sessions and its texts.
#include <algorithm>
#include <cstring>
#include <vector>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

namespace {

// Host text of the login record: at most 127 bytes, so that the 128-byte field keeps its terminator.
constexpr size_t kMaxHost = sizeof(AUTH_DATA::host) - 1;

void CopyField(char *field, size_t field_size, const char *text) {
  if (text != nullptr) memcpy(field, text, strnlen(text, field_size));
}

// Opens a session with a filled record and hands its handle to Java. The carrier was checked before the
// login; should it still not take the handle, the new session is closed at once. A session the HSM hands
// out with a password to change is closed too: nothing here can change it, and it would only leak.
// The record's credentials are wiped once the library has them.
jint OpenAndHandOver(JNIEnv *env, jbyteArray session_out, uint32_t kind, AUTH_DATA *record, uint32_t record_len,
                     jint flags) {
  HSESSIONCTX session = nullptr;
  jint rv = DOpenSession(&session, kind, record, record_len, static_cast<uint32_t>(flags));
  explicit_bzero(record, sizeof *record);
  if (rv == D_ERR_PWD_EXPIRED && session != nullptr) {
    DCloseSession(&session, CLOSE_PHYSICALLY);
    return rv;
  }
  if (rv != 0) return rv;
  if (!WriteHandle(env, session_out, session)) {
    DCloseSession(&session, CLOSE_PHYSICALLY);
    return kArgumentFailure;
  }
  return 0;
}

// Fills the host field: false for a host that does not fit.
bool PutHost(AUTH_DATA *record, const JavaArgGuard &host) {
  if (host.is_null()) return true;
  if (static_cast<size_t>(host.length()) > kMaxHost) return false;
  CopyField(record->host, sizeof record->host, host.text());
  return true;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DInitialize)(JNIEnv *, jclass, jint flags) {
  return DInitialize(static_cast<uint32_t>(flags));
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DFinalize)(JNIEnv *, jclass) { return DFinalize(); }

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DOpenSession)(JNIEnv *env, jclass, jbyteArray session, jint port,
                                                      jstring user, jstring password, jstring host, jint flags) {
  return GuardedCode([&]() -> jint {
    auto u = GuardJavaString(env, user);
    auto p = GuardJavaString(env, password);
    auto h = GuardJavaString(env, host);
    if (u.failed() || p.failed() || h.failed() || !CanHoldHandle(env, session)) return kArgumentFailure;
    AUTH_DATA record{};
    if (!PutHost(&record, h)) return kArgumentFailure;
    record.port = port;
    CopyField(record.user, sizeof record.user, u.text());
    CopyField(record.password, sizeof record.password, p.text());
    return OpenAndHandOver(env, session, AUTH_USER_PWD, &record, AUTH_DATA_BASE_LEN, flags);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DOpenSessionOtp)(JNIEnv *env, jclass, jbyteArray session, jint port,
                                                         jstring user, jstring password, jstring otp, jstring host,
                                                         jint flags) {
  return GuardedCode([&]() -> jint {
    auto u = GuardJavaString(env, user);
    auto p = GuardJavaString(env, password);
    auto o = GuardJavaString(env, otp);
    auto h = GuardJavaString(env, host);
    if (u.failed() || p.failed() || o.failed() || !h.usable() || !CanHoldHandle(env, session)) {
      return kArgumentFailure;
    }
    AUTH_DATA record{};
    if (!PutHost(&record, h)) return kArgumentFailure;
    record.port = port;
    CopyField(record.user, sizeof record.user, u.text());
    CopyField(record.password, sizeof record.password, p.text());
    record.sub_mode = AUTH_SUBMODE_OTP;
    record.secret = const_cast<char *>(o.text());
    record.secret_len = static_cast<uint32_t>(o.length());
    return OpenAndHandOver(env, session, AUTH_USER_PWD_EX, &record, sizeof record, flags);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DOpenSessionAtoken)(JNIEnv *env, jclass, jbyteArray session, jint port,
                                                            jbyteArray atoken, jstring host, jint flags) {
  return GuardedCode([&]() -> jint {
    auto t = GuardJavaByteArray(env, atoken);
    auto h = GuardJavaString(env, host);
    if (!t.usable() || !h.usable() || !CanHoldHandle(env, session)) return kArgumentFailure;
    AUTH_DATA record{};
    if (!PutHost(&record, h)) return kArgumentFailure;
    record.port = port;
    // The token's owner and key take the user and password fields; a shorter token leaves them zero.
    if (!t.failed() && t.length() >= 32) {
      memcpy(record.user, t.bytes(), sizeof record.user);
      memcpy(record.password, t.bytes() + sizeof record.user, sizeof record.password);
    }
    return OpenAndHandOver(env, session, AUTH_ACCESS_TOKEN, &record, AUTH_DATA_BASE_LEN, flags);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DCloseSession)(JNIEnv *env, jclass, jbyteArray session, jint flags) {
  return ReleaseThroughCarrier<SESSION_CTX>(env, session,
                                            [&](HSESSIONCTX *s) { return DCloseSession(s, static_cast<uint32_t>(flags)); });
}

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGetLibVersion)(JNIEnv *env, jclass, jint flags) {
  char version[512] = {};
  uint32_t len = sizeof version;
  DGetLibVersion(nullptr, version, &len, static_cast<uint32_t>(flags));
  return NewJavaText(env, version, sizeof version);
}

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGetJNIVersion)(JNIEnv *env, jclass) {
  return env->NewStringUTF(QELVO_VERSION_TEXT);
}

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGetErrorString)(JNIEnv *env, jclass, jint code) {
  char name[512] = {};
  char message[4096] = {};
  DGetErrorString(code, name, message);
  return NewJavaText(env, message, sizeof message);
}

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGetErrorString_1Static)(JNIEnv *env, jclass cls, jint code) {
  return JAVA_NATIVE(J_1DGetErrorString)(env, cls, code);
}

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DLogLineFormat)(JNIEnv *env, jclass, jstring line, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jstring {
    auto l = GuardJavaString(env, line);
    if (l.failed()) {
      return holder.Refuse();
    }
    // The display form is 9 bytes longer than the line: a long line gets the room it needs.
    std::vector<char> out(std::max<size_t>(2048, static_cast<size_t>(l.length()) + 9 + 1), '\0');
    jint rv = DLogLineFormat(l.text(), out.data());
    holder.Set(rv);
    return rv == 0 ? NewJavaText(env, out.data(), out.size()) : nullptr;
  });
}

}  // extern "C"
