// Digests computed by the HSM, and random numbers from it.
#include "entry.h"
#include "op_support.h"

#include <vector>

using namespace qelvop11;

namespace {

// Zero means "no such digest": C_DigestInit tests for it and refuses the mechanism. CKM_SHA256
// gives ALG_SHA2_256, while CKM_SHA224 falls to the default and ends as CKR_MECHANISM_INVALID.
uint32_t DigestAlg(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD5: return ALG_MD5;
    case CKM_SHA_1: return ALG_SHA1;
    case CKM_SHA256: return ALG_SHA2_256;
    case CKM_SHA384: return ALG_SHA2_384;
    case CKM_SHA512: return ALG_SHA2_512;
    default: return 0;
  }
}

// The default case stands for SHA512, which holds because DigestAlg lets five algorithms through
// and the other four are listed. A digest added there needs its own case here and in DigestSize,
// or it is logged and measured as SHA512.
const char *DigestText(uint32_t alg) {
  switch (alg) {
    case ALG_MD5: return "Algorithm: MD5";
    case ALG_SHA1: return "Algorithm: SHA-1";
    case ALG_SHA2_256: return "Algorithm: SHA256";
    case ALG_SHA2_384: return "Algorithm: SHA384";
    default: return "Algorithm: SHA512";
  }
}

// Size in bytes of the finished value. It answers size queries and is also the buffer length given
// to DGetHashParam, so it must match the algorithm exactly.
uint32_t DigestSize(uint32_t alg) {
  switch (alg) {
    case ALG_MD5: return 16;
    case ALG_SHA1: return 20;
    case ALG_SHA2_256: return 32;
    case ALG_SHA2_384: return 48;
    default: return 64;
  }
}

// Feeds data into the digest; a failure ends it.
CK_RV Feed(const char *tag, P11Session &session, Operation &op, const uint8_t *data, CK_ULONG len) {
  if (op.lost) return LostAnswer(op);
  // C_DigestInit only records the algorithm; the library's hash is obtained here, when it is
  // needed. An empty part goes through this too, so it can also fail here.
  int32_t code = EnsureHash(session, op);
  if (code != 0) {
    EndOperation(op);
    return LogLibErrorRv(tag, code, RvFromLibraryCode(code), "Erro em DCreateHash");
  }
  // The cast loses nothing: C_DigestUpdate has checked the length with FitsLibraryLength, and
  // C_DigestKey passes a length that was 32-bit already. With an empty part, code keeps the 0 from
  // EnsureHash.
  if (len != 0) code = DHashData(op.hash, data, static_cast<uint32_t>(len), 0);
  if (code != 0) {
    EndOperation(op);
    return LogLibErrorRv(tag, code, RvFromLibraryCode(code), "DHashData failed.");
  }
  // Set only after the library has taken the data, and never cleared by an empty part: parts of 0,
  // 10 and 0 bytes leave it false, true and true, if it began false.
  op.sent = op.sent || len != 0;
  return CKR_OK;
}

// The digest's value into the caller's buffer: a size query and a short buffer keep the digest going.
CK_RV Finish(P11Session &session, Operation &op, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  const uint32_t size = DigestSize(op.hash_alg);
  // For SHA256 with room for 20 bytes, 20 < 32, so PutOutput gets no data and the size 32, and the
  // library is not called. A null buffer is tested first, so the caller's length plays no part in
  // a size query.
  if (out == nullptr || *out_len < size) return PutOutput(nullptr, size, out, out_len);
  // C_DigestInit followed directly by C_DigestFinal arrives here with nothing fed; the hash is
  // then obtained now and the result is the digest of an empty message.
  if (int32_t code = EnsureHash(session, op); code != 0) {
    EndOperation(op);
    return LogLibErrorRv("C_DigestFinal", code, RvFromLibraryCode(code), "Erro em DCreateHash");
  }
  uint32_t n = size;
  int32_t code = DGetHashParam(op.hash, DHP_HASH_VALUE, out, &n, 0);
  // Ended before the code is looked at, so success and failure both close the digest. The caller's
  // length is written only on success.
  EndOperation(op);
  if (code != 0) return LogLibErrorRv("C_DigestFinal", code, RvFromLibraryCode(code), "Erro em DGetHashParam");
  *out_len = n;
  return CKR_OK;
}

}  // namespace

