// Encryption and decryption in the HSM: DES, 3DES and AES in ECB, CBC and CBC with PKCS #5 padding, raw
// RSA (CKM_RSA_X_509), and for decryption also ARC4 and RSA PKCS #1 v1.5.
//
// Multi-part calls go through the operation's held bytes: an update sends every whole block it has and
// keeps the rest of a block back; a padded decryption also keeps its last whole block, which the final
// unpads. Encryption and decryption each keep their own.
#include "entry.h"
#include "mofn.h"
#include "computed.h"
#include "mechanisms.h"
#include "op_support.h"
#include "qelvo_common/alg.h"

#include <cstring>
#include <vector>

using namespace qelvop11;

namespace {

// Begin copies this from the row into the operation. Step and Last accept kSymmetric and kArc4;
// RSA goes through Whole.
enum Kind : int { kNone, kSymmetric, kRsaRaw, kRsaPkcs, kArc4 };

// `mode` and `padding` are used for kSymmetric alone; the other kinds leave them 0.
struct CipherRow {
  CK_MECHANISM_TYPE mechanism;
  Kind kind;
  uint32_t mode;
  uint32_t padding;
  const char *log_text;
};

// A new row needs a case in KeyFits as well, since a mechanism without one is taken there as RSA.
constexpr CipherRow kRows[] = {
    {CKM_DES_ECB, kSymmetric, D_MODE_ECB, D_NO_PADDING, "Mode: ECB no padding"},
    {CKM_DES3_ECB, kSymmetric, D_MODE_ECB, D_NO_PADDING, "Mode: ECB no padding"},
    {CKM_AES_ECB, kSymmetric, D_MODE_ECB, D_NO_PADDING, "Mode: ECB no padding"},
    {CKM_DES_CBC, kSymmetric, D_MODE_CBC, D_NO_PADDING, "Mode: CBC no padding"},
    {CKM_DES3_CBC, kSymmetric, D_MODE_CBC, D_NO_PADDING, "Mode: CBC no padding"},
    {CKM_AES_CBC, kSymmetric, D_MODE_CBC, D_NO_PADDING, "Mode: CBC no padding"},
    {CKM_DES_CBC_PAD, kSymmetric, D_MODE_CBC, D_PKCS5_PADDING, "Mode: CBC with padding"},
    {CKM_DES3_CBC_PAD, kSymmetric, D_MODE_CBC, D_PKCS5_PADDING, "Mode: CBC with padding"},
    {CKM_AES_CBC_PAD, kSymmetric, D_MODE_CBC, D_PKCS5_PADDING, "Mode: CBC with padding"},
    {CKM_RSA_X_509, kRsaRaw, 0, 0, "Mode: RSA no padding"},
    // Decryption only: the key's own algorithm does the work.
    {CKM_RSA_PKCS, kRsaPkcs, 0, 0, "Mode: not specified [default do cipher]"},
    {CKM_RC4, kArc4, 0, 0, "Mode: not specified [default do cipher]"},
};

// Null means the mechanism is unknown or not offered in this direction; Begin answers both with
// CKR_MECHANISM_INVALID.
const CipherRow *FindRow(CK_MECHANISM_TYPE mechanism, bool encrypting) {
  for (const CipherRow &r : kRows) {
    if (r.mechanism != mechanism) continue;
    // Encryption takes the table's modes; ARC4 and RSA PKCS #1 only decrypt here.
    if (encrypting && (r.kind == kRsaPkcs || r.kind == kArc4)) return nullptr;
    return &r;
  }
  return nullptr;
}

// The key types a mechanism works with.
bool KeyFits(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE type) {
  // Begin asks this after FindRow has found a row, so what reaches the default are the two RSA
  // mechanisms.
  switch (mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD: return type == CKK_DES;
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: return type == CKK_DES3 || type == CKK_DES2;
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD: return type == CKK_AES;
    case CKM_RC4: return type == CKK_RC4;
    default: return type == CKK_RSA;
  }
}

// The library has one code for a bad length and one for bad data, while PKCS #11 names them by
// direction: D_BAD_DATA is CKR_ENCRYPTED_DATA_INVALID when decrypting and CKR_DATA_INVALID when
// encrypting.
CK_RV CipherRv(int32_t code, bool decrypting) {
  switch (code) {
    case 0: return CKR_OK;
    case D_INVALID_DATA_LENGTH: return decrypting ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    case D_BAD_DATA: return decrypting ? CKR_ENCRYPTED_DATA_INVALID : CKR_DATA_INVALID;
    default: return RvFromLibraryCode(code);
  }
}

// The public half of an RSA key as a key of its own, held by the library (nothing reaches the HSM).
CK_RV PublicCopy(P11Session &session, Operation &op, P11Object &object) {
  // Exports the public key as DER, imports it as a new key and puts that in the place of op.key.
  // When a step fails op.key is still the earlier copy, which Begin then releases.
  std::vector<uint8_t> der;
  // Negative codes are reported as a removed device, the others as a bad key handle.
  if (int32_t code = PublicKeyDer(session, op.object, object, &der); code != 0) {
    return LogLibErrorRv("C_EncryptInit", code, code < 0 ? CKR_DEVICE_REMOVED : CKR_KEY_HANDLE_INVALID,
                         "Failed to export public key.");
  }
  // A public-key object's own id names no size: the RSA id of its modulus does.
  uint32_t alg = qelvo::IsRsaAlg(op.key_alg) ? op.key_alg : CalculateAlgId(CKM_RSA_PKCS_KEY_PAIR_GEN, op.length * 8);
  // op.length is in bytes and the id is worked out from bits: 256 bytes ask for the id of a
  // 2048-bit key.
  HKEYCTX pub = nullptr;
  int32_t code = DImportKey(session.hsm, "", nullptr, PUBLICKEY_BLOB, alg | 0x80000000u, 0, der.data(),
                            static_cast<uint32_t>(der.size()), &pub);
  if (code != 0) return LogLibErrorRv("C_EncryptInit", code, CKR_KEY_HANDLE_INVALID, "Failed to import public key");
  // The earlier copy goes once its replacement exists, so the operation holds a key at each point.
  DDestroyKey(&op.key, 0);
  op.key = pub;
  return CKR_OK;
}

// Checks the request, makes a private copy of the key and sets it up in a local operation. The
// session's operation is replaced at the very end, so a failed start leaves it as it was.
CK_RV Begin(const char *tag, P11Session &session, Operation &op, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key,
            bool encrypting) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  // An operation still going stays: the caller ends it first.
  if (op.active) {
    Log(kLogError, tag, "Cannot initialize already initialized operation.");
    return CKR_OPERATION_ACTIVE;
  }
  const CipherRow *row = FindRow(mechanism->mechanism, encrypting);
  if (row == nullptr) {
    Log(kLogError, tag, "%s", "Mechanism not supported %[cipher default]");
    return CKR_MECHANISM_INVALID;
  }
  Log(kLogTrace, tag, "%s", row->log_text);
  std::shared_ptr<P11Object> object;
  HKEYCTX copy = nullptr;
  if (CK_RV rv = OperationKey(session, key, &object, &copy); rv != CKR_OK) return rv;
  // From here `next` owns the key copy, so each way out on failure has to go through
  // EndOperation(next).
  Operation next;
  next.mechanism = mechanism->mechanism;
  next.object = key;
  next.key = copy;
  next.kind = row->kind;
  next.key_alg = KeyAlgId(copy);
  if (next.key_alg == 0) {
    Log(kLogError, tag, "Failed to recover key algorithm.");
    EndOperation(next);
    return CKR_KEY_HANDLE_INVALID;
  }
  // Stays at this value when the object has no key type recorded; that matches no type in KeyFits,
  // so the start is refused.
  CK_KEY_TYPE type = CK_UNAVAILABLE_INFORMATION;
  {
    // The lock covers just the two reads of the object's metadata and is gone before the calls to
    // the library below.
    std::lock_guard lock(object->mutex);
    if (auto t = MetaNumber(object->meta.get(), OBJ_META_CKA_KEY_TYPE)) type = *t;
    if (auto n = MetaNumber(object->meta.get(), OBJ_META_HSM_OBJ_LEN)) next.length = *n;
  }
  const bool symmetric = row->kind == kSymmetric || row->kind == kArc4;
  // Symmetric mechanisms need a secret key and RSA decryption a private one. RSA encryption takes
  // either half, because PublicCopy can export the public key from both.
  const bool usable = symmetric ? object->kind == HandleKind::kSecretKey
                                : (object->kind == HandleKind::kPrivateKey ||
                                   (encrypting && object->kind == HandleKind::kPublicKey));
  if (!usable || !KeyFits(mechanism->mechanism, type)) {
    EndOperation(next);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  CK_RV rv = CKR_OK;
  if (row->kind == kSymmetric) {
    // Taken from the key, not from the mechanism, so the length of the IV is checked against the
    // key that will do the work: 16 bytes for AES, 8 for DES and 3DES.
    next.block = qelvo::GetCipherBlockLength(next.key_alg);
    next.mode = row->mode;
    next.padding = row->padding;
    if (row->mode == D_MODE_CBC) {
      if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != next.block) {
        rv = CKR_MECHANISM_PARAM_INVALID;
      } else {
        const auto *iv = static_cast<const uint8_t *>(mechanism->pParameter);
        // Copied, because the caller's mechanism structure need not outlive the init call.
        next.iv.assign(iv, iv + next.block);
        Log(kLogTrace, tag, "IV size: %lu", mechanism->ulParameterLen);
        if (int32_t code = DSetKeyParam(next.key, DKP_IV, next.iv.data(), static_cast<uint32_t>(next.iv.size()), 0);
            code != 0) {
          rv = LogLibErrorRv(tag, code, CKR_MECHANISM_PARAM_INVALID,
                             encrypting ? "DSetKeyParam failed(DKP_IV)" : "DSetKeyParam(DKP_IV) failed.");
        }
      }
    }
    int32_t code = 0;
    // The padding is set after the mode has been accepted, and neither is tried when the IV was
    // refused.
    if (rv == CKR_OK && ((code = DSetKeyParam(next.key, DKP_MODE, &next.mode, sizeof next.mode, 0)) != 0 ||
                         (code = DSetKeyParam(next.key, DKP_PADDING, &next.padding, sizeof next.padding, 0)) != 0)) {
      rv = LogLibErrorRv(tag, code, CKR_MECHANISM_PARAM_INVALID,
                         encrypting ? "DSetKeyParam failed(DKP_MODE)" : "DSetKeyParam(DKP_MODE) failed.");
    }
  } else if (row->kind == kArc4) {
    // With a block of 1, n % 1 is 0, so UpdateOutput holds nothing back and each update sends all
    // it is given.
    next.block = 1;
  } else {
    next.flags = row->kind == kRsaRaw ? D_CRYPT_RSA_RAW : 0;
    // Decryption keeps the private copy; encryption swaps it for the public half.
    if (encrypting) rv = PublicCopy(session, next, *object);
  }
  if (rv != CKR_OK) {
    EndOperation(next);
    return rv;
  }
  // CipherCall refuses data for an operation without this flag, so it is set when nothing can fail
  // any more.
  next.active = true;
  op = std::move(next);
  return CKR_OK;
}

