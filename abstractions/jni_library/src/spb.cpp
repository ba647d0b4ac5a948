// Natives of the SPB family: participants' keys, certificates and maps, and streamed message protection.
#include <cstring>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

namespace {

// Object names the library writes into a buffer of the caller (it needs 50 bytes).
constexpr size_t kNameBuffer = 64;

// A context the library made hands over to Java; should its carrier not take it, it is ended at once.
auto DropEncode = [](SPB_CTX **ctx) { DSPBEncodeEnd(ctx, nullptr, nullptr); };
// Each Init native hands HandOver the drop that matches its direction. A decode context is ended
// with the context pointer alone, whereas the encode drop also has to pass null for the header and
// its length, because nobody is left to receive them.
auto DropDecode = [](SPB_CTX **ctx) { DSPBDecodeEnd(ctx); };

// The End natives: the library releases the context whatever the outcome, so the carrier is zeroed whenever
// the context is gone, and a released context is never used again.
template <typename End>
jint EndStream(JNIEnv *env, jbyteArray carrier, End end) {
  SPB_CTX *ctx = nullptr;
  if (!ReadHandle(env, carrier, &ctx)) return kArgumentFailure;
  // Noted before the call because `end` takes the address of `ctx` and may clear it. Without the
  // note, a context released just now would look the same as a carrier that was already empty.
  const bool had_context = ctx != nullptr;
  const jint rv = end(&ctx);
  // A null `ctx` after the call is the sign that the library let the context go, whatever `rv`
  // says. For example, a first End that clears `ctx` zeroes the carrier, and a second End then
  // reads null from it, so `had_context` is false and the carrier is not written again. If `ctx`
  // is still set, the carrier keeps its handle and End can be called again.
  if (had_context && ctx == nullptr) ZeroHandle(env, carrier);
  return rv;
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DSPBCalculateObjectId)(JNIEnv *env, jclass, jstring ispb, jstring domain,
                                                                  jint key_type, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jstring {
    auto id = GuardJavaString(env, ispb);
    auto dom = GuardJavaString(env, domain);
    // Both texts are tested before the library is called, so a string that could not be read ends
    // in a refusal recorded through `rc` and is not passed on as if it had been left out.
    if (!id.usable() || !dom.usable()) return holder.Refuse();
    char out[kNameBuffer] = {};
    const jint rv = DSPBCalculateObjectId(OptionalText(id), OptionalText(dom), static_cast<uint32_t>(key_type), out,
                                          static_cast<uint32_t>(param));
    // The library's code is stored before the Java string is built, so the caller still gets it if
    // creating the string fails. On a nonzero code the buffer is ignored and the result is null.
    holder.Set(rv);
    return rv == 0 ? NewJavaText(env, out, sizeof out) : nullptr;
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DSPBGetCertificate)(JNIEnv *env, jclass, jbyteArray session,
                                                                  jstring cert_id, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, cert_id);
    if (!ReadHandle(env, session, &s) || !id.usable()) return holder.Refuse();
    // The library supplies the certificate's buffer and length through `lib` and `len`, and
    // LibraryOwnedOutput turns them into the Java array. The lambda captures `s` and `id` by
    // reference, so both have to stay alive in this scope until it returns.
    return LibraryOwnedOutput(env, holder, [&](uint8_t **lib, uint32_t *len) {
      return DSPBGetCertificate(s, OptionalText(id), lib, len, static_cast<uint32_t>(param));
    });
  });
}

