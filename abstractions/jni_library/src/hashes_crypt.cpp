// Natives of hashes, signatures, encryption, random data, XML signatures, PKCS #7 and CRL checks.
#include <cstring>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

namespace {

// Checks Java arguments, passes them to the client library and returns its answer as a code or a
// byte array. Natives that return an array run under WithHolder and put the code in element 0 of
// rc. Views are taken inside the body, so their guards outlive the library call and write changed
// arrays back when the body ends. New hash handles go through HandOver, which uses DropHash if the
// carrier cannot take them. Output bytes come either from a size query followed by a second call,
// or from a block the library allocates and LibraryOwnedOutput copies and frees.
auto DropHash = [](HHASHCTX *hash) { DDestroyHash(hash); };

}  // namespace

extern "C" {

// A null key array is not an error: ReadHandle turns it into a null key handle, which the library
// receives as such. The hash carrier is tested before the call, so an array shorter than 8 bytes
// is refused before a hash object exists.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DCreateHash)(JNIEnv *env, jclass, jbyteArray session, jint alg_id,
                                                     jbyteArray key, jint flags, jbyteArray hash) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    HKEYCTX k = nullptr;
    if (!ReadHandle(env, session, &s) || !ReadHandle(env, key, &k) || !CanHoldHandle(env, hash)) {
      return kArgumentFailure;
    }
    HHASHCTX h = nullptr;
    jint rv = DCreateHash(s, static_cast<uint32_t>(alg_id), k, static_cast<uint32_t>(flags), &h);
    return HandOver(env, hash, rv, &h, DropHash);
  });
}

// HASH_CTX has to be named because the template cannot deduce the handle type from its arguments.
// After a success the carrier reads back as a null handle; after a failure it still holds the old
// one, so the call can be repeated.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DDestroyHash)(JNIEnv *env, jclass, jbyteArray hash) {
  return ReleaseThroughCarrier<HASH_CTX>(env, hash, DDestroyHash);
}

// The source handle stays valid and both hashes have to be destroyed separately. If the same array
// is given twice, the copy's handle overwrites the source's, which Java then no longer has.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DuplicateHash)(JNIEnv *env, jclass, jbyteArray hash, jint flags,
                                                       jbyteArray new_hash) {
  return GuardedCode([&]() -> jint {
    HHASHCTX h = nullptr;
    if (!ReadHandle(env, hash, &h) || !CanHoldHandle(env, new_hash)) return kArgumentFailure;
    HHASHCTX copy = nullptr;
    jint rv = DDuplicateHash(h, static_cast<uint32_t>(flags), &copy);
    return HandOver(env, new_hash, rv, &copy, DropHash);
  });
}

// Hashes the first data_len bytes: with an array of 10 and a data_len of 4, the last 6 are left
// out, while 11 is refused. A null array passes the check with a non-negative length, and the
// library then gets a null pointer with that length.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DHashData___3B_3BII)(JNIEnv *env, jclass, jbyteArray hash, jbyteArray data,
                                                             jint data_len, jint flags) {
  return GuardedCode([&]() -> jint {
    HHASHCTX h = nullptr;
    auto bytes = GuardJavaByteArray(env, data);
    if (!ReadHandle(env, hash, &h) || !LengthFits(bytes, data_len)) return kArgumentFailure;
    return DHashData(h, bytes.bytes(), static_cast<uint32_t>(data_len), static_cast<uint32_t>(flags));
  });
}

// Unlike the form without an offset, this one refuses a null array, because the offset is added to
// the view's pointer. For 10 bytes and offset 6, a data_len of 4 fits and 5 does not. RangeFits
// adds in 64 bits, so a large offset cannot wrap round to a small sum.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DHashData___3B_3BIII)(JNIEnv *env, jclass, jbyteArray hash, jbyteArray data,
                                                              jint offset, jint data_len, jint flags) {
  return GuardedCode([&]() -> jint {
    HHASHCTX h = nullptr;
    auto bytes = GuardJavaByteArray(env, data);
    if (!ReadHandle(env, hash, &h) || !RangeFits(bytes, offset, data_len)) return kArgumentFailure;
    return DHashData(h, bytes.bytes() + offset, static_cast<uint32_t>(data_len), static_cast<uint32_t>(flags));
  });
}