bool Padded(const Operation &op) { return op.padding == D_PKCS5_PADDING; }

// Output of an encryption of n bytes in one part.
CK_RV EncryptedSize(const Operation &op, size_t n, size_t *size) {
  // Raw RSA output has the size of the modulus whatever comes in: with a 256-byte key, 20 bytes
  // give 256, and 257 are refused.
  if (op.kind == kRsaRaw) {
    if (n > op.length) return CKR_DATA_LEN_RANGE;
    *size = op.length;
    return CKR_OK;
  }
  // Padding adds between one byte and a whole block. With 16-byte blocks 5 bytes give 16, and 16
  // bytes give 32.
  if (Padded(op)) {
    *size = (n / op.block + 1) * op.block;
    return CKR_OK;
  }
  // Without padding the data has to end on a block boundary, and the output is as long as the
  // input.
  if (op.block > 1 && n % op.block != 0) return CKR_DATA_LEN_RANGE;
  *size = n;
  return CKR_OK;
}

// The bytes an update sends: every whole block of what is held and given, except that a padded
// decryption keeps its last block for the final, which removes the padding.
size_t UpdateOutput(const Operation &op, bool decrypting, size_t n) {
  // Example with 16-byte blocks: 5 bytes held and 30 given make 35, so 32 go out and 3 stay.
  const size_t total = op.held.size() + n;
  size_t keep = total % op.block;
  // For a padded decryption that ends on a boundary, such as 32 bytes, 16 go out and 16 wait. When
  // some bytes are left over, the last whole block cannot be the final one, so it may go.
  if (keep == 0 && total != 0 && decrypting && Padded(op)) keep = op.block;
  return total - keep;
}