extern "C" CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  constexpr const char *kTag = "C_DigestInit";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu mechanism: %p", hSession, static_cast<void *>(pMechanism));
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if (pMechanism == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    const uint32_t alg = DigestAlg(pMechanism->mechanism);
    // This and the null check come before EndOperation, so a refused call leaves a digest already
    // under way as it was.
    if (alg == 0) {
      Log(kLogError, kTag, "Algorithm not recognized : %lu", pMechanism->mechanism);
      return LogReturn(kTag, CKR_MECHANISM_INVALID);
    }
    Log(kLogTrace, kTag, "%s", DigestText(alg));
    // A digest already going is replaced by the new one.
    EndOperation(s->digest);
    // Filled in only after EndOperation, which would otherwise end the new digest instead of the
    // old one.
    s->digest.active = true;
    s->digest.mechanism = pMechanism->mechanism;
    s->digest.hash_alg = alg;
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  constexpr const char *kTag = "C_DigestUpdate";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu   pPart: %p   ulPartLen: %lu bytes", hSession, static_cast<void *>(pPart), ulPartLen);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if (!s->digest.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    // A null pointer is accepted with length 0. These refusals return without EndOperation, so the
    // caller can repeat the call with good arguments.
    if (pPart == nullptr && ulPartLen != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if (!FitsLibraryLength(ulPartLen)) return LogReturn(kTag, CKR_DATA_LEN_RANGE);
    return LogReturn(kTag, Feed(kTag, *s, s->digest, pPart, ulPartLen));
  });
}

extern "C" CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  constexpr const char *kTag = "C_DigestFinal";
  return Guarded(kTag, [&] {
    // The length is read for the log before the arguments are checked, hence the null test here as
    // well as below.
    LogEntry(kTag, "hSession: %lu   pDigest: %p   *pulDigestLen: %lu bytes", hSession, static_cast<void *>(pDigest),
             pulDigestLen != nullptr ? *pulDigestLen : 0);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if (!s->digest.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    if (pulDigestLen == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    // Finish does not look at lost itself, so it is tested here, and even a size query on a lost
    // digest gets this answer.
    if (s->digest.lost) return LogReturn(kTag, LostAnswer(s->digest));
    CK_RV rv = Finish(*s, s->digest, pDigest, pulDigestLen);
    Log(kLogTrace, kTag, "*pulDigestLen: %lu bytes (buffer de saida)", *pulDigestLen);
    return LogReturn(kTag, rv);
  });
}

extern "C" CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                          CK_ULONG_PTR pulDigestLen) {
  constexpr const char *kTag = "C_Digest";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu   pData: %p   ulDataLen: %lu bytes Digest: %p DigestLen: %lu", hSession,
             static_cast<void *>(pData), ulDataLen, static_cast<void *>(pDigest),
             pulDigestLen != nullptr ? *pulDigestLen : 0);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    Operation &op = s->digest;
    if (!op.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    if ((pData == nullptr && ulDataLen != 0) || pulDigestLen == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    if (!FitsLibraryLength(ulDataLen)) return LogReturn(kTag, CKR_DATA_LEN_RANGE);
    if (op.lost) return LogReturn(kTag, LostAnswer(op));
    // The size first, without taking the data, so that the call can be made again with a buffer.
    const uint32_t size = DigestSize(op.hash_alg);
    // For SHA384 with a 32-byte buffer, 32 < 48, so the call returns before pData is hashed.
    if (pDigest == nullptr || *pulDigestLen < size) return LogReturn(kTag, PutOutput(nullptr, size, pDigest, pulDigestLen));
    uint32_t n = size;
    // All three steps sit inside the lambda so that another run starts again from the hash and
    // feeds the whole data, which is still in the caller's buffer. Feed cannot do this, as earlier
    // parts are not kept.
    int32_t code = WithRetry(*s, op, [&]() -> int32_t {
      if (int32_t rv = EnsureHash(*s, op); rv != 0) return rv;
      if (ulDataLen != 0) {
        if (int32_t rv = DHashData(op.hash, pData, static_cast<uint32_t>(ulDataLen), 0); rv != 0) return rv;
      }
      // DGetHashParam writes to n, so each run must set it back to the full buffer size.
      n = size;
      return DGetHashParam(op.hash, DHP_HASH_VALUE, pDigest, &n, 0);
    });
    EndOperation(op);
    if (code != 0) return LogReturn(kTag, LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "DHashData failed."));
    *pulDigestLen = n;
    Log(kLogTrace, kTag, "*pulDigestLen: %lu bytes (buffer de saida)", *pulDigestLen);
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  constexpr const char *kTag = "C_DigestKey";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session: %lu Key: %lu", hSession, hKey);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    Operation &op = s->digest;
    if (!op.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    std::shared_ptr<P11Object> object;
    HKEYCTX key = nullptr;
    // From here the library key belongs to this function, and each way out below has to destroy
    // it.
    if (CK_RV rv = OperationKey(*s, hKey, &object, &key); rv != CKR_OK) return LogReturn(kTag, rv);
    // Only secret keys can be digested. The refusal leaves the digest active, so other data can
    // still be fed.
    if (object->kind != HandleKind::kSecretKey) {
      DDestroyKey(&key, 0);
      return LogReturn(kTag, CKR_KEY_INDIGESTIBLE);
    }
    // The key's value comes out in the clear for this: it is wiped as soon as the digest has it.
    std::vector<uint8_t> value(256);
    // Goes in as the room available, 256 bytes, and comes back as the length of the key's value.
    uint32_t len = static_cast<uint32_t>(value.size());
    int32_t code = DExportKey(key, nullptr, PLAINTEXTKEY_BLOB, 0, value.data(), &len);
    // Destroyed before the code is tested, so a failed export releases the key too.
    DDestroyKey(&key, 0);
    if (code != 0) {
      Wipe(value);
      // A negative code is reported as a removed device, a positive one as a key that cannot be
      // digested. Nothing was fed, so the digest stays open.
      return LogReturn(kTag, LogLibErrorRv(kTag, code, code < 0 ? CKR_DEVICE_REMOVED : CKR_KEY_INDIGESTIBLE,
                                           "DExportKey failed."));
    }
    // Only the len bytes exported are fed, not the whole buffer. The result is held in rv so that
    // the wipe happens whether or not Feed succeeds.
    CK_RV rv = Feed(kTag, *s, op, value.data(), len);
    Wipe(value);
    return LogReturn(kTag, rv);
  });
}

