// Natives of payment cards: PINs and PIN blocks, card values, EMV data authentication, keys, MACs, encryption
// and certificate requests, payment keys in parts, DUKPT, and the local ISO/IEC 9797-1 MAC.
#include <algorithm>
#include <cstring>
#include <vector>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

namespace {

// Sizes of the fixed-size arrays the library reads or writes.
constexpr jsize kPinBlock = 8;
// The sizes here are lower limits, not exact lengths. Holds lets a 5-byte array through for kSeq
// and the library gets a pointer to its first byte, so only the leading 2 bytes count.
constexpr jsize kSeq = 2;
constexpr jsize kSep = 2;
constexpr jsize kNonce = 8;
constexpr jsize kDac = 2;
constexpr jsize kAtc = 2;
constexpr jsize kUn = 4;
constexpr jsize kIdn = 2;
constexpr jsize kKsi = 5;
constexpr jsize kDidCtr = 5;
// The MAC call carries no key length, so a shorter array has to be refused before the library
// reads past its end.
constexpr jsize kMacKey = 16;
constexpr jsize kMac = 8;
constexpr jsize kCheckValue = 3;
constexpr jsize kFullCheckValue = 8;
constexpr size_t kTextBuffer = 64;  // CVV, PVV, PIN and DUKPT name texts with their terminators

// A required array holding at least `size` bytes.
bool Holds(const JavaArgGuard &g, jsize size) { return !g.failed() && g.length() >= size; }

// A required array holding the `len` bytes a length argument announces.
bool HoldsLength(const JavaArgGuard &g, jint len) { return !g.failed() && LengthFits(g, len); }

// Fixed first buffer, retried once: on D_MORE_DATA the library has put the size it needs into the length, and a
// buffer of that size gets the second call. The result has the final length.
template <typename Call>
jbyteArray RetriedOnMoreData(JNIEnv *env, ResultHolder &holder, uint32_t first_size, Call call) {
  // `len` works in both directions: it enters as the capacity of `out` and leaves as the size
  // written or needed. With a first size of 4096 and a library that needs 5000, the first call
  // returns D_MORE_DATA with 5000 in `len`, and the second call gets a 5000-byte buffer. `call`
  // may therefore run twice and must work from inputs that are still valid the second time.
  std::vector<uint8_t> out(first_size, 0);
  uint32_t len = first_size;
  jint rv = call(out.data(), &len);
  if (rv == D_MORE_DATA) {
    // The size the library put into `len` becomes the new capacity, so `len` must not be reset
    // here. assign may move the storage, which is why the next call takes out.data() again instead
    // of keeping the old pointer.
    out.assign(len, 0);
    // There is no third attempt: a second D_MORE_DATA is treated like any other error, and the
    // result is null.
    rv = call(out.data(), &len);
  }
  // Set comes after the retry, so the caller sees the code of the last call. A retry that succeeds
  // reports 0 and not the D_MORE_DATA before it.
  holder.Set(rv);
  if (rv != 0) return nullptr;
  // Only the bytes written go to Java: 300 bytes in a 4096-byte buffer give a 300-byte array. The
  // minimum keeps the copy inside the buffer should the reported length be larger than it.
  return NewJavaBytes(env, out.data(), std::min<size_t>(len, out.size()));
}

// The record of three key parts with their check values. A part is copied when its part and check-value arrays
// are both given and the part holds at most 24 bytes; a check value is the first 3 bytes of its array. False
// for a check-value array shorter than 3 bytes.
bool PutKeyParts(JNIEnv *env, const jbyteArray (&parts)[3], const jbyteArray (&checks)[3], jbyteArray final_check,
                 EFT_KEY_PARTS *record) {
  // The record has separately named fields, and these tables let one loop reach them by index. The
  // record must arrive zeroed, as both callers pass it, because a part that is skipped leaves its
  // fields untouched.
  uint8_t *part_fields[3] = {record->part1, record->part2, record->part3};
  uint8_t *check_fields[3] = {record->part1_cks, record->part2_cks, record->part3_cks};
  for (int i = 0; i < 3; ++i) {
    auto part = GuardJavaByteArray(env, parts[i]);
    auto check = GuardJavaByteArray(env, checks[i]);
    // Refusal is tested before skipping. A check-value array of 2 bytes refuses the whole record,
    // even when its part is null, while a null check value only leaves its own part out.
    if (!part.usable() || !check.usable() || (!check.is_null() && check.length() < kCheckValue)) return false;
    if (part.is_null() || check.is_null() || part.length() > static_cast<jsize>(sizeof record->part1)) continue;
    // A 16-byte part fills the first 16 bytes of its 24-byte field, and the other 8 keep the zeros
    // the caller put there.
    memcpy(part_fields[i], part.bytes(), static_cast<size_t>(part.length()));
    memcpy(check_fields[i], check.bytes(), kCheckValue);
  }
  // The check value of the whole key is optional: null leaves final_cks at zero, but an array that
  // is given must hold 3 bytes, as for the parts.
  auto whole = GuardJavaByteArray(env, final_check);
  if (!whole.usable() || (!whole.is_null() && whole.length() < kCheckValue)) return false;
  if (!whole.is_null()) memcpy(record->final_cks, whole.bytes(), kCheckValue);
  return true;
}

// The widths the library reads of the certificate request's fields, by card scheme.
struct CsrWidths {
  // Minimum byte counts. The braced values in CsrFieldWidths follow this order of members, so a
  // reordering here has to be matched there.
  jsize track, service, issuer, expiry;
};
// Both certificate request natives take their limits from here, since the library calls get the
// fields without lengths. A scheme not listed is not refused: it gets the default widths, and the
// library judges the value itself.
CsrWidths CsrFieldWidths(jint op) {
  switch (op) {
    case EMV_CSR_VISA: return {3, 4, 4, 4};
    // A width of 0 still goes through Holds, which wants an array to be there: an empty service
    // array passes for this scheme, a null one does not.
    case EMV_CSR_ELO: return {3, 0, 4, 4};
    default: return {3, 3, 4, 4};
  }
}

}  // namespace