// One multi-part step of a symmetric operation (update): nothing is taken when the output does not fit.
CK_RV Step(const char *tag, Operation &op, bool decrypting, const uint8_t *part, CK_ULONG len, CK_BYTE_PTR out,
           CK_ULONG_PTR out_len) {
  if (op.lost) return LostAnswer(op);
  if (op.kind != kSymmetric && op.kind != kArc4) {
    EndOperation(op);
    return CKR_FUNCTION_NOT_SUPPORTED;  // RSA takes its data in one call
  }
  // The size is settled before anything changes, so the caller can repeat the same call with a
  // larger buffer.
  const size_t n = UpdateOutput(op, decrypting, len);
  // A null output is a question for the size, even when that is 0: the part is not taken, and the
  // caller has to pass it again.
  if (out == nullptr || *out_len < n) {
    CK_RV rv = PutOutput(nullptr, n, out, out_len);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      Log(kLogError, tag, decrypting ? "*pulPartLen: %lu bytes" : "*pulEncryptedPartLen: %lu bytes", *out_len);
    }
    return rv;
  }
  if (n == 0) {
    // Too little for a block, or for a padded decryption just its last one: it waits for the next
    // call.
    op.held.insert(op.held.end(), part, part + len);
    *out_len = 0;
    return CKR_OK;
  }
  // The output buffer gets the held bytes and the first of the new ones, and is worked on in place.
  const size_t from_part = n - op.held.size();
  // Saved first, because the caller may use one buffer for input and output and the move below
  // could overwrite these bytes. from_part cannot go below zero: n is at least one block here, and
  // no more than one block is held.
  std::vector<uint8_t> rest(part + from_part, part + len);
  // memmove, since input and output may overlap. The held bytes go in front afterwards; the other
  // way round they could overwrite input not yet moved. With 5 held and n = 16, 11 new bytes land
  // at offset 5.
  std::memmove(out + op.held.size(), part, from_part);
  if (!op.held.empty()) std::memcpy(out, op.held.data(), op.held.size());
  uint32_t done = static_cast<uint32_t>(n);
  // The library counts in 32 bits, so a larger buffer is given as the largest value that fits.
  const uint32_t room = static_cast<uint32_t>(std::min<CK_ULONG>(*out_len, 0xFFFFFFFFul));
  // The third argument is 0 here and 1 in Last and Whole: more data follows this step.
  int32_t code = decrypting ? DDecrypt(op.key, nullptr, 0, 0, out, &done)
                            : DEncrypt(op.key, nullptr, 0, 0, out, &done, room);
  // A failed step ends the operation; the caller has to start again with an init call.
  if (code != 0) {
    EndOperation(op);
    return LogLibErrorRv(tag, code, CipherRv(code, decrypting), decrypting ? "DDecrypt failed." : "DEncrypt failed.");
  }
  // When encrypting, the held bytes are plain text, so they are wiped before being replaced. This
  // happens after the library has accepted the step.
  Wipe(op.held);
  op.held = std::move(rest);
  op.sent = true;
  *out_len = done;
  return CKR_OK;
}

