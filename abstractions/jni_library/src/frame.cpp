// The bridge frame: argument guards, handle carriers, result values and the library's callbacks.
#include "frame.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>

namespace qjni {

// Moves arguments, handles and results between the Java runtime and the client library. A guard's
// constructor takes a native view of a Java string or array and ReleaseJavaArg gives it back,
// while handles are copied in and out of byte arrays. Results become new Java objects, with null
// for failure. The collecting callbacks fill a caller's struct through a void pointer and note
// trouble in its failed flag, which NamesOf reads once the listing call is over. Kind has to match
// the real Java type of the reference, since the casts are unchecked.
JavaArgGuard::JavaArgGuard(JNIEnv *env, jobject ref, Kind kind) : ref_(ref), env_(env), kind_(kind) {
  if (ref == nullptr) return;
  null_ = false;
  switch (kind) {
    case kString:
      length_ = env->GetStringUTFLength(static_cast<jstring>(ref));
      view_ = const_cast<char *>(env->GetStringUTFChars(static_cast<jstring>(ref), nullptr));
      break;
    case kByteArray:
      length_ = env->GetArrayLength(static_cast<jarray>(ref));
      view_ = env->GetByteArrayElements(static_cast<jbyteArray>(ref), nullptr);
      break;
    case kIntArray:
      length_ = env->GetArrayLength(static_cast<jarray>(ref));
      view_ = env->GetIntArrayElements(static_cast<jintArray>(ref), nullptr);
      break;
    case kLongArray:
      length_ = env->GetArrayLength(static_cast<jarray>(ref));
      view_ = env->GetLongArrayElements(static_cast<jlongArray>(ref), nullptr);
      break;
    case kBooleanArray:
      length_ = env->GetArrayLength(static_cast<jarray>(ref));
      view_ = env->GetBooleanArrayElements(static_cast<jbooleanArray>(ref), nullptr);
      break;
  }
  // The runtime returns null when it cannot supply a view; failed_ then stays true while null_ is
  // false, which lets usable() tell this case from an absent argument.
  if (view_ != nullptr) failed_ = false;
}

// view_ doubles as the mark that something is held, so a second call, such as the destructor's
// after an early release, does nothing.
void JavaArgGuard::ReleaseJavaArg() {
  if (view_ == nullptr) return;
  switch (kind_) {
    case kString:
      env_->ReleaseStringUTFChars(static_cast<jstring>(ref_), static_cast<const char *>(view_));
      break;
    case kByteArray:
      env_->ReleaseByteArrayElements(static_cast<jbyteArray>(ref_), static_cast<jbyte *>(view_), 0);
      break;
    case kIntArray:
      env_->ReleaseIntArrayElements(static_cast<jintArray>(ref_), static_cast<jint *>(view_), 0);
      break;
    case kLongArray:
      env_->ReleaseLongArrayElements(static_cast<jlongArray>(ref_), static_cast<jlong *>(view_), 0);
      break;
    case kBooleanArray:
      env_->ReleaseBooleanArrayElements(static_cast<jbooleanArray>(ref_), static_cast<jboolean *>(view_), 0);
      break;
  }
  view_ = nullptr;
  failed_ = true;
}

// A null carrier gives true with a null handle, an array of 7 bytes gives false, and one of 8 or
// more gives the pointer in its first 8 bytes.
bool ReadRawHandle(JNIEnv *env, jbyteArray carrier, void **handle) {
  *handle = nullptr;
  if (carrier == nullptr) return true;
  if (env->GetArrayLength(carrier) < kHandleBytes) return false;
  jbyte bytes[kHandleBytes];
  env->GetByteArrayRegion(carrier, 0, kHandleBytes, bytes);
  if (env->ExceptionCheck()) return false;
  memcpy(handle, bytes, kHandleBytes);
  return true;
}

bool CanHoldHandle(JNIEnv *env, jbyteArray carrier) {
  return carrier != nullptr && env->GetArrayLength(carrier) >= kHandleBytes;
}

bool WriteHandle(JNIEnv *env, jbyteArray carrier, const void *handle) {
  if (!CanHoldHandle(env, carrier)) return false;
  jbyte bytes[kHandleBytes];
  // Takes the bytes of the pointer itself, not of what it points to, in the machine's own order,
  // as ReadRawHandle expects.
  memcpy(bytes, &handle, kHandleBytes);
  env->SetByteArrayRegion(carrier, 0, kHandleBytes, bytes);
  return !env->ExceptionCheck();
}

void ZeroHandle(JNIEnv *env, jbyteArray carrier) {
  if (!CanHoldHandle(env, carrier)) return;
  const jbyte zeros[kHandleBytes] = {};
  env->SetByteArrayRegion(carrier, 0, kHandleBytes, zeros);
}

jbyteArray NewJavaBytes(JNIEnv *env, const void *data, size_t len) {
  if (len > static_cast<size_t>(std::numeric_limits<jsize>::max())) return nullptr;
  jbyteArray array = env->NewByteArray(static_cast<jsize>(len));
  if (array == nullptr) return nullptr;
  // An empty result is a real array of length 0, and data may then be null because it is not read.
  if (len > 0) {
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(len), static_cast<const jbyte *>(data));
    if (env->ExceptionCheck()) return nullptr;
  }
  return array;
}