extern "C" {

// The natives with an `rc` argument share this course: the guards turn the Java arguments into C
// pointers, a bad argument ends in Refuse before the library is called, and otherwise the holder
// takes the library's code. The result is null unless that code is 0.
JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGenerateCVV)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                         jstring pan, jstring expiration_date, jstring svc, jint param,
                                                         jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jstring {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, key_id);
    auto card = GuardJavaString(env, pan);
    auto expiry = GuardJavaString(env, expiration_date);
    auto code = GuardJavaString(env, svc);
    // ReadHandle fills `s` as part of this test, so the test must stay ahead of the library call;
    // until then `s` is null. The guards are locals of the lambda and so outlive the call that
    // uses their pointers.
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || expiry.failed() || code.failed()) {
      return holder.Refuse();
    }
    // The call passes no capacity for this buffer, so its size alone has to cover what the library
    // writes. The zero fill ends the text after the last character written.
    char cvv[kTextBuffer] = {};
    const jint rv = DGenerateCVV(s, key.text(), card.text(), expiry.text(), code.text(), cvv,
                                 static_cast<uint32_t>(param));
    holder.Set(rv);
    // The Java string is made before the buffer is wiped, because it is built from these bytes.
    // The wipe runs on failure too, and explicit_bzero is used because an optimiser may drop a
    // plain memset on a buffer that is not read again.
    jstring text = rv == 0 ? NewJavaText(env, cvv, sizeof cvv) : nullptr;
    explicit_bzero(cvv, sizeof cvv);
    return text;
  });
}

// With no `rc` array, the return value is the only channel: kArgumentFailure for arguments refused
// here, otherwise the library's code unchanged. The other natives that return a jint do the same.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DVerifyCVV)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                    jstring pan, jstring expiration_date, jstring svc, jstring cvv,
                                                    jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, key_id);
    auto card = GuardJavaString(env, pan);
    auto expiry = GuardJavaString(env, expiration_date);
    auto code = GuardJavaString(env, svc);
    auto value = GuardJavaString(env, cvv);
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || expiry.failed() || code.failed() ||
        value.failed()) {
      return kArgumentFailure;
    }
    return DVerifyCVV(s, key.text(), card.text(), expiry.text(), code.text(), value.text(),
                      static_cast<uint32_t>(param));
  });
}