// Ends a multi-part operation: its key copy and what it held back go.
void EndSymmetric(P11Session &session, Operation &op) {
  LogEntry("CleanSessionSymOpCtx", "P11 Session: %p", static_cast<void *>(&session));
  EndOperation(op);
  LogResult("CleanSessionSymOpCtx", "void");
}

// The last step: what is held goes out with the padding added (encryption) or removed (decryption).
CK_RV Last(const char *tag, P11Session &session, Operation &op, bool decrypting, CK_BYTE_PTR out,
           CK_ULONG_PTR out_len) {
  if (op.lost) return LostAnswer(op);
  if (op.kind != kSymmetric && op.kind != kArc4) {
    EndOperation(op);
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // After the updates this is less than a block, except for a padded decryption, which may hold a
  // whole one.
  const size_t held = op.held.size();
  size_t size = held;
  if (op.block > 1 && !(decrypting && Padded(op))) {
    if (!decrypting && Padded(op)) {
      // With 16-byte blocks, 5 held bytes give 16, and so does nothing held: data that ended on a
      // boundary gets a block of padding alone.
      size = (held / op.block + 1) * op.block;
    } else if (held % op.block != 0) {
      // Bytes left over without padding cannot be processed. This is checked before the size
      // question, so that ends the operation too.
      EndOperation(op);
      return decrypting ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    }
  }
  // The padding sits in the last whole block, so exactly one must be held. Nothing held means no
  // encrypted data came, and any other number means its length was no multiple of the block.
  if (decrypting && Padded(op) && held != op.block) {
    EndOperation(op);
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  // The operation stays alive here, and the caller may repeat the final with a larger buffer. For
  // a padded decryption the size is the full block, although the plain text will be shorter.
  if (out == nullptr || *out_len < size) return PutOutput(nullptr, size, out, out_len);
  // Nothing left and no padding to add: every block went out with the updates.
  if (held == 0 && (decrypting || !Padded(op))) {
    // The HSM is not called at all in this case.
    EndSymmetric(session, op);
    *out_len = 0;
    return CKR_OK;
  }
  // Worked in a buffer of its own: the output may be shorter than what goes in.
  std::vector<uint8_t> work(std::max<size_t>(size, held) + op.block);
  if (held != 0) std::memcpy(work.data(), op.held.data(), held);
  // Goes in as the number of held bytes and comes back as the length of the result.
  uint32_t done = static_cast<uint32_t>(held);
  int32_t code = decrypting
                     ? DDecrypt(op.key, nullptr, 1, 0, work.data(), &done)
                     : DEncrypt(op.key, nullptr, 1, 0, work.data(), &done, static_cast<uint32_t>(work.size()));
  CK_RV rv = CipherRv(code, decrypting);
  if (rv == CKR_OK) rv = PutOutput(work.data(), done, out, out_len);
  // The buffer may hold plain text in either direction, so it is wiped on success and on failure
  // alike.
  Wipe(work);
  if (code != 0) LogLibErrorRv(tag, code, rv, decrypting ? "DDecrypt failed." : "DEncrypt failed!");
  // Past the size check the operation ends whatever the result was.
  EndSymmetric(session, op);
  return rv;
}

// A whole message in one call.
CK_RV Whole(const char *tag, CK_SESSION_HANDLE handle, P11Session &session, Operation &op, bool decrypting,
            const uint8_t *in, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  if (decrypting) {
    Log(kLogTrace, "InternalDecrypt", "Session: %lu EncryptedPart: %p EncryptedPartLen: %lu Part: %p PartLen: %lu, Final: %d",
        handle, static_cast<const void *>(in), len, static_cast<void *>(out), *out_len, 1);
  } else {
    Log(kLogTrace, "InternalEncrypt", "Session: %lu Part: %p PartLen: %lu EncryptedPart: %p EncryptedPartLen: %lu, Final: %d",
        handle, static_cast<const void *>(in), len, static_cast<void *>(out), *out_len, 1);
  }
  if (op.lost) return LostAnswer(op);
  // The library takes 32-bit lengths, so a longer message is refused before any size is worked
  // out.
  if (!FitsLibraryLength(len)) {
    EndOperation(op);
    return decrypting ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
  }
  size_t size = 0;
  if (decrypting) {
    // Encrypted symmetric data comes in whole blocks, with padding or without. ARC4 is a stream
    // and takes any length.
    if (op.kind == kSymmetric && len % op.block != 0) {
      EndOperation(op);
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    // An RSA cryptogram is exactly as long as the modulus.
    if ((op.kind == kRsaRaw || op.kind == kRsaPkcs) && len != op.length) {
      EndOperation(op);
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    size = op.kind == kRsaRaw || op.kind == kRsaPkcs ? op.length : len;
  } else if (CK_RV rv = EncryptedSize(op, len, &size); rv != CKR_OK) {
    EndOperation(op);
    return rv;
  }
  // Answers the size question without using up the operation. For a padded decryption this is an
  // upper bound: 32 encrypted bytes are answered with 32, although at least one of them is
  // padding.
  if (out == nullptr) return PutOutput(nullptr, size, out, out_len);
  // Padded decryption and RSA PKCS #1 know their output once it is made: the room for the most is asked.
  if (*out_len < size && !(decrypting && (Padded(op) || op.kind == kRsaPkcs))) {
    // Returned before the HSM is called, with the operation still active. The two exceptions go on
    // with a short buffer, and PutOutput decides once the true length is known.
    return PutOutput(nullptr, size, out, out_len);
  }
  // The library works in place, so the input is copied in here and the caller's output is written
  // after success.
  std::vector<uint8_t> work(size + op.block);
  if (op.kind == kRsaRaw && !decrypting) {
    // With a 256-byte modulus, 20 bytes of data go to offset 236; the vector starts out as zeros,
    // which makes the padding.
    std::memcpy(work.data() + size - len, in, len);  // raw RSA: the block is left-padded with zeros
  } else if (len != 0) {
    std::memcpy(work.data(), in, len);
  }
  uint32_t done = 0;
  int32_t code = WithRetry(session, op, [&] {
    // `done` is both input length and output length, so it is set inside the body and a repeated
    // try starts from the right number. Raw RSA encryption sends the whole padded block, not just
    // the caller's bytes.
    done = static_cast<uint32_t>(op.kind == kRsaRaw && !decrypting ? size : len);
    return decrypting ? DDecrypt(op.key, nullptr, 1, op.flags, work.data(), &done)
                      : DEncrypt(op.key, nullptr, 1, op.flags, work.data(), &done, static_cast<uint32_t>(work.size()));
  });
  if (code != 0) {
    Wipe(work);
    EndOperation(op);
    return LogLibErrorRv(tag, code, CipherRv(code, decrypting), decrypting ? "DDecrypt failed." : "DEncrypt failed.");
  }
  CK_RV rv = PutOutput(work.data(), done, out, out_len);
  Wipe(work);
  // A buffer too small for what came out leaves the operation for another call.
  if (rv != CKR_BUFFER_TOO_SMALL) EndOperation(op);
  return rv;
}

}  // namespace

// Starts the session's encryption and leaves its decryption alone, so a session can have one of
// each going.
extern "C" CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  constexpr const char *kTag = "C_EncryptInit";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  mechanism: %p hKey: %lu", hSession, static_cast<void *>(pMechanism), hKey);
    MxNAuthorize(Provider::Get().config.mofn_folder);
    // Runs before the session is entered, so the guard is not held during this call.
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    return LogReturn(kTag, Begin(kTag, *s, s->encrypt, pMechanism, hKey, true));
  });
}

