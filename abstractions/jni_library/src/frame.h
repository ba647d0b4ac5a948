// The bridge frame: what every native of br.com.vorrandis.QelvoJavaLib shares. Java arguments reach the
// client library through guards that hold their native views; handles travel in the first 8 bytes of a
// byte[]; object results report the library's code through an int[] holder. The bridge keeps no state,
// writes no log and raises no Java exception of its own.
#ifndef QELVOJAVALIB_FRAME_H
#define QELVOJAVALIB_FRAME_H

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qelvolib.h"

// The exported name of a native of the bridge class (its argument list comes from the generated header).
#define JAVA_NATIVE(name) Java_br_com_vorrandis_QelvoJavaLib_##name

namespace qjni {

// The bridge's own answers: a Java argument that cannot be converted (or a length that does not fit its
// array), and a parameter kind that a parameter-setting native does not handle.
constexpr jint kArgumentFailure = D_MEMORY_ALLOC;
constexpr jint kParamNotHandled = 1;

// Bytes of a handle inside its carrier array.
constexpr jsize kHandleBytes = 8;
static_assert(sizeof(void *) == kHandleBytes, "handles travel as 8-byte pointers");

// One Java argument's native view, released (mode 0: what the library wrote reaches the Java array) when
// the guard goes, on every way out of a native.
class JavaArgGuard {
 public:
  enum Kind : int32_t { kString = 1, kByteArray = 2, kIntArray = 3, kLongArray = 4, kBooleanArray = 5 };

  JavaArgGuard(JNIEnv *env, jobject ref, Kind kind);
  ~JavaArgGuard() { ReleaseJavaArg(); }
  JavaArgGuard(const JavaArgGuard &) = delete;
  JavaArgGuard &operator=(const JavaArgGuard &) = delete;

  // Gives the view back; nothing when none is held.
  void ReleaseJavaArg();

  // The Java reference is null.
  bool is_null() const { return null_; }
  // No native view is held (a null reference, or one whose view could not be had).
  bool failed() const { return failed_; }
  // A null reference, or one whose view is held: what an argument that may be absent needs.
  bool usable() const { return null_ || !failed_; }
  // Elements of an array, or modified UTF-8 bytes of a string; 0 when null.
  jsize length() const { return length_; }

  const char *text() const { return failed_ ? nullptr : static_cast<const char *>(view_); }
  uint8_t *bytes() const { return failed_ ? nullptr : static_cast<uint8_t *>(view_); }
  jint *ints() const { return failed_ ? nullptr : static_cast<jint *>(view_); }
  jlong *longs() const { return failed_ ? nullptr : static_cast<jlong *>(view_); }
  jboolean *booleans() const { return failed_ ? nullptr : static_cast<jboolean *>(view_); }