// Returns the library's two output texts as one array, in the order in which the library takes
// their buffers.
JNIEXPORT jobjectArray JNICALL JAVA_NATIVE(J_1DGeneratePIN)(JNIEnv *env, jclass, jbyteArray session, jstring pgk,
                                                              jstring pan, jint operation, jint pin_len, jstring pin,
                                                              jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jobjectArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, pgk);
    auto card = GuardJavaString(env, pan);
    // The one optional argument: usable() admits a null string where failed() would refuse it, and
    // OptionalText passes it on.
    auto customer = GuardJavaString(env, pin);
    // The library writes at most pin_len characters and a terminator into each output.
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || !customer.usable() ||
        pin_len >= static_cast<jint>(kTextBuffer)) {
      return holder.Refuse();
    }
    // The limit on pin_len matches this size: the largest accepted value, 63, leaves exactly one
    // byte for the terminator, while 64 is refused. Raising the limit means enlarging both
    // buffers.
    char first[kTextBuffer] = {};
    char second[kTextBuffer] = {};
    const jint rv = DGeneratePIN(s, key.text(), card.text(), static_cast<uint32_t>(operation), pin_len,
                                 OptionalText(customer), first, second, static_cast<uint32_t>(param));
    holder.Set(rv);
    jobjectArray texts = nullptr;
    // strnlen stops at the end of the buffer even if no terminator is found. Both elements are
    // present on success, and the second is an empty string if the library left its buffer zeroed.
    if (rv == 0) texts = NewJavaStringArray(env, {std::string(first, strnlen(first, sizeof first)),
                                                  std::string(second, strnlen(second, sizeof second))});
    // Both buffers are cleared whatever the code was, since a failed call may have written part of
    // a PIN.
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    return texts;
  });
}

// Both keys are given by name and the work is done inside the library; only the 8 bytes of the
// block pass through here in each direction.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DPINBlockTranslate)(JNIEnv *env, jclass, jbyteArray session,
                                                                  jstring source_pek, jstring destination_pek,
                                                                  jint block_type, jstring pan, jbyteArray in_block,
                                                                  jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto source = GuardJavaString(env, source_pek);
    auto dest = GuardJavaString(env, destination_pek);
    auto card = GuardJavaString(env, pan);
    auto block = GuardJavaByteArray(env, in_block);
    if (!ReadHandle(env, session, &s) || source.failed() || dest.failed() || card.failed() ||
        !Holds(block, kPinBlock)) {
      return holder.Refuse();
    }
    uint8_t out[kPinBlock] = {};
    // Only the low byte of the block type reaches the library: 0x101 arrives as 0x01.
    const jint rv = DPINBlockTranslate(s, source.text(), dest.text(), block_type & 0xFF, card.text(), block.bytes(),
                                       out, static_cast<uint32_t>(param));
    holder.Set(rv);
    return rv == 0 ? NewJavaBytes(env, out, sizeof out) : nullptr;
  });
}

// The offset is required here, so a null one is refused before the library is called, unlike the
// optional PIN of J_1DGeneratePIN.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DVerifyPINBlock)(JNIEnv *env, jclass, jbyteArray session, jstring ptk,
                                                         jstring pgk, jstring pan, jstring offset, jbyteArray in_block,
                                                         jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto transport = GuardJavaString(env, ptk);
    auto key = GuardJavaString(env, pgk);
    auto card = GuardJavaString(env, pan);
    auto off = GuardJavaString(env, offset);
    auto block = GuardJavaByteArray(env, in_block);
    if (!ReadHandle(env, session, &s) || transport.failed() || key.failed() || card.failed() || off.failed() ||
        !Holds(block, kPinBlock)) {
      return kArgumentFailure;
    }
    return DVerifyPINBlock(s, transport.text(), key.text(), card.text(), off.text(), block.bytes(),
                           static_cast<uint32_t>(param));
  });
}

// The result is exactly 2 bytes, the size J_1DVerifyDAC asks for, so it can be handed to that
// native as it is.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGenerateDAC)(JNIEnv *env, jclass, jbyteArray session, jstring imkdac,
                                                            jstring pan, jbyteArray seq, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, imkdac);
    auto card = GuardJavaString(env, pan);
    auto sequence = GuardJavaByteArray(env, seq);
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || !Holds(sequence, kSeq)) {
      return holder.Refuse();
    }
    uint8_t dac[kDac] = {};
    const jint rv = DGenerateDAC(s, key.text(), card.text(), sequence.bytes(), dac, static_cast<uint32_t>(param));
    holder.Set(rv);
    return rv == 0 ? NewJavaBytes(env, dac, sizeof dac) : nullptr;
  });
}