// The same start for the session's decryption, where ARC4 and RSA PKCS #1 are accepted too.
extern "C" CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  constexpr const char *kTag = "C_DecryptInit";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu Mechanism: %p  hKey: %lu", hSession, static_cast<void *>(pMechanism), hKey);
    MxNAuthorize(Provider::Get().config.mofn_folder);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
    return LogReturn(kTag, Begin(kTag, *s, s->decrypt, pMechanism, hKey, false));
  });
}

namespace {

// The common start of the data functions of encryption and decryption; `result` is the text of the
// result line (the output length its argument).
template <class Body>
CK_RV CipherCall(const char *tag, CK_SESSION_HANDLE hSession, bool decrypting, const void *in, CK_ULONG in_len,
                 CK_ULONG_PTR out_len, const char *result, Body body) {
  // Held until the function returns, so the session stays entered through the work and the result
  // line.
  SessionGuard s;
  if (CK_RV rv = EnterSession(tag, hSession, SessionNeed::kConnected, s); rv != CKR_OK) return rv;
  Operation &op = decrypting ? s->decrypt : s->encrypt;
  if (!op.active) return LogReturn(tag, CKR_OPERATION_NOT_INITIALIZED);
  // No input is fine when its length is 0, which is how the two finals call this. out_len has to
  // be there, because the result line below reads it. These refusals leave the operation active.
  if ((in == nullptr && in_len != 0) || out_len == nullptr) return LogReturn(tag, CKR_ARGUMENTS_BAD);
  if (!FitsLibraryLength(in_len)) return LogReturn(tag, decrypting ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE);
  CK_RV rv = body(*s, op);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // `result` must have exactly one %lu: the compiler's check of the format is switched off here,
  // so a mismatch would not be noticed.
  return LogReturn(tag, rv, result, *out_len);
#pragma GCC diagnostic pop
}

// The output length a call was given, for its first line (0 without one).
CK_ULONG Given(const CK_ULONG_PTR len) { return len != nullptr ? *len : 0; }

}  // namespace