 private:
  bool null_ = true;
  bool failed_ = true;
  void *view_ = nullptr;
  jobject ref_;
  JNIEnv *env_;
  Kind kind_;
  jsize length_ = 0;
};

inline JavaArgGuard GuardJavaString(JNIEnv *env, jstring s) { return {env, s, JavaArgGuard::kString}; }
inline JavaArgGuard GuardJavaByteArray(JNIEnv *env, jbyteArray a) { return {env, a, JavaArgGuard::kByteArray}; }
inline JavaArgGuard GuardJavaIntArray(JNIEnv *env, jintArray a) { return {env, a, JavaArgGuard::kIntArray}; }
inline JavaArgGuard GuardJavaLongArray(JNIEnv *env, jlongArray a) { return {env, a, JavaArgGuard::kLongArray}; }
inline JavaArgGuard GuardJavaBooleanArray(JNIEnv *env, jbooleanArray a) {
  return {env, a, JavaArgGuard::kBooleanArray};
}

// A text argument that the library accepts as absent: null for a null reference.
inline const char *OptionalText(const JavaArgGuard &g) { return g.is_null() ? nullptr : g.text(); }

// An int[] in/out argument: usable when null (the library is handed null) or when it has an element.
inline bool InOutIntUsable(const JavaArgGuard &g) { return g.is_null() || (!g.failed() && g.length() >= 1); }
inline uint32_t *InOutInt(const JavaArgGuard &g) {
  return g.is_null() ? nullptr : reinterpret_cast<uint32_t *>(g.ints());
}

// `len` bytes of `array` (null when the array is null) may be handed to the library: a non-negative
// length no longer than a given array.
inline bool LengthFits(const JavaArgGuard &array, jint len) {
  return array.usable() && len >= 0 && (array.is_null() || len <= array.length());
}

// [offset, offset + count) lies inside a given array.
inline bool RangeFits(const JavaArgGuard &array, jint offset, jint count) {
  return !array.failed() && offset >= 0 && count >= 0 &&
         static_cast<jlong>(offset) + count <= static_cast<jlong>(array.length());
}

// The result holder of an object-returning native: element 0 of an int[] receives the code. It is pinned
// for the native's whole run and released with mode 0 at the end, so that the code reaches Java even when a
// failed runtime call has left an exception pending.
class ResultHolder {
 public:
  ResultHolder(JNIEnv *env, jintArray rc) : guard_(env, rc, JavaArgGuard::kIntArray) {}
  // No holder (null, empty or not pinned): the native returns null at once and calls nothing.
  bool usable() const { return !guard_.failed() && guard_.length() >= 1; }
  void Set(jint code) {
    if (usable()) guard_.ints()[0] = code;
  }
  // The bridge refuses an argument: 2002 in the holder, no result.
  std::nullptr_t Refuse() {
    Set(kArgumentFailure);
    return nullptr;
  }

