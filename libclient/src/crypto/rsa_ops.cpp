// Bare RSA in the HSM (requests 7 and 8) and the four PKCS #1 v1.5 operations built on them.
#include "crypto/rsa_ops.h"

#include <cstring>
#include <vector>

#include "conn/call.h"
#include "crypto/rsa_padding.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {
namespace {

// Carries modulus-sized blocks to the HSM and back, with the PKCS #1 v1.5 step done in the
// library. The encrypt routines answer a size query, pad in place and then send; the decrypt
// routines send first and strip the padding from the result. The private pair goes through
// Mod_Core_Asym_Enc with the key's name, the public pair through RSAPublic with the DER that
// PublicKeyDer supplies. They work in the caller's buffer, so a call that fails after the padding
// step leaves that buffer changed.
constexpr uint32_t kNameFlag = 0x80000000u;

// The public key for request 8 as PKCS #1 RSAPublicKey DER. A private-key handle gets its public key
// from the HSM once and keeps it as its local key material.
int32_t PublicKeyDer(KEY_CTX *key, std::vector<uint8_t> *out) {
  SESSION_CTX *session = key->session;
  if (!key->local_key || key->local_key_len == 0) {
    uint8_t *der = nullptr;
    uint32_t len = 0;
    int32_t rv = GetPubKey(key, &der, &len);
    // A handle already in public form is not written to. For the others, storing comes before the
    // copy, so a failure to store fails the whole call.
    if (rv == 0 && !AlgIsPublicForm(static_cast<uint32_t>(key->alg_id))) rv = SetKeyInHandle(key, der, len);
    if (rv == 0 && der) {
      out->assign(der, der + len);
    }
    DFree(der);
    // Whatever failed above, the caller gets D_INVALID_PUBKEY; the original code is kept only in
    // the log line.
    if (rv) {
      QLOG_ERROR(session, "Can't open public key.", D_INVALID_PUBKEY, "rv=%d", rv);
      return D_INVALID_PUBKEY;
    }
  } else {
    out->assign(key->local_key, key->local_key + key->local_key_len);
  }
  // Converted into a second vector, so that a failed conversion leaves the original bytes in *out
  // to be sent.
  std::vector<uint8_t> pkcs1;
  if (RsaPubKeyToPkcs1(out->data(), static_cast<uint32_t>(out->size()), &pkcs1) == 0) {
    out->swap(pkcs1);
  } else {
    // Sent as it is: the HSM answers for a key it cannot read.
    QLOG_DEBUG(session, "CheckRSAPubkeyFormat3.", "key_len=%zu", out->size());
  }
  // Also catches an export that returned 0 without a buffer, because *out was then never filled.
  if (out->empty()) {
    QLOG_ERROR(session, "Can't open public key.", D_INVALID_PUBKEY, nullptr);
    return D_INVALID_PUBKEY;
  }
  return 0;
}

// A zero or negative key_len becomes 0, which the operations refuse once data is given: the padded
// ones need k of at least 11, and both request routines reject a block of 0 bytes.
uint32_t KeyModulus(const KEY_CTX *key) { return key->key_len > 0 ? static_cast<uint32_t>(key->key_len) : 0; }

// Both encryptions give the modulus size when asked with no data, and 1005 with that size when the
// caller's buffer cannot take the result. True when the caller is answered so, with the code in `*rv`.
bool AnswersSizeQuery(SESSION_CTX *session, const uint8_t *data, uint32_t *data_len, uint32_t buffer_len,
                      uint32_t k, int32_t *rv) {
  // Tested before the buffer size, so a size query may pass any buffer_len, and *data_len is then
  // output only.
  if (!data) {
    *data_len = k;
    *rv = 0;
    return true;
  }
  if (buffer_len < k) {
    QLOG_ERROR(session, "Output buffer too small.", D_MORE_DATA, "buffer_len=%u expected_len=%u", buffer_len, k);
    *data_len = k;
    *rv = D_MORE_DATA;
    return true;
  }
  return false;
}

}  // namespace

// Sizes are in bytes: 256 stands for a 2048-bit modulus and passes, while 192 (1536 bits) gives
// false.
bool IsRsaModulusSize(uint32_t len) {
  switch (len) {
    case 64: case 128: case 144: case 176: case 248: case 256:
    case 288: case 320: case 352: case 384: case 512: case 1024: return true;
    default: return false;
  }
}

