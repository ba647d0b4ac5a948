// Natives of keys: generation, handles, parameters, import and export, PKCS #8, #10 and #12, ECDH and the EC
// information records.
#include <cstring>
#include <memory>
#include <vector>

#include "br_com_vorrandis_QelvoJavaLib.h"
#include "frame.h"

using namespace qjni;

namespace {

// The release step that the natives obtaining a key context pass to HandOver. It destroys with
// flags 0, while J_DDestroyKey takes its flags from Java.
auto DropKey = [](HKEYCTX *key) { DDestroyKey(key, 0); };

// Size query, a buffer of the library's allocator of that size, the same call again, the bytes into a new
// byte[] (the buffer is wiped as DFree releases it: it may hold key material).
template <typename Call>
jbyteArray SizedLibraryOutput(JNIEnv *env, ResultHolder &holder, Call call) {
  // The callable runs twice with the same captured arguments, so it must be repeatable. Its
  // pointer argument is null in the first run, and the length goes in and out through len.
  uint32_t len = 0;
  jint rv = call(nullptr, &len);
  // A size query may report D_MORE_DATA instead of 0. Both mean that len now holds the size;
  // another code ends the work before anything is allocated.
  if (rv != 0 && rv != D_MORE_DATA) {
    holder.Set(rv);
    return nullptr;
  }
  // Asks for at least one byte, so a size of 0 still yields a real pointer and the second call
  // cannot be mistaken for another size query.
  auto *buffer = static_cast<uint8_t *>(DAlloc(len > 0 ? len : 1));
  if (buffer == nullptr) {
    return holder.Refuse();
  }
  // On entry len is the announced size, and on return it is what the library wrote. The Java array
  // is made from the second value.
  rv = call(buffer, &len);
  holder.Set(rv);
  jbyteArray out = rv == 0 ? NewJavaBytes(env, buffer, len) : nullptr;
  // The bytes must be in the Java array before this point. A failed second call also comes through
  // here, because it sets out to null instead of returning early.
  DFree(buffer);
  return out;
}

// The EC information record's numbers in the order Java receives them: fields 2, 3, 4, 5, 1, 6, 7, 8 (and 9)
// of the record.
std::vector<const EC_NUMBER *> JavaOrder(const EC_PRIVATE_KEY_INFO &r) {
  // The pointers lead into r itself, so the record must stay alive and unchanged until EcInfoTexts
  // has copied the numbers.
  return {&r.a, &r.b, &r.cofactor, &r.order, &r.p, &r.gx, &r.gy, &r.private_value};
}
// The overload is picked by the record type. Indexes 0 to 6 mean the same in both, with p at index
// 4 after the order; index 7 is the private value there and public_x here, and index 8 exists only
// here.
std::vector<const EC_NUMBER *> JavaOrder(const EC_KEY_INFO &r) {
  return {&r.a, &r.b, &r.cofactor, &r.order, &r.p, &r.gx, &r.gy, &r.public_x, &r.public_y};
}

jobjectArray EcInfoTexts(JNIEnv *env, const std::vector<const EC_NUMBER *> &fields) {
  std::vector<std::string> texts;
  for (const EC_NUMBER *n : fields) {
    // The text is built from a pointer and a length, so it needs no terminating zero. A len beyond
    // the field's capacity is cut to that capacity, which keeps the copy inside value.
    texts.emplace_back(reinterpret_cast<const char *>(n->value), n->len < sizeof n->value ? n->len : sizeof n->value);
  }
  return NewJavaStringArray(env, texts);
}

// Shared body of the two key-to-info natives. Record has to be the type that call fills, since it
// also selects the JavaOrder overload and so the number of strings Java receives.
template <typename Record, typename Call>
jobjectArray EcKeyInfo(JNIEnv *env, jbyteArray ec, jint ec_len, jint in_form, jintArray alg_id, jint out_form,
                       jint reserved, jintArray rc, Call call) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jobjectArray {
    auto der = GuardJavaByteArray(env, ec);
    auto alg = GuardJavaIntArray(env, alg_id);
    // alg_id is a required output here: element 0 is written below without a further test, so an
    // empty array has to be refused before the library is called.
    if (!LengthFits(der, ec_len) || alg.failed() || alg.length() < 1) {
      return holder.Refuse();
    }
    // make_unique value-initialises the record, so the numbers do not start out as leftover heap
    // bytes.
    auto record = std::make_unique<Record>();
    jint rv = call(der.bytes(), static_cast<uint32_t>(ec_len), static_cast<uint32_t>(in_form), record.get(),
                   static_cast<uint32_t>(out_form), static_cast<uint32_t>(reserved));
    if (rv == 0 && out_form == EC_INFO_POINT) {
      // The point form hands back a block of the library in place of the numbers.
      EC_POINT_INFO point;
      // In this form the start of the record holds an EC_POINT_INFO. Copying it out with memcpy
      // avoids reading one type through a pointer to another. The record is cleared afterwards, or
      // the pointer's bytes would be taken for lengths and digits and sent to Java.
      memcpy(&point, record.get(), sizeof point);
      DFree(point.point);
      *record = Record{};
    }
    holder.Set(rv);
    if (rv != 0) return nullptr;
    // Written only after success, so a failed call leaves the caller's element as it was. In the
    // point form it receives the field type of the cleared record.
    alg.ints()[0] = record->field_type;
    return EcInfoTexts(env, JavaOrder(*record));
  });
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGenerateKey)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                      jint alg_id, jint flags, jbyteArray key) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, key_id);
    // The output array is checked before the key is generated, so that a key is not made with
    // nowhere to put its handle. Two pairs recur in these natives: usable() with OptionalText()
    // where a string may be null, and failed() with text() where it is passed directly.
    if (!ReadHandle(env, session, &s) || !id.usable() || !CanHoldHandle(env, key)) return kArgumentFailure;
    HKEYCTX k = nullptr;
    jint rv = DGenerateKey(s, OptionalText(id), static_cast<uint32_t>(alg_id), static_cast<uint32_t>(flags), &k);
    return HandOver(env, key, rv, &k, DropKey);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGetUserKey)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                     jint flags, jbyteArray key) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, key_id);
    // The offline flag would have the library read the name's bytes as a GET_USR_KEY_OFFLINE record (its
    // pointer included): the offline form is J_DGetUserKeyOffline, which builds that record itself.
    if ((flags & GET_USR_KEY_OFFLINE_FLAG) != 0) return kArgumentFailure;
    // Unlike in J_DGenerateKey, the name is passed directly and not as an optional text.
    if (!ReadHandle(env, session, &s) || id.failed() || !CanHoldHandle(env, key)) return kArgumentFailure;
    HKEYCTX k = nullptr;
    jint rv = DGetUserKey(s, id.text(), static_cast<uint32_t>(flags), &k);
    return HandOver(env, key, rv, &k, DropKey);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGetUserKeyOffline)(JNIEnv *env, jclass, jbyteArray session,
                                                            jstring key_id, jint alg_id, jint reserved,
                                                            jbyteArray key_data, jint key_data_len, jint flags,
                                                            jbyteArray key) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, key_id);
    auto data = GuardJavaByteArray(env, key_data);
    if (!ReadHandle(env, session, &s) || id.failed() || !LengthFits(data, key_data_len) ||
        !CanHoldHandle(env, key)) {
      return kArgumentFailure;
    }
    // The zero start supplies the end of a short name: "abc" copies 3 bytes and the rest of key_id
    // stays zero. The copy length is limited to D_KEY_ID_FIELD_LEN, so a longer name cannot run
    // into the fields after it.
    GET_USR_KEY_OFFLINE record{};
    memcpy(record.key_id, id.text(), strnlen(id.text(), D_KEY_ID_FIELD_LEN));
    record.alg_id = alg_id;
    record.attributes = flags;
    // Just the low byte counts, as for a Java boolean: 1 stays 1, and 0x100 becomes 0.
    record.temporary = reserved & 0xFF;
    // The record borrows the guard's bytes, so data must stay in scope until DGetUserKey has
    // returned.
    record.key_data = data.bytes();
    record.key_data_len = static_cast<uint32_t>(key_data_len);
    HKEYCTX k = nullptr;
    // The record travels through the parameter that otherwise carries the name, and the offline
    // flag in flags decides which of the two the library reads. The flags are passed on unchanged,
    // here and in record.attributes.
    jint rv = DGetUserKey(s, reinterpret_cast<const char *>(&record), static_cast<uint32_t>(flags), &k);
    return HandOver(env, key, rv, &k, DropKey);
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DDestroyKey)(JNIEnv *env, jclass, jbyteArray key, jint flags) {
  return ReleaseThroughCarrier<KEY_CTX>(env, key, [&](HKEYCTX *k) { return DDestroyKey(k, static_cast<uint32_t>(flags)); });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DImportKey)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                    jbyteArray kek, jint blob_type, jint alg_id, jint flags,
                                                    jbyteArray data, jint data_len, jbyteArray key) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    HKEYCTX wrapping = nullptr;
    auto id = GuardJavaString(env, key_id);
    auto bytes = GuardJavaByteArray(env, data);
    // The length check has to come before the casts below: a data_len of -1 would turn into
    // 4294967295 as an unsigned size.
    if (!ReadHandle(env, session, &s) || !ReadHandle(env, kek, &wrapping) || !id.usable() ||
        !LengthFits(bytes, data_len) || !CanHoldHandle(env, key)) {
      return kArgumentFailure;
    }
    HKEYCTX k = nullptr;
    jint rv = DImportKey(s, OptionalText(id), wrapping, static_cast<uint32_t>(blob_type),
                         static_cast<uint32_t>(alg_id), static_cast<uint32_t>(flags), bytes.bytes(),
                         static_cast<uint32_t>(data_len), &k);
    return HandOver(env, key, rv, &k, DropKey);
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DExportKey)(JNIEnv *env, jclass, jbyteArray key, jbyteArray kek,
                                                          jint blob_type, jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HKEYCTX k = nullptr, wrapping = nullptr;
    if (!ReadHandle(env, key, &k) || !ReadHandle(env, kek, &wrapping)) {
      return holder.Refuse();
    }
    // SizedLibraryOutput runs this once with a null out to learn the size and once to export, so
    // both handles and both options must be the same in each run, as the captures ensure.
    return SizedLibraryOutput(env, holder, [&](uint8_t *out, uint32_t *len) {
      return DExportKey(k, wrapping, static_cast<uint32_t>(blob_type), static_cast<uint32_t>(flags), out, len);
    });
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DSetKeyParam)(JNIEnv *env, jclass, jbyteArray key, jint param,
                                                      jbyteArray data, jint data_len, jint value, jint flag, jint,
                                                      jint flags) {
  return GuardedCode([&]() -> jint {
    HKEYCTX k = nullptr;
    if (!ReadHandle(env, key, &k)) return kArgumentFailure;
    // Java passes one argument for each kind of value, and param decides which is read: value for
    // numbers, data with data_len for bytes, flag for switches. The others are ignored, so they
    // need no checks outside their own case.
    switch (param) {
      case DKP_ALGID:
      case DKP_PADDING:
      case DKP_MODE:
      case DKP_KEYLEN:
        return DSetKeyParam(k, static_cast<uint32_t>(param), &value, sizeof value, static_cast<uint32_t>(flags));
      case DKP_IV:
      case DKP_SESSION: {
        auto bytes = GuardJavaByteArray(env, data);
        if (!LengthFits(bytes, data_len)) return kArgumentFailure;
        return DSetKeyParam(k, static_cast<uint32_t>(param), bytes.bytes(), static_cast<uint32_t>(data_len),
                            static_cast<uint32_t>(flags));
      }
      case DKP_READ_LOCK:
      case DKP_BLOCKED: {
        // The library receives a four-byte integer even for a switch. The mask keeps the low byte
        // of flag, so 0x101 is sent as 1.
        const int32_t v = flag & 0xFF;
        return DSetKeyParam(k, static_cast<uint32_t>(param), &v, sizeof v, static_cast<uint32_t>(flags));
      }
      default:
        // An unlisted param is answered without calling the library, because nothing here tells
        // which argument would hold its value.
        return kParamNotHandled;
    }
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGetKeyParam)(JNIEnv *env, jclass, jbyteArray key, jint param,
                                                      jbyteArray data, jintArray data_len, jintArray value,
                                                      jbooleanArray flag, jint flags, jintArray rc) {
  // The value returned is 0 on each path and carries no information. The outcome goes to the
  // holder, and the data to the one array that suits param.
  return WithHolderValue(env, rc, [&](ResultHolder &holder) -> jint {
    HKEYCTX k = nullptr;
    if (!ReadHandle(env, key, &k)) {
      holder.Set(kArgumentFailure);
      return 0;
    }
    const auto p = static_cast<uint32_t>(param);
    const auto f = static_cast<uint32_t>(flags);
    switch (param) {
      case DKP_ALGID:
      case DKP_PADDING:
      case DKP_MODE:
      case DKP_KEYLEN: {
        auto out = GuardJavaIntArray(env, value);
        if (!InOutIntUsable(out)) {
          holder.Set(kArgumentFailure);
          return 0;
        }
        // Capacity for a single number. Together with the check on the array above, it keeps the
        // library within element 0.
        uint32_t len = sizeof(jint);
        holder.Set(DGetKeyParam(k, p, out.ints(), &len, f));
        return 0;
      }
      case DKP_IV:
      case DKP_MAP_VALUE:
      case DKP_CERT_X509_INFO:
      case DKP_SESSION:
      case DKP_KEY_ID:
      case DKP_PUB_KEY_EXP: {
        auto bytes = GuardJavaByteArray(env, data);
        auto len = GuardJavaIntArray(env, data_len);
        // Both arrays may be null. When data_len is given, its first element is the capacity the
        // library is told, so it has to fit data: 32 for a 16-byte array must not reach the call.
        if (!bytes.usable() || !InOutIntUsable(len) ||
            (!len.is_null() && !LengthFits(bytes, len.ints()[0]))) {
          holder.Set(kArgumentFailure);
          return 0;
        }
        holder.Set(DGetKeyParam(k, p, bytes.bytes(), InOutInt(len), f));
        return 0;
      }
      case DKP_READ_LOCK:
      case DKP_ENCRYPTED:
      case DKP_TEMPORARY_KEY:
      case DKP_BLOCKED: {
        auto out = GuardJavaBooleanArray(env, flag);
        // A null flag array is accepted and the answer is then dropped, but an empty one is
        // refused because element 0 is written below.
        if (!out.usable() || (!out.is_null() && out.length() < 1)) {
          holder.Set(kArgumentFailure);
          return 0;
        }
        // The library writes four bytes and a jboolean has one, so the answer goes through an int.
        // Testing it against 0 also keeps a value such as 256 true, where storing its low byte
        // would give false.
        int32_t v = 0;
        uint32_t len = sizeof v;
        jint rv = DGetKeyParam(k, p, &v, &len, f);
        holder.Set(rv);
        // This runs after a failure too. Unless the library changed v, the array then holds
        // JNI_FALSE, so the code has to be looked at first.
        if (!out.is_null()) out.booleans()[0] = v != 0 ? JNI_TRUE : JNI_FALSE;
        return 0;
      }
      default:
        return 0;
    }
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGenerateKeyMaterial)(JNIEnv *env, jclass, jbyteArray session,
                                                                    jint alg_id, jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    if (!ReadHandle(env, session, &s)) {
      return holder.Refuse();
    }
    // The material returned is what the second call writes; the first has no buffer and serves to
    // find the size.
    return SizedLibraryOutput(env, holder, [&](uint8_t *out, uint32_t *len) {
      return DGenerateKeyMaterial(s, static_cast<uint32_t>(alg_id), out, len, static_cast<uint32_t>(flags));
    });
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DPKCS8ImportKey)(JNIEnv *env, jclass, jbyteArray session, jstring key_id,
                                                         jstring secret, jint key_type, jint attributes,
                                                         jbyteArray key_envelope, jint envelope_len) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, key_id);
    auto pass = GuardJavaString(env, secret);
    auto envelope = GuardJavaByteArray(env, key_envelope);
    if (!ReadHandle(env, session, &s) || !id.usable() || !pass.usable() || !LengthFits(envelope, envelope_len)) {
      return kArgumentFailure;
    }
    // No key context comes back from this import, so the library's code is returned directly,
    // without CanHoldHandle or HandOver.
    return DPKCS8ImportKey(s, OptionalText(id), OptionalText(pass), static_cast<uint32_t>(key_type),
                           static_cast<uint32_t>(attributes), envelope.bytes(), static_cast<uint32_t>(envelope_len));
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DPKCS8ExportKey)(JNIEnv *env, jclass, jbyteArray session,
                                                               jstring key_id, jstring secret, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto id = GuardJavaString(env, key_id);
    auto pass = GuardJavaString(env, secret);
    if (!ReadHandle(env, session, &s) || id.failed() || !pass.usable()) {
      return holder.Refuse();
    }
    // Here the library supplies the block and reports its address and length, so no size query or
    // DAlloc is needed, in contrast to J_DExportKey.
    return LibraryOwnedOutput(env, holder, [&](uint8_t **lib, uint32_t *len) {
      return DPKCS8ExportKey(s, id.text(), OptionalText(pass), lib, len);
    });
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DImportPKCS12)(JNIEnv *env, jclass, jbyteArray session, jstring path,
                                                       jstring password, jstring key_id, jint key_attributes,
                                                       jstring cert_id) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto file = GuardJavaString(env, path);
    auto pass = GuardJavaString(env, password);
    auto key = GuardJavaString(env, key_id);
    auto cert = GuardJavaString(env, cert_id);
    // The path, password and both names are passed directly, so one text that failed stops the
    // import before the library is called.
    if (!ReadHandle(env, session, &s) || file.failed() || pass.failed() || key.failed() || cert.failed()) {
      return kArgumentFailure;
    }
    return DImportPKCS12(s, file.text(), pass.text(), key.text(), static_cast<uint32_t>(key_attributes),
                         cert.text());
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DExportPKCS12)(JNIEnv *env, jclass, jbyteArray session, jstring pwd,
                                                             jstring key_id, jstring cert_id, jstring reserved_text,
                                                             jint reserved, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto pass = GuardJavaString(env, pwd);
    auto key = GuardJavaString(env, key_id);
    auto cert = GuardJavaString(env, cert_id);
    auto text = GuardJavaString(env, reserved_text);
    // The export is looser than the import: each of the four texts may be null and is then passed
    // on as an absent option.
    if (!ReadHandle(env, session, &s) || !pass.usable() || !key.usable() || !cert.usable() || !text.usable()) {
      return holder.Refuse();
    }
    return LibraryOwnedOutput(env, holder, [&](uint8_t **lib, uint32_t *len) {
      return DExportPKCS12(s, OptionalText(pass), OptionalText(key), OptionalText(cert), OptionalText(text), lib,
                           len, static_cast<uint32_t>(reserved));
    });
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGeneratePKCS10CSR)(JNIEnv *env, jclass, jbyteArray session,
                                                                  jstring key_id, jint version,
                                                                  jstring distinguished_name, jint out_type,
                                                                  jint param, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, key_id);
    auto dn = GuardJavaString(env, distinguished_name);
    // A null session array is refused explicitly here, before ReadHandle is asked.
    if (session == nullptr || !ReadHandle(env, session, &s) || key.failed() || dn.failed()) {
      return holder.Refuse();
    }
    return LibraryOwnedOutput(env, holder, [&](uint8_t **lib, uint32_t *len) {
      // This call takes the length pointer before the block pointer, the reverse of the PKCS #8
      // and #12 exports. The version is narrowed to one byte, so 256 would arrive as 0.
      return DGeneratePKCS10CSR(s, key.text(), static_cast<uint8_t>(version), dn.text(),
                                static_cast<uint32_t>(out_type), len, lib, static_cast<uint32_t>(param));
    });
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DGenEcdhKey)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                     jstring pri_key_id, jbyteArray in_data, jint in_data_len,
                                                     jbyteArray out_data, jintArray out_data_len, jint flags) {
  return GuardedCode([&]() -> jint {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, pri_key_id);
    auto in = GuardJavaByteArray(env, in_data);
    auto out = GuardJavaByteArray(env, out_data);
    auto out_len = GuardJavaIntArray(env, out_data_len);
    // With the X9.63 operation the library reads in_data as a GEN_ECDH_X9_63 record, pointers included: that
    // form is J_DGenEcdhKeyX963, which builds the record itself.
    if (static_cast<uint32_t>(op) == QX_GEN_KEY_X9_63_SHA256) return kArgumentFailure;
    // Input and output have separate rules: in_data_len must fit in_data, while out_data and its
    // length may be null. If the length is given, it is the capacity and must fit out_data.
    if (!ReadHandle(env, session, &s) || !key.usable() || !LengthFits(in, in_data_len) || !out.usable() ||
        !InOutIntUsable(out_len) || (!out_len.is_null() && !LengthFits(out, out_len.ints()[0]))) {
      return kArgumentFailure;
    }
    return DGenEcdhKey(s, static_cast<uint32_t>(op), OptionalText(key), in.bytes(), static_cast<uint32_t>(in_data_len),
                       out.bytes(), InOutInt(out_len), static_cast<uint32_t>(flags));
  });
}