// The value is handed over as raw bytes, without regard to param; what they have to contain is for
// the library to decide. A null array reaches it as a null pointer.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSetHashParam)(JNIEnv *env, jclass, jbyteArray hash, jint param,
                                                       jbyteArray data, jint data_len, jint flags) {
  return GuardedCode([&]() -> jint {
    HHASHCTX h = nullptr;
    auto bytes = GuardJavaByteArray(env, data);
    if (!ReadHandle(env, hash, &h) || !LengthFits(bytes, data_len)) return kArgumentFailure;
    return DSetHashParam(h, static_cast<uint32_t>(param), bytes.bytes(), static_cast<uint32_t>(data_len),
                         static_cast<uint32_t>(flags));
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGetHashParam)(JNIEnv *env, jclass, jbyteArray hash, jint param, jint,
                                                             jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HHASHCTX h = nullptr;
    if (!ReadHandle(env, hash, &h)) {
      return holder.Refuse();
    }
    // The size query answers 0 for the value and D_MORE_DATA for the fixed-size parameters.
    uint32_t len = 0;
    jint rv = DGetHashParam(h, static_cast<uint32_t>(param), nullptr, &len, 0);
    if (rv != 0 && rv != D_MORE_DATA) {
      holder.Set(rv);
      return nullptr;
    }
    // The library counts in 32 unsigned bits, but a Java array length is signed; a larger size
    // would turn negative in the cast.
    if (len > 0x7FFFFFFFu) {
      return holder.Refuse();
    }
    // Keeps the announced size, because the second call overwrites len with the count written. If
    // 64 was announced and 20 written, a new array of 20 is returned instead of out.
    const uint32_t room = len;
    jbyteArray out = env->NewByteArray(static_cast<jsize>(room));
    if (out == nullptr) return nullptr;
    // The library writes through a view of the result array itself. The guard is released as the
    // body returns, and that is what makes the bytes visible in out.
    auto view = GuardJavaByteArray(env, out);
    if (view.failed()) return nullptr;
    rv = DGetHashParam(h, static_cast<uint32_t>(param), view.bytes(), &len, 0);
    holder.Set(rv);
    if (rv != 0) return nullptr;
    // A value shorter than announced: exactly the bytes written.
    return len < room ? NewJavaBytes(env, view.bytes(), len) : out;
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DSignHash)(JNIEnv *env, jclass, jbyteArray hash, jbyteArray key,
                                                         jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HHASHCTX h = nullptr;
    HKEYCTX k = nullptr;
    if (!ReadHandle(env, hash, &h) || !ReadHandle(env, key, &k)) {
      return holder.Refuse();
    }
    uint32_t len = 0;
    jint rv = DSignHash(h, k, static_cast<uint32_t>(flags), nullptr, &len);
    // Only D_MORE_DATA leads on to signing. Other codes, 0 included, go into the holder with a
    // null result, since the query itself produces no signature.
    if (rv != D_MORE_DATA) {
      holder.Set(rv);
      return nullptr;
    }
    // At least one byte is requested, so a length of 0 does not become a request for an empty
    // block.
    auto *signature = static_cast<uint8_t *>(DAlloc(len > 0 ? len : 1));
    if (signature == nullptr) {
      return holder.Refuse();
    }
    rv = DSignHash(h, k, static_cast<uint32_t>(flags), signature, &len);
    holder.Set(rv);
    // len now holds the count from the second call, so a signature shorter than the announced size
    // gives an array without spare bytes at its end. The copy is finished before the block is
    // freed.
    jbyteArray out = rv == 0 ? NewJavaBytes(env, signature, len) : nullptr;
    DFree(signature);
    return out;
  });
}