// The comparison is the library's. Neither the sequence nor the code is passed with a length, so
// both widths have to be checked here.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DVerifyDAC)(JNIEnv *env, jclass, jbyteArray session, jstring imkdac,
                                                    jstring pan, jbyteArray seq, jbyteArray dac, jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, imkdac);
    auto card = GuardJavaString(env, pan);
    auto sequence = GuardJavaByteArray(env, seq);
    auto code = GuardJavaByteArray(env, dac);
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || !Holds(sequence, kSeq) ||
        !Holds(code, kDac)) {
      return kArgumentFailure;
    }
    return DVerifyDAC(s, key.text(), card.text(), sequence.bytes(), code.bytes(), static_cast<uint32_t>(param));
  });
}

// sda_data_len may be smaller than the array: 100 with a 128-byte array passes the first 100
// bytes. A length beyond the array is refused, because the library trusts the number it is given.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DSignSDA)(JNIEnv *env, jclass, jbyteArray session, jstring ik,
                                                        jbyteArray dac, jint sda_data_len, jbyteArray sda_data,
                                                        jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, ik);
    auto code = GuardJavaByteArray(env, dac);
    auto data = GuardJavaByteArray(env, sda_data);
    if (!ReadHandle(env, session, &s) || key.failed() || !Holds(code, kDac) || !HoldsLength(data, sda_data_len)) {
      return holder.Refuse();
    }
    // The signature size is not known in advance, hence the retry helper. The lambda captures by
    // reference, and the guards stay alive until the helper returns, so both attempts read the
    // same inputs.
    return RetriedOnMoreData(env, holder, 4096, [&](uint8_t *out, uint32_t *len) {
      return DSignSDA(s, key.text(), code.bytes(), static_cast<uint32_t>(sda_data_len), data.bytes(), len, out,
                      static_cast<uint32_t>(param));
    });
  });
}

// `op` goes to the library unmasked and unchecked, so an unsupported value comes back as the
// library's own code and not as a refusal.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGenerateDDA_1ICCCert)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                                     jstring ik, jstring pan, jint dda_data_len,
                                                                     jbyteArray dda_data, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, ik);
    auto card = GuardJavaString(env, pan);
    auto data = GuardJavaByteArray(env, dda_data);
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || !HoldsLength(data, dda_data_len)) {
      return holder.Refuse();
    }
    return RetriedOnMoreData(env, holder, 4096, [&](uint8_t *out, uint32_t *len) {
      return DGenerateDDA_ICCCert(s, static_cast<uint32_t>(op), key.text(), card.text(),
                                  static_cast<uint32_t>(dda_data_len), data.bytes(), len, out,
                                  static_cast<uint32_t>(param));
    });
  });
}

// Takes two key names, `ik` and `kek_id`, and both are required. The sequence has no length in the
// call, so its 2 bytes are checked here.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGenerateICCMK)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                              jstring ik, jstring kek_id, jstring pan, jbyteArray seq,
                                                              jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, ik);
    auto kek = GuardJavaString(env, kek_id);
    auto card = GuardJavaString(env, pan);
    auto sequence = GuardJavaByteArray(env, seq);
    if (!ReadHandle(env, session, &s) || key.failed() || kek.failed() || card.failed() || !Holds(sequence, kSeq)) {
      return holder.Refuse();
    }
    // A retry repeats the whole library call, not just the copying of its output. Raising the
    // first size makes that rarer at the cost of a larger zeroed buffer on each call.
    return RetriedOnMoreData(env, holder, 4096, [&](uint8_t *out, uint32_t *len) {
      return DGenerateICCMK(s, static_cast<uint32_t>(op), key.text(), kek.text(), card.text(), sequence.bytes(), len,
                            out, static_cast<uint32_t>(param));
    });
  });
}

// Two kinds of check meet here: `sep` and `nonce` have fixed widths of 2 and 8 bytes and travel
// without a length, while `data` is checked against the length that is passed with it.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGenerateEMV_1HMAC)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                                  jstring ik, jstring pan, jbyteArray sep,
                                                                  jbyteArray nonce, jint data_len, jbyteArray data,
                                                                  jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, ik);
    auto card = GuardJavaString(env, pan);
    auto psn = GuardJavaByteArray(env, sep);
    auto random = GuardJavaByteArray(env, nonce);
    auto bytes = GuardJavaByteArray(env, data);
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || !Holds(psn, kSep) ||
        !Holds(random, kNonce) || !HoldsLength(bytes, data_len)) {
      return holder.Refuse();
    }
    // The MAC has a fixed size, so a local array is enough and D_MORE_DATA needs no handling.
    uint8_t mac[kMac] = {};
    const jint rv = DGenerateEMV_HMAC(s, static_cast<uint32_t>(op), key.text(), card.text(), psn.bytes(),
                                      random.bytes(), static_cast<uint32_t>(data_len), bytes.bytes(), mac,
                                      static_cast<uint32_t>(param));
    holder.Set(rv);
    return rv == 0 ? NewJavaBytes(env, mac, sizeof mac) : nullptr;
  });
}