int32_t Mod_Core_Asym_Enc(SESSION_CTX *session, const char *object_id, uint32_t k, uint32_t n, uint8_t *buffer,
                          bool batch) {
  // Looks one byte past the longest name allowed, so a name that is too long shows as
  // kMaxObjectIdLen + 1 without being scanned further. A null name counts as empty.
  const size_t id_len = object_id ? strnlen(object_id, kMaxObjectIdLen + 1) : 0;
  if (id_len == 0 || id_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid data len.", D_INVALID_DATA_LENGTH, "key_id_len=%d", static_cast<int>(id_len));
    return D_INVALID_DATA_LENGTH;
  }
  // Multiplied in 64 bits, as k = 1024 with n = 4194304 would wrap to 0 in 32. The limit in the
  // next test also keeps bit 31 of the length word free for the name flag.
  const uint64_t data_len = static_cast<uint64_t>(k) * n;
  if (k == 0 || n == 0 || data_len + kIdFieldLong > 0x7FFFFFFFu) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "block_len=%u block_count=%u", k, n);
    return D_INVALID_DATA_LENGTH;
  }
  Request req(Op::kPrivateKeyOp);
  uint8_t *result = buffer;
  size_t width = kIdFieldLong;
  if (batch) {
    // The caller left room for the header and the 50-byte name before its blocks: sent in place.
    memset(buffer + 8, 0, kIdFieldLong);
    // The field was zeroed first, so zero bytes follow the name up to the first block.
    memcpy(buffer + 8, object_id, id_len);
    req.own_frame = buffer;
    req.own_body_len = static_cast<uint32_t>(kIdFieldLong + data_len);
    // The 58 bytes are 8 of header and 50 of name, so the results land exactly on the blocks that
    // were sent.
    result = buffer + kBatchRoom;
  } else {
    width = req.body.IdField(object_id, id_len);
    req.body.Bytes(buffer, data_len);
  }
  // The length word's top bit says the name field is the long one.
  const uint32_t flag = width == kIdFieldLong ? kNameFlag : 0;
  // One block of 256 bytes behind a 50-byte name gives 306, or 0x132, and the word becomes
  // 0x80000132. With the shorter name field bit 31 stays clear.
  req.SetLenWord(static_cast<int32_t>((width + data_len) | flag));
  Reply reply(result, static_cast<uint32_t>(data_len));
  int32_t rv = Call(session, req, &reply);
  // D_MORE_DATA must not leave this function: callers use it to say that their own buffer is too
  // small, whereas here the HSM's answer has the wrong size.
  if (rv == D_MORE_DATA || (rv == 0 && reply.size() != data_len)) {
    QLOG_ERROR(session, "Invalid response size.", D_INVALID_RESPONSE, "reply_len=%u expected_len=%u", reply.size(),
               static_cast<uint32_t>(data_len));
    return D_INVALID_RESPONSE;
  }
  return rv;
}

int32_t RSAPublic(SESSION_CTX *session, const uint8_t *key_der, uint32_t key_len, uint8_t *data, uint32_t data_len) {
  if (!IsRsaModulusSize(data_len)) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u", data_len);
    return D_INVALID_DATA_LENGTH;
  }
  // The key length travels as a uint16, so a larger value would be cut off. data_len needs no such
  // test, since the largest modulus size accepted is 1024.
  if (key_len == 0 || key_len > 0xFFFF) {
    QLOG_ERROR(session, "Invalid public key length.", D_INVALID_DATA_LENGTH, "key_len=%u", key_len);
    return D_INVALID_DATA_LENGTH;
  }
  Request req(Op::kPublicKeyOp);
  req.body.U16(static_cast<uint16_t>(data_len)).Bytes(data, data_len);
  req.body.U16(static_cast<uint16_t>(key_len)).Bytes(key_der, key_len);
  // The reply gets no target buffer, so the result stays apart until its id and size are checked,
  // and `data` keeps the input on failure.
  Reply reply;
  int32_t rv = Call(session, req, &reply);
  if (rv) return rv;
  if (reply.id() != kIdOk) {
    rv = D_ERROR_NOTIFY;
    QLOG_ERROR(session, "Server notification error.", rv, "server_header_id=%u", static_cast<uint32_t>(reply.id()));
  } else if (reply.size() != data_len) {
    // The result must replace the data exactly; anything else is not copied.
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Invalid response size.", rv, "reply_len=%u expected_len=%u", reply.size(), data_len);
  } else {
    memcpy(data, reply.data(), data_len);
  }
  return rv;
}

