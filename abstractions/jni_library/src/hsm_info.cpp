// Natives of HSM information: the whole information block as Java objects, and single blocks as text, bytes or
// counters.
#include <cstddef>
#include <cstring>
#include <vector>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

namespace {

// Where the Java information classes take their values in the HI_ALL_INFO block (little-endian, packed).
constexpr size_t kStatOffsets[] = {4, 8, 20, 28};
// Both starts come from offsetof, while kStatOffsets holds plain numbers, so a change to
// HSM_ALL_INFO moves these two along but leaves the statistics offsets where they are.
constexpr size_t kCounterOffset = offsetof(HSM_ALL_INFO, counters);
constexpr size_t kDiskOffset = offsetof(HSM_ALL_INFO, disk);
// The counters start at 10517, which is not a multiple of 8. The record has no alignment padding
// before them, and a direct 64-bit load from that address would be unaligned. If the packing
// changes, the build stops here.
static_assert(kCounterOffset == 10517 && kDiskOffset == 36, "information block layout");
// Ties the last two entries of kStatOffsets to the fields they stand for: memory_used at 20 and
// swap_used at 28.
static_assert(offsetof(HSM_ALL_INFO, stats) + offsetof(HSM_STATS_INFO, memory_used) == 20 &&
                  offsetof(HSM_ALL_INFO, stats) + offsetof(HSM_STATS_INFO, swap_used) == 28,
              "statistics words");

// Builds the value byte by byte, so it works at unaligned offsets and on a host of either byte
// order. Bytes 01 02 00 00 give 1 | 2 << 8 = 513. Each byte is widened to unsigned before the
// shift, so a high top byte does not shift into the sign of an int. There is no bounds check:
// callers run BlockHolds first.
jint Int32At(const std::vector<uint8_t> &block, size_t offset) {
  const uint8_t *p = block.data() + offset;
  return static_cast<jint>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Walks from the highest byte down, shifting what it has and adding the next. For bytes 10 01 and
// six zeros (hex), v is 0 until i = 1, then 1, then 1 << 8 | 0x10 = 272. Like Int32At, it relies
// on the caller having checked the block's size.
jlong Int64At(const std::vector<uint8_t> &block, size_t offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | block[offset + static_cast<size_t>(i)];
  return static_cast<jlong>(v);
}

// Fetches an information block in two steps: its size, then the block. `code` receives the code (also in
// the holder); the block is used only when it is 0.
void GetHsmInfoHelper(std::vector<uint8_t> *buffer, JNIEnv *env, jbyteArray session, jint param, jint flags,
                      ResultHolder *holder, jint *code) {
  HSESSIONCTX s = nullptr;
  // The callers branch on *code and not on the holder, so a session that cannot be read has to set
  // both.
  if (!ReadHandle(env, session, &s)) {
    *code = kArgumentFailure;
    holder->Set(*code);
    return;
  }
  int32_t final = 1;
  // The call with a null buffer leaves the needed size here. The second call gets the same
  // variable, now as the capacity of the buffer.
  uint32_t len = 0;
  *code = DGetHsmInfo(s, &final, static_cast<uint32_t>(param), nullptr, &len, static_cast<uint32_t>(flags));
  holder->Set(*code);
  if (*code != 0) return;
  buffer->assign(len, 0);
  *code = DGetHsmInfo(s, &final, static_cast<uint32_t>(param), buffer->data(), &len, static_cast<uint32_t>(flags));
  holder->Set(*code);
  // The second answer may be shorter than the size announced. After 100 announced and 96
  // delivered, the vector is cut to 96, so size() counts delivered bytes and BlockHolds does not
  // accept zero filler as data.
  if (*code == 0 && len < buffer->size()) buffer->resize(len);
}

// A block that ends before the last byte a native reads is an answer the bridge cannot use.
bool BlockHolds(const std::vector<uint8_t> &block, size_t size, ResultHolder *holder) {
  // The helper has already put 0 in the holder by this point, so a short block must replace it, or
  // Java would see success next to a null result.
  if (block.size() >= size) return true;
  holder->Set(D_INVALID_RESPONSE);
  return false;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL JAVA_NATIVE(J_1DGetAllInfo)(JNIEnv *env, jclass, jbyteArray session, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jobject {
    std::vector<uint8_t> block;
    jint code = 0;
    GetHsmInfoHelper(&block, env, session, HI_ALL_INFO, 0, &holder, &code);
    // The code is tested first because a failed fetch leaves nothing to measure. One check for the
    // whole record then covers the fixed offsets read below.
    if (code != 0 || !BlockHolds(block, sizeof(HSM_ALL_INFO), &holder)) return nullptr;
    jobject disk = NewJavaObject("com/zuberanetworks/HSMDiskInfo", "(III)V", env, Int32At(block, kDiskOffset),
                                 Int32At(block, kDiskOffset + 4), Int32At(block, kDiskOffset + 8));
    // With a Java exception pending, most JNI calls are not allowed, so each object is checked
    // before the next one is built.
    if (env->ExceptionCheck()) return nullptr;
    jobject counter = NewJavaObject("com/zuberanetworks/HSMCounterInfo", "(JJJJJ)V", env,
                                    Int64At(block, kCounterOffset), Int64At(block, kCounterOffset + 8),
                                    Int64At(block, kCounterOffset + 16), Int64At(block, kCounterOffset + 24),
                                    Int64At(block, kCounterOffset + 32));
    if (env->ExceptionCheck()) return nullptr;
    // The four words are not adjacent: the bytes at 12 to 19 and at 24 to 27 lie between them and
    // are not passed to Java.
    jobject stat = NewJavaObject("com/zuberanetworks/HSMStatInfo", "(IIII)V", env, Int32At(block, kStatOffsets[0]),
                                 Int32At(block, kStatOffsets[1]), Int32At(block, kStatOffsets[2]),
                                 Int32At(block, kStatOffsets[3]));
    if (env->ExceptionCheck()) return nullptr;
    // The constructor takes statistics, counters, disk, the reverse of the order in which they
    // were built. The arguments must follow the signature string, which the C++ compiler cannot
    // check.
    return NewJavaObject("com/zuberanetworks/HSMAllInfo",
                         "(Lcom/zuberanetworks/HSMStatInfo;Lcom/zuberanetworks/HSMCounterInfo;"
                         "Lcom/zuberanetworks/HSMDiskInfo;)V",
                         env, stat, counter, disk);
  });
}

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGetHsmInfo)(JNIEnv *env, jclass, jbyteArray session, jint param,
                                                        jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jstring {
    std::vector<uint8_t> block;
    jint code = 0;
    GetHsmInfoHelper(&block, env, session, param, flags, &holder, &code);
    if (code != 0) return nullptr;
    return NewJavaText(env, reinterpret_cast<const char *>(block.data()), block.size());
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGetHsmInfoByte)(JNIEnv *env, jclass, jbyteArray session, jint param,
                                                               jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    std::vector<uint8_t> block;
    jint code = 0;
    GetHsmInfoHelper(&block, env, session, param, flags, &holder, &code);
    if (code != 0) return nullptr;
    return NewJavaBytes(env, block.data(), block.size());
  });
}

JNIEXPORT jlongArray JNICALL JAVA_NATIVE(J_1DGetHsmInfoLong)(JNIEnv *env, jclass, jbyteArray session, jint param,
                                                               jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jlongArray {
    std::vector<uint8_t> block;
    jint code = 0;
    GetHsmInfoHelper(&block, env, session, param, flags, &holder, &code);
    // For another param the query still runs and its code stays in the holder, so a null array can
    // come with code 0.
    if (code != 0 || param != HI_COUNTER_INFO) return nullptr;
    constexpr jsize kCounters = 5;
    if (!BlockHolds(block, kCounters * sizeof(jlong), &holder)) return nullptr;
    jlong counters[kCounters];
    // In the block for HI_COUNTER_INFO the counters start at byte 0, not at kCounterOffset:
    // counter 3 is read from byte 24.
    for (jsize i = 0; i < kCounters; ++i) counters[i] = Int64At(block, static_cast<size_t>(i) * 8);
    jlongArray out = env->NewLongArray(kCounters);
    if (out == nullptr) return nullptr;
    env->SetLongArrayRegion(out, 0, kCounters, counters);
    return env->ExceptionCheck() ? nullptr : out;
  });
}

}  // extern "C"