// The arrays must hold at least 2, 2, 4 and 2 bytes, in the order of the arguments. Only the
// widths are checked, so two arrays exchanged by the caller, such as `atc` and `idn`, pass and are
// left for the library to judge.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DCheckIDN)(JNIEnv *env, jclass, jbyteArray session, jstring ik, jstring pan,
                                                   jbyteArray sep, jbyteArray atc, jbyteArray un, jbyteArray idn,
                                                   jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, ik);
    auto card = GuardJavaString(env, pan);
    auto psn = GuardJavaByteArray(env, sep);
    auto counter = GuardJavaByteArray(env, atc);
    auto unpredictable = GuardJavaByteArray(env, un);
    auto number = GuardJavaByteArray(env, idn);
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || !Holds(psn, kSep) ||
        !Holds(counter, kAtc) || !Holds(unpredictable, kUn) || !Holds(number, kIdn)) {
      return kArgumentFailure;
    }
    return DCheckIDN(s, key.text(), card.text(), psn.bytes(), counter.bytes(), unpredictable.bytes(), number.bytes(),
                     static_cast<uint32_t>(param));
  });
}

// Needs no session: the key comes as raw bytes in the argument instead of as the name of a stored
// key. `type` and `alg_id` are passed on unchecked.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DMAC_1ISO9797_11_1Met2)(JNIEnv *env, jclass, jint type, jbyteArray key,
                                                                    jint alg_id, jbyteArray msg, jint msg_len,
                                                                    jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    auto k = GuardJavaByteArray(env, key);
    auto message = GuardJavaByteArray(env, msg);
    if (!Holds(k, kMacKey) || !HoldsLength(message, msg_len)) return holder.Refuse();
    uint8_t mac[kMac] = {};
    const jint rv = DMAC_ISO9797_1_Met2(static_cast<uint32_t>(type), k.bytes(), static_cast<uint32_t>(alg_id),
                                        message.bytes(), static_cast<uint32_t>(msg_len), mac);
    holder.Set(rv);
    return rv == 0 ? NewJavaBytes(env, mac, sizeof mac) : nullptr;
  });
}

// Has two outputs: the encrypted data is the return value, and the MAC is written into the
// caller's `mac` array, which must already hold 8 bytes.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DEncryptEMV)(JNIEnv *env, jclass, jbyteArray session, jint op, jstring ik,
                                                           jbyteArray nonce, jint mac_op, jstring mac_ik,
                                                           jbyteArray mac_nonce, jstring pan, jbyteArray sep,
                                                           jint data_len, jbyteArray data_in, jbyteArray mac,
                                                           jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, ik);
    auto random = GuardJavaByteArray(env, nonce);
    auto mac_key = GuardJavaString(env, mac_ik);
    auto mac_random = GuardJavaByteArray(env, mac_nonce);
    auto card = GuardJavaString(env, pan);
    auto psn = GuardJavaByteArray(env, sep);
    auto data = GuardJavaByteArray(env, data_in);
    auto mac_out = GuardJavaByteArray(env, mac);
    // The MAC key and its nonce may be null, but a nonce that is given must still have 8 bytes,
    // because the call carries no length for it. The first nonce is always required.
    if (!ReadHandle(env, session, &s) || key.failed() || !Holds(random, kNonce) || !mac_key.usable() ||
        !mac_random.usable() || (!mac_random.is_null() && mac_random.length() < kNonce) || card.failed() ||
        !Holds(psn, kSep) || !HoldsLength(data, data_len) || !Holds(mac_out, kMac)) {
      return holder.Refuse();
    }
    // The first buffer is 8 bytes larger than the input, so 100 bytes of data start with 108; if
    // that is not enough, the retry takes the library's size. The cast comes before the addition,
    // so even the largest jint gives a sum that fits in 32 unsigned bits.
    return RetriedOnMoreData(env, holder, static_cast<uint32_t>(data_len) + 8, [&](uint8_t *out, uint32_t *len) {
      // Both operation codes are cut to 8 bits here: 0x102 arrives as 0x02.
      return DEncryptEMV(s, static_cast<uint8_t>(op), key.text(), random.bytes(), static_cast<uint8_t>(mac_op),
                         OptionalText(mac_key), mac_random.bytes(), card.text(), psn.bytes(),
                         static_cast<uint32_t>(data_len), data.bytes(), len, out, mac_out.bytes(),
                         static_cast<uint32_t>(param));
    });
  });
}

