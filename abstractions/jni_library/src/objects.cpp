// Natives of HSM objects: listing, files, removal and map objects.
#include <limits>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

extern "C" {

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DRemoveObj)(JNIEnv *env, jclass, jbyteArray session, jstring object_id) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, object_id);
    if (!ReadHandle(env, session, &s) || id.failed()) return kArgumentFailure;
    return DRemoveObj(s, id.text());
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGenerateMapObj)(JNIEnv *env, jclass, jbyteArray session, jstring map_id,
                                                         jstring object_1_id, jint object_1_alg_id,
                                                         jstring object_2_id, jint object_2_alg_id) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto map = GuardJavaString(env, map_id);
    auto one = GuardJavaString(env, object_1_id);
    auto two = GuardJavaString(env, object_2_id);
    // The second object is optional: a null name passes usable() and reaches the library as an
    // absent text, while object_2_alg_id is still sent as given. The map name and the first object
    // are passed directly.
    if (!ReadHandle(env, session, &s) || map.failed() || one.failed() || !two.usable()) return kArgumentFailure;
    return DGenerateMapObj(s, map.text(), one.text(), static_cast<uint32_t>(object_1_alg_id), OptionalText(two),
                           static_cast<uint32_t>(object_2_alg_id));
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DRemoveMapObj)(JNIEnv *env, jclass, jbyteArray session,
                                                       jstring map_object_id) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, map_object_id);
    if (!ReadHandle(env, session, &s) || id.failed()) return kArgumentFailure;
    return DRemoveMapObj(s, id.text());
  });
}

JNIEXPORT jobjectArray JNICALL JAVA_NATIVE(J_1DListObjs)(JNIEnv *env, jclass, jbyteArray session, jintArray rc) {
  // The listing function is passed as a value, so the session check, the result code and the
  // building of the string array are left to NamesOf.
  return NamesOf(env, session, rc, DListObjs);
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DReadFile)(JNIEnv *env, jclass, jbyteArray session, jstring file_path,
                                                         jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto path = GuardJavaString(env, file_path);
    if (!ReadHandle(env, session, &s) || path.failed()) {
      return holder.Refuse();
    }
    // ReadFileCallback receives the address of this local and collects the content in it, so it
    // must live until DReadFile returns.
    ReadBuffer buffer;
    jint rv = DReadFile(s, path.text(), ReadFileCallback, &buffer);
    // The callback records its own failure in the buffer, and the library may still report 0.
    // Without this line an incomplete file would be returned as a success. A code from the library
    // itself takes precedence.
    if (rv == 0 && buffer.failed) rv = kArgumentFailure;
    holder.Set(rv);
    return rv == 0 ? NewJavaBytes(env, buffer.bytes.data(), buffer.bytes.size()) : nullptr;
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DWriteFile)(JNIEnv *env, jclass, jbyteArray session, jstring file_path,
                                                    jint file_len, jbyteArray data) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto path = GuardJavaString(env, file_path);
    auto bytes = GuardJavaByteArray(env, data);
    // A null array passes only with a length of 0, which allows an empty file. With a positive
    // length the callback would have no bytes to read.
    if (!ReadHandle(env, session, &s) || path.failed() || !LengthFits(bytes, file_len) ||
        (bytes.is_null() && file_len > 0)) {
      return kArgumentFailure;
    }
    WriteSource source;
    // The same total goes to the callback's state and to DWriteFile, so both sides agree on where
    // the file ends. If file_len is shorter than the array, the rest is not part of the file.
    source.total = static_cast<uint32_t>(file_len);
    // The source borrows the guard's bytes and does not own them, so bytes and source must both
    // stay in scope for the whole DWriteFile call.
    source.data = bytes.bytes();
    return DWriteFile(s, path.text(), source.total, WriteFileCallback, &source);
  });
}

}  // extern "C"