int32_t RSAPrivateEncrypt(KEY_CTX *key, int type, uint8_t *data, uint32_t *data_len, uint32_t buffer_len,
                          uint32_t hash_kind) {
  SESSION_CTX *session = key->session;
  const uint32_t k = KeyModulus(key);
  int32_t answer = 0;
  if (AnswersSizeQuery(session, data, data_len, buffer_len, k, &answer)) return answer;
  if (type == kRsaRaw) {
    if (*data_len != k) {
      QLOG_ERROR(session, "Invalid data length(Data size doesn't match key size).", D_INVALID_DATA_LENGTH,
                 "data_len=%u key_len=%u", *data_len, k);
      return D_INVALID_DATA_LENGTH;
    }
  } else {
    // k < 11 comes first because k - 11 would wrap for a small k. The DigestInfo prefix is counted
    // later, by DoRSAPadding: with k = 64 a 48-byte SHA-384 hash passes here, but 19 + 48 = 67
    // exceeds 53 and the call ends with D_BAD_DATA.
    if (k < 11 || *data_len > k - 11) {
      QLOG_ERROR(session, "Invalid data length. (KEY - 11).", D_INVALID_DATA_LENGTH, "data_len=%u key_len=%u",
                 *data_len, k);
      return D_INVALID_DATA_LENGTH;
    }
    if (!DoRSAPadding(kBlockType1, data, data, *data_len, k, hash_kind)) {
      QLOG_ERROR(session, "Error while padding data.", D_BAD_DATA, "data_len=%u key_len=%u", *data_len, k);
      return D_BAD_DATA;
    }
  }
  int32_t rv = Mod_Core_Asym_Enc(session, key->object_id, k, 1, data, false);
  if (rv == 0) *data_len = k;
  return rv;
}

int32_t RSAPrivateDecrypt(KEY_CTX *key, int type, uint8_t *data, uint32_t *data_len) {
  SESSION_CTX *session = key->session;
  const uint32_t k = KeyModulus(key);
  if (*data_len != k) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u key_len=%u", *data_len, k);
    return D_INVALID_DATA_LENGTH;
  }
  int32_t rv = Mod_Core_Asym_Enc(session, key->object_id, k, 1, data, false);
  if (rv) return rv;
  // A type 2 block has no DigestInfo, hence kind 0. Removal shortens *data_len to the message
  // length; the raw form leaves it at k.
  if (type != kRsaRaw && !UndoRSAPadding(session, kBlockType2, data, data_len, 0)) {
    QLOG_ERROR(session, "The data was deciphered, but the block is invalid.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  return 0;
}

int32_t RSAPublicEncrypt(KEY_CTX *key, int type, uint8_t *data, uint32_t *data_len, uint32_t buffer_len) {
  SESSION_CTX *session = key->session;
  const uint32_t k = KeyModulus(key);
  int32_t answer = 0;
  if (AnswersSizeQuery(session, data, data_len, buffer_len, k, &answer)) return answer;
  if (type == kRsaRaw) {
    if (*data_len != k) {
      QLOG_ERROR(session, "Invalid data block length.", D_INVALID_DATA_LENGTH, "data_len=%u key_len=%u", *data_len, k);
      return D_INVALID_DATA_LENGTH;
    }
  } else {
    if (k < 11 || *data_len > k - 11) {
      QLOG_ERROR(session, "Invalid data block length.", D_INVALID_DATA_LENGTH, "data_len=%u key_len=%u", *data_len, k);
      return D_INVALID_DATA_LENGTH;
    }
    if (!DoRSAPadding(kBlockType2, data, data, *data_len, k, 0)) {
      QLOG_ERROR(session, "Can't apply padding to data.", D_BAD_DATA, nullptr);
      return D_BAD_DATA;
    }
  }
  std::vector<uint8_t> der;
  int32_t rv = PublicKeyDer(key, &der);
  // The block now has k bytes whatever the input length was, so k is passed and not *data_len,
  // which changes only on success.
  if (rv == 0) rv = RSAPublic(session, der.data(), static_cast<uint32_t>(der.size()), data, k);
  if (rv == 0) *data_len = k;
  return rv;
}

int32_t RSAPublicDecrypt(KEY_CTX *key, int type, uint8_t *data, uint32_t *data_len, uint32_t hash_kind) {
  SESSION_CTX *session = key->session;
  std::vector<uint8_t> der;
  int32_t rv = PublicKeyDer(key, &der);
  if (rv) return rv;
  // *data_len goes on as given; RSAPublic refuses it unless it is one of the listed modulus sizes.
  rv = RSAPublic(session, der.data(), static_cast<uint32_t>(der.size()), data, *data_len);
  if (rv) return rv;
  if (type != kRsaRaw && !UndoRSAPadding(session, kBlockType1, data, data_len, hash_kind)) {
    QLOG_ERROR(session, "The data was deciphered, but the block is invalid (can't removing padding).", D_BAD_DATA,
               nullptr);
    return D_BAD_DATA;
  }
  return 0;
}

}  // namespace qelvo