// signature_len may be shorter than the array, in which case only that prefix is verified. The
// library's code is the verdict, and a refused argument gives kArgumentFailure through the same
// return value.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DVerifySignature)(JNIEnv *env, jclass, jbyteArray hash, jbyteArray signature,
                                                          jint signature_len, jbyteArray key, jint flags) {
  return GuardedCode([&]() -> jint {
    HHASHCTX h = nullptr;
    HKEYCTX k = nullptr;
    auto sig = GuardJavaByteArray(env, signature);
    if (!ReadHandle(env, hash, &h) || !ReadHandle(env, key, &k) || !LengthFits(sig, signature_len)) {
      return kArgumentFailure;
    }
    return DVerifySignature(h, sig.bytes(), static_cast<uint32_t>(signature_len), k, static_cast<uint32_t>(flags));
  });
}

// Encrypts in place: data holds the input and receives the output, and data_len[0] goes in as the
// input length. With an array of 32, a data_len[0] of 20 and a buffer_len of 32, the library has
// 12 bytes to grow into; a data_len[0] of 33 is refused. InOutIntUsable has to be tested before
// ints()[0] is read, because an empty array has no such element.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DEncrypt___3B_3BII_3BI_3I)(JNIEnv *env, jclass, jbyteArray key,
                                                                   jbyteArray hash, jint final_, jint flags,
                                                                   jbyteArray data, jint buffer_len,
                                                                   jintArray data_len) {
  return GuardedCode([&]() -> jint {
    HKEYCTX k = nullptr;
    HHASHCTX h = nullptr;
    auto bytes = GuardJavaByteArray(env, data);
    auto len = GuardJavaIntArray(env, data_len);
    // The library reads data_len[0] bytes and writes up to buffer_len bytes of the array.
    if (!ReadHandle(env, key, &k) || !ReadHandle(env, hash, &h) || !InOutIntUsable(len) ||
        !LengthFits(bytes, buffer_len) || (!len.is_null() && !LengthFits(bytes, len.ints()[0]))) {
      return kArgumentFailure;
    }
    return DEncrypt(k, h, final_, static_cast<uint32_t>(flags), bytes.bytes(), InOutInt(len),
                    static_cast<uint32_t>(buffer_len));
  });
}

// The result goes into a new array and the input range is only read, so Java's data keeps its
// content. A null data array is refused even for a length of 0.
JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DEncrypt___3B_3BII_3BII_3I)(JNIEnv *env, jclass, jbyteArray key,
                                                                          jbyteArray hash, jint final_, jint flags,
                                                                          jbyteArray data, jint offset, jint length,
                                                                          jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HKEYCTX k = nullptr;
    HHASHCTX h = nullptr;
    auto bytes = GuardJavaByteArray(env, data);
    if (!ReadHandle(env, key, &k) || !ReadHandle(env, hash, &h) || !RangeFits(bytes, offset, length)) {
      return holder.Refuse();
    }
    // A final call may grow the data by its padding: ask for the length first.
    uint32_t room = static_cast<uint32_t>(length);
    // A call that is not final skips the query and gets exactly length bytes of room.
    if (final_ != 0) {
      // room goes in as the input length and comes back as the size needed. If the library answers
      // 32 for 20 bytes, the output array gets 32.
      jint rv = DEncrypt(k, h, final_, static_cast<uint32_t>(flags), nullptr, &room, 0);
      if (rv != 0 && rv != D_MORE_DATA) {
        holder.Set(rv);
        return nullptr;
      }
      // The input is copied into the output array before it is encrypted, so the room must not
      // drop below length, whatever the query answered.
      if (room < static_cast<uint32_t>(length)) room = static_cast<uint32_t>(length);
    }
    jbyteArray out = env->NewByteArray(static_cast<jsize>(room));
    if (out == nullptr) return nullptr;
    // Separate from room because the library uses it both ways: the input length on entry, the
    // count written on return.
    uint32_t n = static_cast<uint32_t>(length);
    jint rv;
    {
      // The guard lives only in this inner block, so the view is back with the runtime, and its
      // bytes are in out, before out is returned below.
      auto view = GuardJavaByteArray(env, out);
      if (view.failed()) return nullptr;
      if (length > 0) memcpy(view.bytes(), bytes.bytes() + offset, static_cast<size_t>(length));
      // Encrypts the copy in place, with room as the limit on what may be written.
      rv = DEncrypt(k, h, final_, static_cast<uint32_t>(flags), view.bytes(), &n, room);
      if (rv == 0 && n < room) {
        // Exactly the bytes written.
        jbyteArray exact = NewJavaBytes(env, view.bytes(), n);
        holder.Set(rv);
        return exact;
      }
    }
    holder.Set(rv);
    return rv == 0 ? out : nullptr;
  });
}

