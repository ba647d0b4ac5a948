// Keys derived from a hash value, and ECDH with a private key held in the HSM (request 46).
#include <cstring>
#include <vector>

#include "conn/call.h"
#include "crypto/hash_ctx.h"
#include "export_helpers.h"
#include "key_mng/key_transfer.h"
#include "log.h"
#include "qelvo_common/alg.h"

using namespace qelvo;

namespace {

// Makes keys in two ways: DDeriveKey imports the leading bytes of a hash value as a key, and
// DGenEcdhKey runs an ECDH operation through a request. For the latter, GenEcdh checks the
// caller's input and sorts it into an EcdhRequest, which RunEcdh encodes, sends and answers from.
// The target name decides where the result goes: with one a key is stored under it, without one
// the secret returns in the caller's buffer. EcdhRequest only borrows the caller's memory, so it
// must not outlive the call.
constexpr uint32_t kEcdhSizeAnswer = 128;   // what a size query without a request answers
constexpr uint32_t kEcdhMaxData = 1024;     // public key and KDF data together

struct EcdhRequest {
  uint8_t op = 0;
  const char *private_id = nullptr;
  const char *target_id = nullptr;  // null or empty: none
  // The switch between storing and returning: 0 means no target, and RunEcdh then ignores the
  // other target fields.
  size_t target_len = 0;
  int32_t target_alg = 0;
  uint32_t target_attributes = 0;
  const uint8_t *pub = nullptr;
  uint32_t pub_len = 0;
  const uint8_t *kdf = nullptr;
  uint32_t kdf_len = 0;
};

const char *FillFailure(uint8_t op) {
  return op == QX_GEN_KEY_KDF_RAW_SECRET ? "Failed to fill ECDH gen key message (QX_GEN_KEY_KDF_RAW_SECRET)."
                                         : "Failed to fill ECDH gen key message (QX_GEN_KEY_X9_63_SHA256).";
}

// {117 + p + k}: uint8 op, private key id[50], target id[50], int32 target alg, int32 target
// attributes, uint32 p, uint32 k, the public key, the KDF data. The result goes into `out`; without
// one (a key was stored) any answer is read and dropped.
int32_t RunEcdh(SESSION_CTX *session, const EcdhRequest &r, uint8_t *out, uint32_t *out_len) {
  // The public key is tested first so that the subtraction cannot wrap, as a plain sum of two
  // 32-bit lengths could. With a 65-byte public key, up to 959 bytes of KDF data fit.
  if (r.pub_len > kEcdhMaxData || r.kdf_len > kEcdhMaxData - r.pub_len) {
    QLOG_ERROR(session, "Invalid public key and/or KDF length.", D_INVALID_DATA_LENGTH,
               "pub_key_len=%u kdf_data_len=%u max_data_len=%u", r.pub_len, r.kdf_len, kEcdhMaxData);
    QLOG_ERROR(session, FillFailure(r.op), D_INVALID_DATA_LENGTH, nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  const size_t private_len = ByteWriter::NameLen(r.private_id);
  if (private_len == 0 || private_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%zu",
               private_len, kMaxObjectIdLen);
    return D_INVALID_KEY_ID;
  }
  Request req(Op::kEcdh);
  req.body.U8(r.op).TextField(r.private_id, kIdFieldLong, kMaxObjectIdLen);
  // The target field is written even without a target, because the fields behind it have fixed
  // places. A 65-byte public key without KDF data makes a body of 117 + 65 = 182 bytes.
  req.body.TextField(r.target_len ? r.target_id : nullptr, kIdFieldLong, r.target_len);
  req.body.I32(r.target_len ? r.target_alg : 0).U32(r.target_len ? r.target_attributes : 0);
  req.body.U32(r.pub_len).U32(r.kdf_len).Bytes(r.pub, r.pub_len).Bytes(r.kdf, r.kdf_len);
  Reply dropped;
  // `out_len` works both ways: on entry it holds the room in `out`, on return the size of the
  // answer.
  Reply into(out, out_len ? *out_len : 0);
  Reply &reply = out ? into : dropped;
  int32_t rv = Call(session, req, &reply);
  // The size is passed on together with the error, so the caller can learn how much room the
  // answer takes.
  if (rv == D_MORE_DATA) {
    *out_len = reply.size();
    return rv;
  }
  if (rv != D_SUCCESS) return rv;
  if (int32_t bad = CheckOkReply(session, reply); bad != D_SUCCESS) return bad;
  // Without an output buffer the length is set to 0, so a stored key does not leave the caller's
  // old value standing.
  if (out_len) *out_len = out ? reply.size() : 0;
  return D_SUCCESS;
}

// `in_data` depends on `op`: for the raw secret it is the public key itself, for X9.63 a
// GEN_ECDH_X9_63 record that names the public key, the KDF data and an optional target.
int32_t GenEcdh(SESSION_CTX *session, uint32_t op, const char *pri_key_id, const uint8_t *in_data,
                uint32_t in_data_len, uint8_t *out_data, uint32_t *out_data_len) {
  // Checked at full width before `op` is narrowed to a byte below; otherwise a value such as 257
  // would turn into 1.
  if (op != QX_GEN_KEY_KDF_RAW_SECRET && op != QX_GEN_KEY_X9_63_SHA256) {
    QLOG_ERROR(session, "Invalid operation type.", D_INVALID_PARAM, "op=%u", op);
    return D_INVALID_PARAM;
  }
  // Comes before the null check, so a null `in_data` with length 0 is reported as a length error.
  if (in_data_len == 0) {
    QLOG_ERROR(session, "Invalid input data size.", D_INVALID_DATA_LENGTH, nullptr);
    return D_INVALID_DATA_LENGTH;
  }
  if (in_data == nullptr || pri_key_id == nullptr) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  EcdhRequest r;
  r.op = static_cast<uint8_t>(op);
  r.private_id = pri_key_id;
  if (op == QX_GEN_KEY_KDF_RAW_SECRET) {
    r.pub = in_data;
    // The target and KDF fields keep their empty defaults, so a raw secret is always returned and
    // never stored.
    r.pub_len = in_data_len;
  } else {
    if (in_data_len != sizeof(GEN_ECDH_X9_63)) {
      QLOG_ERROR(session, "Invalid GEN_ECDH_X9_63 structure.", D_INVALID_DATA_LENGTH, "in_data_len=%u", in_data_len);
      return D_INVALID_DATA_LENGTH;
    }
    GEN_ECDH_X9_63 record;
    // Copied out because `in_data` is a plain byte pointer and need not be aligned for the record.
    memcpy(&record, in_data, sizeof(record));
    r.target_len = strnlen(record.target_key_name, sizeof(record.target_key_name));
    // strnlen returns the field size when it finds no NUL, so this refuses an unterminated name;
    // an empty name passes and means no target.
    if (r.target_len == sizeof(record.target_key_name)) {
      QLOG_ERROR(session, "Invalid key name length.", D_INVALID_KEY_ID, "key_id_len=%zu max_key_id_len=%zu",
                 r.target_len, kMaxObjectIdLen);
      return D_INVALID_KEY_ID;
    }
    // Points into the caller's bytes because `record` ends with this block while RunEcdh still
    // needs the name. This relies on target_key_name being the first field of the record.
    r.target_id = reinterpret_cast<const char *>(in_data);  // the record's name field, NUL-terminated
    r.target_alg = record.target_alg;
    r.target_attributes = static_cast<uint32_t>(record.target_attributes);
    r.pub = record.pub_key;
    r.pub_len = record.pub_key_len;
    r.kdf = record.kdf_data;
    r.kdf_len = record.kdf_data_len;
    // KDF data may be null if its length is 0; the public key is required in any case.
    if ((r.pub == nullptr && r.pub_len) || (r.kdf == nullptr && r.kdf_len) || r.pub_len == 0) {
      QLOG_ERROR(session, "Invalid public key or KDF data.", D_INVALID_PARAM, "pub_key_len=%u kdf_data_len=%u",
                 r.pub_len, r.kdf_len);
      return D_INVALID_PARAM;
    }
  }
  // A stored result needs no buffer; a returned one does, and without one only its size is asked.
  if (r.target_len == 0) {
    if (out_data_len == nullptr) {
      QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
      return D_INVALID_PARAM;
    }
    // A size query is answered here without a request, so success says nothing about whether the
    // private key exists.
    if (out_data == nullptr) {
      *out_data_len = kEcdhSizeAnswer;
      return D_SUCCESS;
    }
  } else if (out_data != nullptr && out_data_len == nullptr) {
    QLOG_ERROR(session, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  return RunEcdh(session, r, out_data, out_data_len);
}

}  // namespace

// Uses the first key_len bytes of the hash value: with a 32-byte hash and a 16-byte key, bytes 0
// to 15 become the key and the rest is unused.
extern "C" DAPI int32_t DDeriveKey(HHASHCTX hash, const char *key_id, uint32_t alg_id, uint32_t flags, HKEYCTX *key) {
  SESSION_CTX *session = hash ? hash->session : nullptr;
  ExportScope scope(QLOG_SITE, session, "hash_ptr=%p key_id=\"%s\" alg_id=%u flags=%u key_ptr=%p",
                    static_cast<void *>(hash), Printable(key_id), alg_id, flags, static_cast<void *>(key));
  // Has to come first, since the next step clears *key so that the early failures below leave a
  // null handle.
  if (int32_t rv = CheckNotNull(session, key != nullptr); rv != 0) return scope.Exit(rv);
  *key = nullptr;
  if (hash == nullptr) {
    QLOG_ERROR(nullptr, "Invalid hash.", D_INVALID_HASH, nullptr);
    return scope.Exit(D_INVALID_HASH);
  }
  if (IsAsymPrivateAlg(alg_id)) {
    QLOG_ERROR(session, "Invalid algorithm. Cannot be an asymmetric algorithm.", D_INVALID_ALG_ID, "alg_id=%d",
               static_cast<int32_t>(alg_id));
    return scope.Exit(D_INVALID_ALG_ID);
  }
  const uint32_t key_len = GetAlgKeyLength(alg_id);
  uint32_t size = 0;
  // The first call, without a buffer, only asks for the size; the second one below fetches the
  // value.
  int32_t rv = DGetHashParam(hash, DHP_HASH_VALUE, nullptr, &size, 0);
  if (rv != D_SUCCESS) return scope.Exit(rv);
  // D_MORE_DATA here means that the hash is too short, not the caller's buffer: a 20-byte hash
  // cannot fill a 32-byte key.
  if (size < key_len) {
    QLOG_ERROR(session, "Hash too small to fill a key.", D_MORE_DATA, "expected_len=%u", key_len);
    return scope.Exit(D_MORE_DATA);
  }
  // At least one byte, so that data() is a real pointer even for size 0; a null one would make the
  // second call another size query.
  std::vector<uint8_t> value(size ? size : 1);
  rv = DGetHashParam(hash, DHP_HASH_VALUE, value.data(), &size, 0);
  if (rv == D_SUCCESS)
    rv = DImportKey(session, key_id, nullptr, PLAINTEXTKEY_BLOB, alg_id, flags, value.data(), key_len, key);
  // Runs whether or not the read and the import succeeded, because the buffer may hold key
  // material and the vector does not clear its memory when freed.
  Wipe(value.data(), value.size());
  if (rv == D_SUCCESS) QLOG_DEBUG(session, "New key context.", nullptr);
  return scope.Exit(rv);
}

// `reserved` is only logged. A null `out_data_len` shows as -1 in the log, and the session is
// checked before GenEcdh uses it.
extern "C" DAPI int32_t DGenEcdhKey(HSESSIONCTX session, uint32_t op, const char *pri_key_id, const uint8_t *in_data,
                                    uint32_t in_data_len, uint8_t *out_data, uint32_t *out_data_len,
                                    uint32_t reserved) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p op=%u pri_key_id=\"%s\" in_data_ptr=%p in_data_len=%u out_data_ptr=%p "
                    "out_data_len=%d reserved=%u",
                    static_cast<void *>(session), op, Printable(pri_key_id), static_cast<const void *>(in_data),
                    in_data_len, static_cast<void *>(out_data), out_data_len ? static_cast<int>(*out_data_len) : -1,
                    reserved);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(GenEcdh(session, op, pri_key_id, in_data, in_data_len, out_data, out_data_len));
}