// Modified UTF-8 as the Java runtime reads it: no zero byte (U+0000 is C0 80), sequences of one to three
// bytes without overlong forms (surrogates are allowed: supplementary characters travel as two of them).
bool IsModifiedUtf8(const uint8_t *b, size_t len) {
  auto continuation = [&](size_t i) { return i < len && (b[i] & 0xC0) == 0x80; };
  for (size_t i = 0; i < len;) {
    const uint8_t c = b[i];
    if (c >= 0x01 && c <= 0x7F) {
      i += 1;
    } else if (c == 0xC0) {
      if (i + 1 >= len || b[i + 1] != 0x80) return false;
      i += 2;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      // E0 followed by 80 to 9F would spend three bytes on a value below U+0800, which two can
      // hold; E0 A0 80 is the smallest form accepted.
      if (c == 0xE0 && b[i + 1] < 0xA0) return false;
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// The bytes C3 A9 pass the check and become one character, U+00E9. A lone E9 fails it, since two
// continuation bytes have to follow, and becomes the same character through Latin-1.
jstring NewJavaTextBytes(JNIEnv *env, const uint8_t *bytes, size_t len) {
  if (len > static_cast<size_t>(std::numeric_limits<jsize>::max())) return nullptr;
  if (IsModifiedUtf8(bytes, len)) {
    // NewStringUTF needs a terminating zero, which the input may lack; the check has ruled out
    // inner zeros that would cut the text short.
    const std::string text(reinterpret_cast<const char *>(bytes), len);
    return env->NewStringUTF(text.c_str());
  }
  std::vector<jchar> latin1(bytes, bytes + len);
  return env->NewString(latin1.data(), static_cast<jsize>(len));
}

jstring NewJavaText(JNIEnv *env, const char *text, size_t max_len) {
  return NewJavaTextBytes(env, reinterpret_cast<const uint8_t *>(text), strnlen(text, max_len));
}

jobjectArray NewJavaStringArray(JNIEnv *env, const std::vector<std::string> &texts) {
  if (texts.size() > static_cast<size_t>(std::numeric_limits<jsize>::max())) return nullptr;
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) return nullptr;
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), string_class, nullptr);
  env->DeleteLocalRef(string_class);
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    jstring s = NewJavaTextBytes(env, reinterpret_cast<const uint8_t *>(texts[i].data()), texts[i].size());
    if (s == nullptr) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
    // Dropping the reference once the element is stored keeps a long list from filling the local
    // reference table.
    env->DeleteLocalRef(s);
    if (env->ExceptionCheck()) return nullptr;
  }
  return array;
}