// Encrypts a whole message and ends the operation, except when the call just asked for the size or
// the buffer was too small.
extern "C" CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  constexpr const char *kTag = "C_Encrypt";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Session: %lu Data: %p DataLen: %lu EncryptedData: %p EncryptedDataLen: %lu", hSession,
             static_cast<void *>(pData), ulDataLen, static_cast<void *>(pEncryptedData), Given(pulEncryptedDataLen));
    return CipherCall(kTag, hSession, false, pData, ulDataLen, pulEncryptedDataLen, "EncryptedDataLen: %lu",
                      [&](P11Session &s, Operation &op) {
                        return Whole(kTag, hSession, s, op, false, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
                      });
  });
}

// Can succeed with 0 bytes of output, when the data so far does not fill a block. RSA is refused
// by Step, which also ends the operation.
extern "C" CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  constexpr const char *kTag = "C_EncryptUpdate";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pPart: %p  ulPartLen: %lu bytes  pEncryptedPart: %p  *pulEncryptedPartLen: %lu bytes",
             hSession, static_cast<void *>(pPart), ulPartLen, static_cast<void *>(pEncryptedPart),
             Given(pulEncryptedPartLen));
    return CipherCall(kTag, hSession, false, pPart, ulPartLen, pulEncryptedPartLen, "*pulEncryptedPartLen: %lu bytes",
                      [&](P11Session &, Operation &op) {
                        return Step(kTag, op, false, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
                      });
  });
}