// None of the four fields is passed with a length, so the widths for the scheme are the only thing
// that keeps the library inside the Java arrays. The request itself comes back through the retry
// helper.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGenerateEMV_1CSR)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                                 jstring ik, jbyteArray track_num,
                                                                 jbyteArray service_id, jbyteArray issuer_id,
                                                                 jbyteArray exp_date, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, ik);
    auto track = GuardJavaByteArray(env, track_num);
    auto service = GuardJavaByteArray(env, service_id);
    auto issuer = GuardJavaByteArray(env, issuer_id);
    auto expiry = GuardJavaByteArray(env, exp_date);
    const CsrWidths w = CsrFieldWidths(op);
    // The same arrays can pass for one scheme and fail for another: a 3-byte service field is
    // refused for EMV_CSR_VISA, which needs 4, and accepted under the default widths.
    if (!ReadHandle(env, session, &s) || key.failed() || !Holds(track, w.track) || !Holds(service, w.service) ||
        !Holds(issuer, w.issuer) || !Holds(expiry, w.expiry)) {
      return holder.Refuse();
    }
    return RetriedOnMoreData(env, holder, 1024, [&](uint8_t *out, uint32_t *len) {
      return DGenerateEMV_CSR(s, static_cast<uint32_t>(op), key.text(), track.bytes(), service.bytes(),
                              issuer.bytes(), expiry.bytes(), len, out, static_cast<uint32_t>(param));
    });
  });
}

// Differs from J_1DGenerateEMV_1CSR in its outputs: the library allocates the request and hands it
// over in a record, so there is no buffer to retry, and a hash is also written into the caller's
// array.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGenerateEMV_1CSREx)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                                   jstring ik, jbyteArray track_num,
                                                                   jbyteArray service_id, jbyteArray issuer_id,
                                                                   jbyteArray exp_date, jbyteArray hash, jint param,
                                                                   jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    // The low byte alone selects the scheme. The masked value is used for the widths, the hash
    // length and the library call, so the three cannot disagree about it.
    const jint scheme = op & 0xFF;
    auto key = GuardJavaString(env, ik);
    auto track = GuardJavaByteArray(env, track_num);
    auto service = GuardJavaByteArray(env, service_id);
    auto issuer = GuardJavaByteArray(env, issuer_id);
    auto expiry = GuardJavaByteArray(env, exp_date);
    auto hash_out = GuardJavaByteArray(env, hash);
    const CsrWidths w = CsrFieldWidths(scheme);
    // Bytes of hash handed back: 20, 28, or none for the other schemes. With 0 the caller must
    // still pass an array, though it may be empty.
    const jsize hash_len = scheme == EMV_CSR_VISA ? 20 : scheme == EMV_CSR_MASTERCARD ? 28 : 0;
    if (!ReadHandle(env, session, &s) || key.failed() || !Holds(track, w.track) || !Holds(service, w.service) ||
        !Holds(issuer, w.issuer) || !Holds(expiry, w.expiry) || !Holds(hash_out, hash_len)) {
      return holder.Refuse();
    }
    // The record starts zeroed so that the failure path frees either what the library stored there
    // or a null pointer, and not an uninitialised one.
    EMV_CSR_DATA request{};
    // The library writes into this local array, sized for the longest hash, and not into the Java
    // array, which may be shorter for the scheme in use.
    uint8_t scheme_hash[28] = {};
    const jint rv = DGenerateEMV_CSREx(s, static_cast<uint32_t>(scheme), key.text(), track.bytes(), service.bytes(),
                                       issuer.bytes(), expiry.bytes(), &request, scheme_hash,
                                       static_cast<uint32_t>(param));
    holder.Set(rv);
    if (rv != 0) {
      // The request memory belongs to the library's allocator, so it goes back through DFree and
      // not free or delete. This path has to release it because TakeLibraryBytes is not reached.
      DFree(request.data);
      return nullptr;
    }
    // The caller's hash array is changed only after success, and only in its first hash_len bytes;
    // any further bytes keep their content.
    if (hash_len > 0) memcpy(hash_out.bytes(), scheme_hash, static_cast<size_t>(hash_len));
    // From here on request.data is left to TakeLibraryBytes and must not be freed again in this
    // function.
    return TakeLibraryBytes(env, request.data, request.len);
  });
}