// Works in place like the in-place encryption, but takes no buffer length: the one length checked
// is data_len[0], which has to lie within the array. A null data_len skips that check and reaches
// the library as null.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DDecrypt)(JNIEnv *env, jclass, jbyteArray key, jbyteArray hash, jint final_,
                                                  jint flags, jbyteArray data, jintArray data_len) {
  return GuardedCode([&]() -> jint {
    HKEYCTX k = nullptr;
    HHASHCTX h = nullptr;
    auto bytes = GuardJavaByteArray(env, data);
    auto len = GuardJavaIntArray(env, data_len);
    if (!ReadHandle(env, key, &k) || !ReadHandle(env, hash, &h) || !bytes.usable() || !InOutIntUsable(len) ||
        (!len.is_null() && !LengthFits(bytes, len.ints()[0]))) {
      return kArgumentFailure;
    }
    return DDecrypt(k, h, final_, static_cast<uint32_t>(flags), bytes.bytes(), InOutInt(len));
  });
}

// Fills the first data_len bytes and leaves the rest of the array alone. Java sees them once the
// guard's release copies the view back.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1GetRandom)(JNIEnv *env, jclass, jbyteArray session, jbyteArray data,
                                                   jint data_len) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto bytes = GuardJavaByteArray(env, data);
    if (!ReadHandle(env, session, &s) || !LengthFits(bytes, data_len)) return kArgumentFailure;
    return DGetRandom(s, bytes.bytes(), static_cast<uint32_t>(data_len));
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DSignXml)(JNIEnv *env, jclass, jbyteArray key, jbyteArray hash,
                                                        jstring cert_id, jint doc_len, jbyteArray doc,
                                                        jintArray signed_xml_len, jint filter_len, jbyteArray filter,
                                                        jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HKEYCTX k = nullptr;
    HHASHCTX h = nullptr;
    auto cert = GuardJavaString(env, cert_id);
    auto document = GuardJavaByteArray(env, doc);
    auto signed_len = GuardJavaIntArray(env, signed_xml_len);
    auto filter_bytes = GuardJavaByteArray(env, filter);
    // The certificate name and the length array are required, and failed() covers both a null
    // reference and a view that could not be had. The document and the filter only have to pass
    // LengthFits, so either may be null.
    if (!ReadHandle(env, key, &k) || !ReadHandle(env, hash, &h) || cert.failed() || !LengthFits(document, doc_len) ||
        signed_len.failed() || signed_len.length() < 1 || !LengthFits(filter_bytes, filter_len)) {
      return holder.Refuse();
    }
    // LibraryOwnedOutput supplies the block first and the length second, while DSignXml takes them
    // the other way round, so the order in the lambda matters.
    return LibraryOwnedOutput(env, holder, [&](uint8_t **lib, uint32_t *len) {
      jint rv = DSignXml(k, h, cert.text(), static_cast<uint32_t>(doc_len), document.bytes(),
                         static_cast<uint32_t>(filter_len), filter_bytes.bytes(), len, lib);
      // Written only on success, so after a failure signed_xml_len[0] keeps what Java put there.
      // It also gives the length when the byte array cannot be created afterwards.
      if (rv == 0) signed_len.ints()[0] = static_cast<jint>(*len);
      return rv;
    });
  });
}