extern "C" CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  constexpr const char *kTag = "C_SeedRandom";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pSeed: %p  ulSeedLen: %lu", hSession, static_cast<void *>(pSeed), ulSeedLen);
    SessionGuard s;
    // kAny is enough because nothing is asked of the HSM; a session that cannot be entered is
    // still reported ahead of the fixed answer.
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kAny, s); rv != CKR_OK) return rv;
    return LogReturn(kTag, CKR_RANDOM_SEED_NOT_SUPPORTED);
  });
}

extern "C" CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  constexpr const char *kTag = "C_GenerateRandom";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  RandomData: %p  ulRandomLen: %lu", hSession, static_cast<void *>(pRandomData),
             ulRandomLen);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    if (pRandomData == nullptr && ulRandomLen != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    // Asked for in pieces the library's 32-bit length can carry.
    constexpr CK_ULONG kPiece = 1ul << 30;
    // A request for 2684354560 bytes goes out as 1073741824, 1073741824 and 536870912. A length of
    // 0 skips the loop and returns CKR_OK.
    for (CK_ULONG done = 0; done < ulRandomLen;) {
      const uint32_t n = static_cast<uint32_t>(std::min(kPiece, ulRandomLen - done));
      int32_t code = DGetRandom(s->hsm, pRandomData + done, n);
      // Only a negative code is retried, once per piece, and only if reconnecting is configured
      // and the session check succeeds. The handle is read again from the session for the second
      // call, in case the check replaced it.
      if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSession(*s) == 0) {
        code = DGetRandom(s->hsm, pRandomData + done, n);
      }
      // Pieces fetched earlier stay in the caller's buffer, which must not be taken as filled
      // after an error.
      if (code != 0) return LogReturn(kTag, LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "DGetRandom failed."));
      done += n;
    }
    return LogReturn(kTag, CKR_OK);
  });
}