// Needs no session: the parts are gathered into one record and the library checks them against
// their check values.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DEFTCheckKeyParts)(JNIEnv *env, jclass, jint key_type, jbyteArray part_1,
                                                           jbyteArray kcv_1, jbyteArray part_2, jbyteArray kcv_2,
                                                           jbyteArray part_3, jbyteArray kcv_3, jbyteArray kcv,
                                                           jint param) {
  return GuardedCode([&]() -> jint {
    // The zero fill is required by PutKeyParts, which writes only the parts it was given and
    // leaves the other fields as they are.
    EFT_KEY_PARTS record{};
    if (!PutKeyParts(env, {part_1, part_2, part_3}, {kcv_1, kcv_2, kcv_3}, kcv, &record)) return kArgumentFailure;
    const jint rv = DEFTCheckKeyParts(key_type, &record, static_cast<uint32_t>(param));
    // The record holds key parts as plain bytes on the stack, so it is wiped as soon as the
    // library is done with it, whatever the code was.
    explicit_bzero(&record, sizeof record);
    return rv;
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DEFTImportKey)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                       jint key_type, jbyteArray part_1, jbyteArray kcv_1,
                                                       jbyteArray part_2, jbyteArray kcv_2, jbyteArray part_3,
                                                       jbyteArray kcv_3, jbyteArray kcv, jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, key_id);
    EFT_KEY_PARTS record{};
    // PutKeyParts stands last in the chain, so no key material is copied into the record when the
    // session or the key name has already been refused.
    if (!ReadHandle(env, session, &s) || key.failed() ||
        !PutKeyParts(env, {part_1, part_2, part_3}, {kcv_1, kcv_2, kcv_3}, kcv, &record)) {
      return kArgumentFailure;
    }
    const jint rv = DEFTImportKey(s, key.text(), key_type, &record, static_cast<uint32_t>(param));
    // The code is kept in `rv` so that the wipe can run between the library call and the return.
    explicit_bzero(&record, sizeof record);
    return rv;
  });
}

// Returns the raw bytes of the library's record, so the Java side has to read them by the layout
// of the C struct, and that layout depends on `param`.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DEFTExportZPK)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                             jintArray key_alg, jintArray key_len, jint param,
                                                             jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, key_id);
    auto alg = GuardJavaIntArray(env, key_alg);
    auto len = GuardJavaIntArray(env, key_len);
    if (!ReadHandle(env, session, &s) || key.failed() || !InOutIntUsable(alg) || !InOutIntUsable(len)) {
      return holder.Refuse();
    }
    // With param not 0 the library writes the form with full 8-byte check values: room for either form.
    union {
      EFT_KEY_PARTS short_form;
      EFT_KEY_PARTS_FULL_CKS full_form;
    } record{};
    const jint rv = DEFTExportZPK(s, key.text(), reinterpret_cast<int32_t *>(alg.ints()), InOutInt(len), &record,
                                  static_cast<uint32_t>(param));
    holder.Set(rv);
    jbyteArray parts = nullptr;
    // This test has to agree with the form the library writes: 0 gives the size of the short form,
    // any other value that of the full form. A wrong choice would cut off check values or add
    // bytes that do not belong to the record.
    if (rv == 0) parts = NewJavaBytes(env, &record, param == 0 ? sizeof record.short_form : sizeof record.full_form);
    // sizeof covers the whole union, so the wipe clears the larger form whichever one was written.
    explicit_bzero(&record, sizeof record);
    return parts;
  });
}