// The variadic arguments have to match constructor_signature in number and type, as nothing checks
// them. env is the last named parameter because va_start works from it.
jobject NewJavaObject(const char *class_name, const char *constructor_signature, JNIEnv *env, ...) {
  jclass cls = env->FindClass(class_name);
  if (cls == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  jmethodID constructor = env->GetMethodID(cls, "<init>", constructor_signature);
  if (constructor == nullptr) {
    env->ExceptionClear();
    env->DeleteLocalRef(cls);
    return nullptr;
  }
  va_list args;
  va_start(args, env);
  jobject object = env->NewObjectV(cls, constructor, args);
  va_end(args);
  env->DeleteLocalRef(cls);
  return object;
}

jbyteArray TakeLibraryBytes(JNIEnv *env, uint8_t *lib, uint32_t len) {
  jbyteArray out = NewJavaBytes(env, lib, lib == nullptr ? 0 : len);
  DFree(lib);
  return out;
}

jobjectArray NamesOf(JNIEnv *env, jbyteArray session, jintArray rc,
                     int32_t (*list)(HSESSIONCTX, DListCallback, void *)) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jobjectArray {
    HSESSIONCTX s = nullptr;
    if (!ReadHandle(env, session, &s)) return holder.Refuse();
    NameList names;
    jint rv = list(s, CollectNameCallback, &names);
    // The library may answer 0 although the callback lost a name; the flag turns that shortened
    // list into a failure.
    if (rv == 0 && names.failed) rv = kArgumentFailure;
    holder.Set(rv);
    if (rv != 0 || names.names.empty()) return nullptr;
    return NewJavaStringArray(env, names.names);
  });
}

void CollectNameCallback(const char *name, void *list, int32_t last) {
  auto *names = static_cast<NameList *>(list);
  if (last != 0 || name == nullptr || names->failed) return;
  // An exception must not unwind through the library's own frames, so it is caught here and noted.
  try {
    names->names.emplace_back(name);
  } catch (...) {
    names->failed = true;
  }
}

int32_t CollectATokenCallback(const ATOKEN_FULL *record, void *list, int32_t last) {
  auto *names = static_cast<NameList *>(list);
  if (last != 0 || record == nullptr || names->failed) return 0;
  try {
    // Keeps the raw bytes of the struct, zeros included, which is why the length is given.
    names->names.emplace_back(reinterpret_cast<const char *>(record), sizeof(ATOKEN_FULL));
  } catch (...) {
    names->failed = true;
  }
  return 0;
}

int32_t ReadFileCallback(const uint8_t *data, int32_t length, void *buffer, int32_t /*last*/) {
  auto *read = static_cast<ReadBuffer *>(buffer);
  if (read->failed || length <= 0 || data == nullptr) return 0;
  // A Java array holds at most 2^31 - 1 bytes.
  if (read->bytes.size() + static_cast<size_t>(length) > static_cast<size_t>(std::numeric_limits<jsize>::max())) {
    // Later pieces are then ignored by the test at the top, so bytes never holds data with a gap.
    read->failed = true;
    return 0;
  }
  try {
    read->bytes.insert(read->bytes.end(), data, data + length);
  } catch (...) {
    read->failed = true;
  }
  return 0;
}

// On entry *out_length is the room in out, on return the count written. With total 10 and a room
// of 4 after the cap, the calls give 4, 4 and 2 bytes and the third sets *last; a total of 0 sets
// it at once.
int32_t WriteFileCallback(uint8_t *out, uint32_t *out_length, void *source, int32_t *last) {
  auto *src = static_cast<WriteSource *>(source);
  const uint32_t room = std::min<uint32_t>(*out_length, D_FILE_PIECE_SIZE);
  const uint32_t n = std::min(room, src->total - src->position);
  if (n > 0) memcpy(out, src->data + src->position, n);
  *out_length = n;
  src->position += n;
  if (src->position >= src->total) {
    *last = 1;
    src->position = 0;
  } else {
    *last = 0;
  }
  return 0;
}

}  // namespace qjni