JNIEXPORT jstring JNICALL JAVA_NATIVE(J_1DSPBGenerateKey)(JNIEnv *env, jclass, jbyteArray session, jstring id,
                                                            jint key_param, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jstring {
    HSESSIONCTX s = nullptr;
    auto participant = GuardJavaString(env, id);
    if (!ReadHandle(env, session, &s) || !participant.usable()) return holder.Refuse();
    // The id of the new key comes back as text in this buffer, not as a status. It starts zeroed,
    // and its full size goes to NewJavaText as the limit for reading it.
    char name[kNameBuffer] = {};
    const jint rv = DSPBGenerateKey(s, OptionalText(participant), name, static_cast<uint32_t>(key_param),
                                    static_cast<uint32_t>(param));
    holder.Set(rv);
    return rv == 0 ? NewJavaText(env, name, sizeof name) : nullptr;
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DSPBGenerateCSR)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                               jint version, jstring distinguished_name,
                                                               jint out_type, jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, key_id);
    auto dn = GuardJavaString(env, distinguished_name);
    if (!ReadHandle(env, session, &s) || !key.usable() || !dn.usable()) return holder.Refuse();
    return LibraryOwnedOutput(env, holder, [&](uint8_t **lib, uint32_t *len) {
      // Here the length pointer comes before the buffer pointer, the reverse of
      // DSPBGetCertificate, although the lambda's own parameters keep the same order in both
      // natives.
      return DSPBGenerateCSR(s, OptionalText(key), static_cast<uint8_t>(version), OptionalText(dn),
                             static_cast<uint32_t>(out_type), len, lib, static_cast<uint32_t>(param));
    });
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBImportPKCS12)(JNIEnv *env, jclass, jbyteArray session, jint activate,
                                                          jstring user_id, jstring pkcs12_file_path,
                                                          jstring pkcs12_password, jstring domain,
                                                          jint key_attributes) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    auto path = GuardJavaString(env, pkcs12_file_path);
    auto pass = GuardJavaString(env, pkcs12_password);
    auto dom = GuardJavaString(env, domain);
    // All four texts and the session must pass before anything is imported. The PKCS#12 content
    // itself does not cross JNI: the library receives a path and a password as text.
    if (!ReadHandle(env, session, &s) || !user.usable() || !path.usable() || !pass.usable() || !dom.usable()) {
      return kArgumentFailure;
    }
    // `activate` is cut to its low byte, so 1 stays 1 but 256 would arrive as 0.
    return DSPBImportPKCS12(s, static_cast<uint8_t>(activate), OptionalText(user), OptionalText(path),
                            OptionalText(pass), OptionalText(dom), static_cast<uint32_t>(key_attributes));
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBImportCertificate)(JNIEnv *env, jclass, jbyteArray session, jint activate,
                                                               jstring user_id, jbyteArray certificate,
                                                               jint certificate_len, jstring domain, jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto user = GuardJavaString(env, user_id);
    auto cert = GuardJavaByteArray(env, certificate);
    auto dom = GuardJavaString(env, domain);
    // The length is compared with the array while it is still signed. The later cast to uint32_t
    // would turn -1 into 4294967295, so this test has to stay ahead of the call, and
    // `cert.failed()` ahead of the test.
    if (!ReadHandle(env, session, &s) || !user.usable() || cert.failed() || !LengthFits(cert, certificate_len) ||
        !dom.usable()) {
      return kArgumentFailure;
    }
    return DSPBImportCertificate(s, static_cast<uint8_t>(activate), OptionalText(user), cert.bytes(),
                                 static_cast<uint32_t>(certificate_len), OptionalText(dom), param);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBActivateCertificate)(JNIEnv *env, jclass, jbyteArray session,
                                                                 jstring cert_id, jstring domain, jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, cert_id);
    auto dom = GuardJavaString(env, domain);
    if (!ReadHandle(env, session, &s) || !id.usable() || !dom.usable()) return kArgumentFailure;
    return DSPBActivateCertificate(s, OptionalText(id), OptionalText(dom), param);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBSetISPBMap)(JNIEnv *env, jclass, jbyteArray session, jstring ispb,
                                                        jstring key_id, jstring cert_id, jint param) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, ispb);
    auto key = GuardJavaString(env, key_id);
    auto cert = GuardJavaString(env, cert_id);
    if (!ReadHandle(env, session, &s) || !id.usable() || !key.usable() || !cert.usable()) return kArgumentFailure;
    // The ISPB, the key id and the certificate id are all plain text, so the compiler would accept
    // them in a wrong order. Keep the sequence used here.
    return DSPBSetISPBMap(s, OptionalText(id), OptionalText(key), OptionalText(cert), param);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBEncodeInit)(JNIEnv *env, jclass, jbyteArray session, jstring source_ispb,
                                                        jstring dest_ispb, jint total_data_len, jint error_code_c3,
                                                        jint special_treatment_c4, jbyteArray ctx, jint flags) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto source = GuardJavaString(env, source_ispb);
    auto dest = GuardJavaString(env, dest_ispb);
    // The carrier is checked before the context exists. An array that cannot hold a handle is
    // refused while there is nothing to release yet.
    if (!ReadHandle(env, session, &s) || !source.usable() || !dest.usable() || !CanHoldHandle(env, ctx)) {
      return kArgumentFailure;
    }
    SPB_CTX *context = nullptr;
    const jint rv = DSPBEncodeInit(s, OptionalText(source), OptionalText(dest), static_cast<uint32_t>(total_data_len),
                                   static_cast<uint8_t>(error_code_c3), static_cast<uint8_t>(special_treatment_c4),
                                   &context, flags);
    // HandOver gets the library's code together with the new context, so storing the handle and
    // dropping a context that cannot be stored are settled in one place. This native does not
    // touch `context` afterwards.
    return HandOver(env, ctx, rv, &context, DropEncode);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBEncodeCont)(JNIEnv *env, jclass, jbyteArray ctx, jbyteArray data_in,
                                                        jint data_in_len, jbyteArray data_out,
                                                        jintArray data_out_len) {
  return GuardedCode([&]() -> jint {
    SPB_CTX *context = nullptr;
    auto in = GuardJavaByteArray(env, data_in);
    auto out = GuardJavaByteArray(env, data_out);
    auto out_len = GuardJavaIntArray(env, data_out_len);
    // The order of these tests matters: element 0 of `out_len` is read after the array has proved
    // usable and not null. That element is the output capacity claimed by the caller and must fit
    // `data_out`; a claim of 100 for a 64-byte array has to be refused, since the library writes
    // straight into that array.
    if (!ReadHandle(env, ctx, &context) || in.failed() || !LengthFits(in, data_in_len) || out.failed() ||
        !InOutIntUsable(out_len) || (!out_len.is_null() && !LengthFits(out, out_len.ints()[0]))) {
      return kArgumentFailure;
    }
    // The context is passed by value, so a streaming step cannot clear the handle and the carrier
    // is left alone. Releasing it is the job of the End native.
    return DSPBEncodeCont(context, in.bytes(), static_cast<uint32_t>(data_in_len), out.bytes(), InOutInt(out_len));
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBEncodeEnd)(JNIEnv *env, jclass, jbyteArray ctx, jbyteArray spb_header,
                                                       jintArray spb_header_len) {
  return GuardedCode([&]() -> jint {
    auto header = GuardJavaByteArray(env, spb_header);
    auto header_len = GuardJavaIntArray(env, spb_header_len);
    // These checks come before EndStream on purpose. A bad header buffer is refused while the
    // context is still alive, so the caller can repeat the End with a proper buffer and not lose
    // the stream.
    if (header.failed() || !InOutIntUsable(header_len) ||
        (!header_len.is_null() && !LengthFits(header, header_len.ints()[0]))) {
      return kArgumentFailure;
    }
    // The lambda binds the header arguments so that the three-argument library call fits the
    // one-argument `end` that EndStream expects.
    return EndStream(env, ctx, [&](SPB_CTX **c) { return DSPBEncodeEnd(c, header.bytes(), InOutInt(header_len)); });
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBDecodeInit)(JNIEnv *env, jclass, jbyteArray session, jstring source_ispb,
                                                        jstring dest_ispb, jbyteArray header, jint header_len,
                                                        jint accept_expired_cert, jint auto_update_cert,
                                                        jint message_data_len, jbyteArray ctx, jint flags) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto source = GuardJavaString(env, source_ispb);
    auto dest = GuardJavaString(env, dest_ispb);
    auto head = GuardJavaByteArray(env, header);
    // Unlike encoding, which produces its header at the end, decoding needs the header at the
    // start, so its bytes and length are checked here together with the carrier.
    if (!ReadHandle(env, session, &s) || !source.usable() || !dest.usable() || head.failed() ||
        !LengthFits(head, header_len) || !CanHoldHandle(env, ctx)) {
      return kArgumentFailure;
    }
    SPB_CTX *context = nullptr;
    const jint rv = DSPBDecodeInit(s, OptionalText(source), OptionalText(dest), head.bytes(),
                                   static_cast<uint32_t>(header_len), static_cast<uint8_t>(accept_expired_cert),
                                   static_cast<uint8_t>(auto_update_cert), static_cast<uint32_t>(message_data_len),
                                   &context, flags);
    return HandOver(env, ctx, rv, &context, DropDecode);
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DSPBDecodeCont)(JNIEnv *env, jclass, jbyteArray ctx, jbyteArray data_in,
                                                              jint data_in_len, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    SPB_CTX *context = nullptr;
    auto in = GuardJavaByteArray(env, data_in);
    if (!ReadHandle(env, ctx, &context) || in.failed() || !LengthFits(in, data_in_len)) return holder.Refuse();
    uint8_t *part = nullptr;  // inside the context: the library's
    uint32_t len = 0;
    const jint rv = DSPBDecodeCont(context, in.bytes(), static_cast<uint32_t>(data_in_len), &part, &len);
    holder.Set(rv);
    // The bytes are copied into a new Java array at once because `part` points into memory owned
    // by the context. A null `part` with code 0 gives length 0, so a step without output is not
    // read through a null pointer.
    return rv == 0 ? NewJavaBytes(env, part, part == nullptr ? 0 : len) : nullptr;
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSPBDecodeEnd)(JNIEnv *env, jclass, jbyteArray ctx) {
  // Decoding has no closing output, so the library function already has the shape EndStream needs
  // and is passed as it is.
  return EndStream(env, ctx, DSPBDecodeEnd);
}

}  // extern "C"