// The outputs go into the caller's arrays, and the return value carries only the code. The first
// element of encrypted_block_len gives the room in the block on entry, and the library gets it as
// an in-out value.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DEFTExportKey)(JNIEnv *env, jclass, jbyteArray session, jint export_mode,
                                                       jstring kek_id, jstring key_id, jbyteArray encrypted_block,
                                                       jintArray encrypted_block_len, jbyteArray key_check_value,
                                                       jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    // The masked mode is used both for the check-value length and for the library call, so higher
    // bits cannot make them differ.
    const jint mode = export_mode & 0xFF;
    auto kek = GuardJavaString(env, kek_id);
    auto key = GuardJavaString(env, key_id);
    auto block = GuardJavaByteArray(env, encrypted_block);
    auto block_len = GuardJavaIntArray(env, encrypted_block_len);
    auto check = GuardJavaByteArray(env, key_check_value);
    // The check value is written without a length in the call, so the array must be large enough
    // beforehand: 8 bytes in the one mode, 3 in the others.
    const jsize check_len = mode == EFT_EXPORT_JCB ? kFullCheckValue : kCheckValue;
    // The order matters: the length array must be known to have an element before ints()[0] is
    // read. An empty array is refused by the test just before that read.
    if (!ReadHandle(env, session, &s) || kek.failed() || key.failed() || !block.usable() ||
        block_len.failed() || block_len.length() < 1 || !LengthFits(block, block_len.ints()[0]) ||
        !Holds(check, check_len)) {
      return kArgumentFailure;
    }
    return DEFTExportKey(s, mode, kek.text(), key.text(), block.bytes(), InOutInt(block_len), check.bytes(),
                         static_cast<uint32_t>(param));
  });
}

// The result is a text, written by the library into `name`. Both inputs must hold 5 bytes, since
// neither is passed with a length.
JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGenerateDUKPT)(JNIEnv *env, jclass, jbyteArray session, jbyteArray ksi,
                                                           jbyteArray did_ctr, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jstring {
    HSESSIONCTX s = nullptr;
    auto key_set = GuardJavaByteArray(env, ksi);
    auto device = GuardJavaByteArray(env, did_ctr);
    if (!ReadHandle(env, session, &s) || !Holds(key_set, kKsi) || !Holds(device, kDidCtr)) return holder.Refuse();
    char name[kTextBuffer] = {};
    const jint rv = DGenerateDUKPT(s, key_set.bytes(), device.bytes(), name, static_cast<uint32_t>(param));
    holder.Set(rv);
    return rv == 0 ? NewJavaText(env, name, sizeof name) : nullptr;
  });
}

// Has neither a session nor an `rc` array, so there is no place for an error code. A refused
// argument skips the library call and leaves `name` zeroed, and Java gets a text made from that
// empty buffer.
JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGenerateBDKName)(JNIEnv *env, jclass, jbyteArray ksi, jint param) {
  char name[kTextBuffer] = {};
  // A C++ exception must not leave a native method and enter the Java VM. No WithHolder or
  // GuardedCode wraps this body, so it catches for itself.
  try {
    auto key_set = GuardJavaByteArray(env, ksi);
    if (Holds(key_set, kKsi)) DGenerateBDKName(key_set.bytes(), name, static_cast<uint32_t>(param));
  } catch (...) {
  }
  return NewJavaText(env, name, sizeof name);
}

// Works like J_1DGenerateBDKName with a second 5-byte array; it only forms the name and, unlike
// J_1DGenerateDUKPT, takes no session.
JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGenerateDUKPTName)(JNIEnv *env, jclass, jbyteArray ksi, jbyteArray did_ctr,
                                                               jint param) {
  char name[kTextBuffer] = {};
  try {
    auto key_set = GuardJavaByteArray(env, ksi);
    auto device = GuardJavaByteArray(env, did_ctr);
    // Both arrays must be long enough; if either is not, the library is not called and `name`
    // stays zeroed.
    if (Holds(key_set, kKsi) && Holds(device, kDidCtr)) {
      DGenerateDUKPTName(key_set.bytes(), device.bytes(), name, static_cast<uint32_t>(param));
    }
  } catch (...) {
  }
  return NewJavaText(env, name, sizeof name);
}

// The PIN is required here: a null one is refused, while J_1DGeneratePIN accepts it.
JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DGeneratePVV)(JNIEnv *env, jclass, jbyteArray session, jstring pgk,
                                                         jint pvki, jstring pan, jstring pin, jint param,
                                                         jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jstring {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, pgk);
    auto card = GuardJavaString(env, pan);
    auto customer = GuardJavaString(env, pin);
    if (!ReadHandle(env, session, &s) || key.failed() || card.failed() || customer.failed()) return holder.Refuse();
    char pvv[kTextBuffer] = {};
    // Only the low byte of `pvki` is passed on, so 0x101 reaches the library as 1.
    const jint rv = DGeneratePVV(s, key.text(), static_cast<uint32_t>(pvki & 0xFF), card.text(), customer.text(), pvv,
                                 static_cast<uint32_t>(param));
    holder.Set(rv);
    return rv == 0 ? NewJavaText(env, pvv, sizeof pvv) : nullptr;
  });
}

}  // extern "C"