JNIEXPORT jbyteArray JNICALL JAVA_NATIVE(J_1DGenEcdhKeyX963)(JNIEnv *env, jclass, jbyteArray session, jint op,
                                                               jstring pri_key_id, jstring target_key_id,
                                                               jint value_1, jint value_2, jbyteArray data_1,
                                                               jbyteArray data_2, jint flags, jintArray rc) {
  return WithHolder(env, rc, [&](ResultHolder &holder) -> jbyteArray {
    HSESSIONCTX s = nullptr;
    auto key = GuardJavaString(env, pri_key_id);
    auto target = GuardJavaString(env, target_key_id);
    auto first = GuardJavaByteArray(env, data_1);
    auto second = GuardJavaByteArray(env, data_2);
    if (!ReadHandle(env, session, &s) || key.failed() || !target.usable() || first.failed() || second.failed()) {
      return holder.Refuse();
    }
    GEN_ECDH_X9_63 record{};
    // The target name decides where the result goes. Without one, the target fields stay zero,
    // value_1 and value_2 are ignored, and the derived bytes are returned to Java.
    const bool has_target = !target.is_null();
    if (has_target) {
      // strnlen stops at the field's size, so a long name cannot overwrite target_alg behind it.
      // Shorter names end in the zeros of the initialised record.
      memcpy(record.target_key_name, target.text(), strnlen(target.text(), sizeof record.target_key_name));
      record.target_alg = value_1;
      record.target_attributes = value_2;
    }
    // The record holds borrowed pointers into both guards, which must outlive the DGenEcdhKey
    // call. Java passes no lengths for these arrays, so they are used whole.
    record.pub_key = first.bytes();
    record.pub_key_len = static_cast<uint32_t>(first.length());
    record.kdf_data = second.bytes();
    record.kdf_data_len = static_cast<uint32_t>(second.length());
    uint8_t out[1024] = {};
    // Tells the library the capacity of out, 1024 bytes, and is overwritten with the length of the
    // result.
    uint32_t len = sizeof out;
    jint rv = DGenEcdhKey(s, static_cast<uint32_t>(op), key.text(), reinterpret_cast<const uint8_t *>(&record),
                          sizeof record, out, &len, static_cast<uint32_t>(flags));
    holder.Set(rv);
    // With a target key the result is null even on success, so Java has to tell success from
    // failure by rc. The length is capped at the buffer's size before copying, so a larger
    // reported value cannot read past out.
    jbyteArray result = rv == 0 && !has_target ? NewJavaBytes(env, out, len < sizeof out ? len : sizeof out) : nullptr;
    // The buffer may hold derived key bytes. It is wiped after the copy and on failure too, with
    // explicit_bzero because a plain memset before the function ends could be optimised away.
    explicit_bzero(out, sizeof out);
    return result;
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DECParam2AlgId)(JNIEnv *env, jclass, jbyteArray ec_param, jint ec_param_len,
                                                        jintArray alg_id, jint flags) {
  return GuardedCode([&]() -> jint {
    auto param = GuardJavaByteArray(env, ec_param);
    auto alg = GuardJavaIntArray(env, alg_id);
    // The input length is tested before it becomes unsigned. alg_id follows the in-out rule, where
    // null is accepted, unlike in EcKeyInfo, which needs the array.
    if (param.failed() || !LengthFits(param, ec_param_len) || !InOutIntUsable(alg)) return kArgumentFailure;
    return DECParam2AlgId(param.bytes(), static_cast<uint32_t>(ec_param_len), InOutInt(alg),
                          static_cast<uint32_t>(flags));
  });
}

JNIEXPORT jint JNICALL JAVA_NATIVE(J_1DECPubKeyDER2AlgId)(JNIEnv *env, jclass, jbyteArray ec_pub_key_der,
                                                            jint ec_pub_key_der_len, jintArray alg_id, jint flags) {
  return GuardedCode([&]() -> jint {
    auto der = GuardJavaByteArray(env, ec_pub_key_der);
    auto alg = GuardJavaIntArray(env, alg_id);
    if (der.failed() || !LengthFits(der, ec_pub_key_der_len) || !InOutIntUsable(alg)) return kArgumentFailure;
    return DECPubKeyDER2AlgId(der.bytes(), static_cast<uint32_t>(ec_pub_key_der_len), InOutInt(alg),
                              static_cast<uint32_t>(flags));
  });
}

JNIEXPORT jobjectArray JNICALL JAVA_NATIVE(J_1DECPrivateKey2Info)(JNIEnv *env, jclass, jbyteArray ec, jint ec_len,
                                                                    jint in_form, jintArray alg_id, jint out_form,
                                                                    jint reserved, jintArray rc) {
  // The record type and the library function must be changed together. This pair gives Java eight
  // strings, the last being the private value.
  return EcKeyInfo<EC_PRIVATE_KEY_INFO>(env, ec, ec_len, in_form, alg_id, out_form, reserved, rc,
                                           DECPrivateKey2Info);
}

JNIEXPORT jobjectArray JNICALL JAVA_NATIVE(J_1DECPublicKey2Info)(JNIEnv *env, jclass, jbyteArray ec, jint ec_len,
                                                                   jint in_form, jintArray alg_id, jint out_form,
                                                                   jint reserved, jintArray rc) {
  // Gives nine strings, ending with the two coordinates of the public point.
  return EcKeyInfo<EC_KEY_INFO>(env, ec, ec_len, in_form, alg_id, out_form, reserved, rc, DECPublicKey2Info);
}

}  // extern "C"