// The result is the library's code alone, with no output array. A caller without a filter can pass
// null with a filter_len of 0, which arrives as a null pointer and 0.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DVerifySignedXml)(JNIEnv *env, jclass, jbyteArray session, jstring certs_id,
                                                          jint signed_xml_len, jbyteArray signed_xml, jint filter_len,
                                                          jbyteArray filter) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto certs = GuardJavaString(env, certs_id);
    auto document = GuardJavaByteArray(env, signed_xml);
    auto filter_bytes = GuardJavaByteArray(env, filter);
    if (!ReadHandle(env, session, &s) || certs.failed() || !LengthFits(document, signed_xml_len) ||
        !LengthFits(filter_bytes, filter_len)) {
      return kArgumentFailure;
    }
    return DVerifySignedXml(s, certs.text(), static_cast<uint32_t>(signed_xml_len), document.bytes(),
                            static_cast<uint32_t>(filter_len), filter_bytes.bytes());
  });
}

// Adds a CRL name to the plain check. A null crl is passed on as null, but a string whose view
// could not be had is refused, so that a runtime failure is not taken for a check without a CRL.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DVerifySignedXmlEx)(JNIEnv *env, jclass, jbyteArray session,
                                                            jstring certs_id, jint signed_xml_len,
                                                            jbyteArray signed_xml, jint filter_len, jbyteArray filter,
                                                            jstring crl) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto certs = GuardJavaString(env, certs_id);
    auto document = GuardJavaByteArray(env, signed_xml);
    auto filter_bytes = GuardJavaByteArray(env, filter);
    auto crl_id = GuardJavaString(env, crl);
    if (!ReadHandle(env, session, &s) || certs.failed() || !LengthFits(document, signed_xml_len) ||
        !LengthFits(filter_bytes, filter_len) || !crl_id.usable()) {
      return kArgumentFailure;
    }
    return DVerifySignedXmlEx(s, certs.text(), static_cast<uint32_t>(signed_xml_len), document.bytes(),
                              static_cast<uint32_t>(filter_len), filter_bytes.bytes(), OptionalText(crl_id));
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DPKCS7Sign)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                          jstring key_cert, jstring certs, jint mode,
                                                          jbyteArray content, jint content_len, jint param,
                                                          jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, key_id);
    auto cert = GuardJavaString(env, key_cert);
    auto chain = GuardJavaString(env, certs);
    auto bytes = GuardJavaByteArray(env, content);
    // Content has to be a real array, because bytes.failed() also refuses null, which LengthFits
    // alone would let through; an empty array with a content_len of 0 is accepted. The key name is
    // required too, while the certificate and the chain may be absent.
    if (!ReadHandle(env, session, &s) || key.failed() || !cert.usable() || !chain.usable() || bytes.failed() ||
        !LengthFits(bytes, content_len)) {
      return holder.Refuse();
    }
    // The names and the content are used inside this call, while the guards declared above still
    // hold their views.
    return LibraryOwnedOutput(env, holder, [&](uint8_t **lib, uint32_t *len) {
      return DPKCS7Sign(s, key.text(), OptionalText(cert), OptionalText(chain), static_cast<uint32_t>(mode),
                        bytes.bytes(), static_cast<uint32_t>(content_len), len, lib, static_cast<uint32_t>(param));
    });
  });
}

// All three names are required. A null reference gets the same kArgumentFailure as a string whose
// view could not be had, and the library is not called.
JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DCRLCertCheck)(JNIEnv *env, jclass, jbyteArray session, jstring crl,
                                                       jstring cert_id, jstring verify_info) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto list = GuardJavaString(env, crl);
    auto cert = GuardJavaString(env, cert_id);
    auto verify = GuardJavaString(env, verify_info);
    if (!ReadHandle(env, session, &s) || list.failed() || cert.failed() || verify.failed()) return kArgumentFailure;
    return DCRLCertCheck(s, list.text(), cert.text(), verify.text());
  });
}

}  // extern "C"