 private:
  JavaArgGuard guard_;
};

// Handle carriers. A null array stands for a null handle; an array shorter than 8 bytes cannot carry one.
bool ReadRawHandle(JNIEnv *env, jbyteArray carrier, void **handle);
template <typename H>
bool ReadHandle(JNIEnv *env, jbyteArray carrier, H **handle) {
  void *raw = nullptr;
  if (!ReadRawHandle(env, carrier, &raw)) return false;
  *handle = static_cast<H *>(raw);
  return true;
}
bool CanHoldHandle(JNIEnv *env, jbyteArray carrier);
bool WriteHandle(JNIEnv *env, jbyteArray carrier, const void *handle);
// Writes 8 zero bytes (when an array was given) so that a released handle cannot be used again.
void ZeroHandle(JNIEnv *env, jbyteArray carrier);

// Hands a handle that the library made (rv 0) to its carrier, which the native checked before the call.
// Should the carrier still not take it, `release` gives the handle back and 2002 is the answer.
template <typename H, typename Release>
jint HandOver(JNIEnv *env, jbyteArray carrier, jint rv, H **handle, Release release) {
  if (rv != 0) return rv;
  if (WriteHandle(env, carrier, *handle)) return 0;
  release(handle);
  return kArgumentFailure;
}

// A release native: the handle read from its carrier is released through a local copy (release(&copy) gives
// the library's code), and on success the carrier is zeroed.
template <typename H, typename Release>
jint ReleaseThroughCarrier(JNIEnv *env, jbyteArray carrier, Release release) {
  H *handle = nullptr;
  if (!ReadHandle(env, carrier, &handle)) return kArgumentFailure;
  const jint rv = release(&handle);
  if (rv == 0) ZeroHandle(env, carrier);
  return rv;
}

// New Java values for results; null when the runtime cannot make them (an exception may then be pending:
// it is left for the caller, and the native makes no further runtime call but releases).
jbyteArray NewJavaBytes(JNIEnv *env, const void *data, size_t len);
// Text from the library or the HSM, up to its first zero byte or `max_len`: taken as modified UTF-8 when it
// is that, else byte for byte as Latin-1.
jstring NewJavaText(JNIEnv *env, const char *text, size_t max_len);
// Exactly `len` bytes as text, by the same rule (zero bytes included, read as Latin-1).
jstring NewJavaTextBytes(JNIEnv *env, const uint8_t *bytes, size_t len);
bool IsModifiedUtf8(const uint8_t *bytes, size_t len);
// A String[] of the texts (each taken whole, by the rule of NewJavaTextBytes), in order; null when it cannot
// be made.
jobjectArray NewJavaStringArray(JNIEnv *env, const std::vector<std::string> &texts);
// FindClass, GetMethodID(<init>, signature), NewObjectV. Null when the class or the constructor is missing
// (that lookup failure is cleared, so the caller may go on building around it) or when construction fails
// (its exception is left pending).
jobject NewJavaObject(const char *class_name, const char *constructor_signature, JNIEnv *env, ...);

// A list native (J_DListObjs, J_DListUsers): the names the library delivers, in order, as a String[]; null with
// 0 in the holder for an empty list.
jobjectArray NamesOf(JNIEnv *env, jbyteArray session, jintArray rc,
                     int32_t (*list)(HSESSIONCTX, DListCallback, void *));

// List and file callbacks of the library.
struct NameList {
  std::vector<std::string> names;
  bool failed = false;  // a name could not be kept
};
void CollectNameCallback(const char *name, void *list, int32_t last);
int32_t CollectATokenCallback(const ATOKEN_FULL *record, void *list, int32_t last);

struct ReadBuffer {
  std::vector<uint8_t> bytes;
  bool failed = false;  // the buffer could not grow
};
int32_t ReadFileCallback(const uint8_t *data, int32_t length, void *buffer, int32_t last);

struct WriteSource {
  uint32_t total = 0;
  const uint8_t *data = nullptr;
  uint32_t position = 0;
};
int32_t WriteFileCallback(uint8_t *out, uint32_t *out_length, void *source, int32_t *last);

// Runs a native's body so that no C++ exception reaches the Java runtime: an int native answers 2002.
template <typename F>
jint GuardedCode(F &&body) noexcept {
  try {
    return body();
  } catch (...) {
    return kArgumentFailure;
  }
}

// An object native: without a usable result holder it returns null at once; otherwise its body runs with the
// holder, and a C++ exception gives null with 2002 in the holder.
template <typename F>
auto WithHolder(JNIEnv *env, jintArray rc, F &&body) noexcept -> decltype(body(std::declval<ResultHolder &>())) {
  ResultHolder holder(env, rc);
  if (!holder.usable()) return nullptr;
  try {
    return body(holder);
  } catch (...) {
    return holder.Refuse();
  }
}

// An int native that reports its code through a result holder: without a usable holder it returns 0 at once;
// a C++ exception gives 0 with 2002 in the holder.
template <typename F>
jint WithHolderValue(JNIEnv *env, jintArray rc, F &&body) noexcept {
  ResultHolder holder(env, rc);
  if (!holder.usable()) return 0;
  try {
    return body(holder);
  } catch (...) {
    holder.Set(kArgumentFailure);
    return 0;
  }
}

// Copies a library-owned result into a new byte[] and releases it with DFree in every case.
jbyteArray TakeLibraryBytes(JNIEnv *env, uint8_t *lib, uint32_t len);

// A result the library allocates: call(&block, &len) fills both; the code goes into the holder, the bytes into
// a new byte[] (only on success), and the block is released with DFree in every case.
template <typename Call>
jbyteArray LibraryOwnedOutput(JNIEnv *env, ResultHolder &holder, Call call) {
  uint8_t *lib = nullptr;
  uint32_t len = 0;
  const jint rv = call(&lib, &len);
  holder.Set(rv);
  if (rv != 0) {
    DFree(lib);
    return nullptr;
  }
  return TakeLibraryBytes(env, lib, len);
}

}  // namespace qjni

#endif  // QELVOJAVALIB_FRAME_H