// Passes no input: what Last sends are the bytes the updates held back, with padding where the
// mechanism has it.
extern "C" CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen) {
  constexpr const char *kTag = "C_EncryptFinal";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pLastEncryptedPart: %p  *pulLastEncryptedPartLen: %lu bytes", hSession,
             static_cast<void *>(pLastEncryptedPart), Given(pulLastEncryptedPartLen));
    return CipherCall(kTag, hSession, false, nullptr, 0, pulLastEncryptedPartLen, "*pulLastEncryptedPartLen: %lu bytes",
                      [&](P11Session &s, Operation &op) {
                        return Last(kTag, s, op, false, pLastEncryptedPart, pulLastEncryptedPartLen);
                      });
  });
}

// With padding or RSA PKCS #1 a buffer below the reported size can do, as long as the plain text
// fits; if it does not, the operation stays for another call.
extern "C" CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                           CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  constexpr const char *kTag = "C_Decrypt";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pEncryptedData: %p  ulEncryptedDataLen: %lu bytes  pData: %p  *pulDataLen: %lu bytes",
             hSession, static_cast<void *>(pEncryptedData), ulEncryptedDataLen, static_cast<void *>(pData),
             Given(pulDataLen));
    return CipherCall(kTag, hSession, true, pEncryptedData, ulEncryptedDataLen, pulDataLen, "*pulDataLen: %lu bytes",
                      [&](P11Session &s, Operation &op) {
                        return Whole(kTag, hSession, s, op, true, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
                      });
  });
}

// With padding the output runs up to a block behind: 32 bytes of AES data in one update give 16,
// and the other 16 wait for C_DecryptFinal.
extern "C" CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                 CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  constexpr const char *kTag = "C_DecryptUpdate";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pEncryptedPart: %p  ulEncryptedPartLen: %lu bytes  pPart: %p  *pulPartLen: %lu bytes",
             hSession, static_cast<void *>(pEncryptedPart), ulEncryptedPartLen, static_cast<void *>(pPart),
             Given(pulPartLen));
    return CipherCall(kTag, hSession, true, pEncryptedPart, ulEncryptedPartLen, pulPartLen, "*pulPartLen = %lu bytes",
                      [&](P11Session &, Operation &op) {
                        return Step(kTag, op, true, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
                      });
  });
}

// For padded mechanisms this gives the last piece of plain text with the padding removed; for the
// others it checks that no part of a block is left and gives 0 bytes.
extern "C" CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  constexpr const char *kTag = "C_DecryptFinal";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  pLastPart: %p  *pulLastPartLen: %lu bytes", hSession, static_cast<void *>(pLastPart),
             Given(pulLastPartLen));
    return CipherCall(kTag, hSession, true, nullptr, 0, pulLastPartLen, "*pulLastPartLen: %lu bytes",
                      [&](P11Session &s, Operation &op) {
                        return Last(kTag, s, op, true, pLastPart, pulLastPartLen);
                      });
  });
}
