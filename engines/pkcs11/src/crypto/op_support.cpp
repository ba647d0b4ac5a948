// Shared pieces of the cryptographic functions.
#include "op_support.h"

#include "log.h"
#include "provider.h"
#include "qelvo_common/alg.h"

#include <openssl/crypto.h>

#include <cstring>

namespace qelvop11 {

void EndOperation(Operation &op) {
  if (op.hash != nullptr) DDestroyHash(&op.hash);
  if (op.key != nullptr) DDestroyKey(&op.key, 0);
  Wipe(op.held);
  op = Operation{};
}

CK_RV OperationKey(P11Session &session, CK_OBJECT_HANDLE handle, std::shared_ptr<P11Object> *object, HKEYCTX *copy) {
  *copy = nullptr;
  std::shared_ptr<P11Object> found = FindObject(handle);
  if (!found || !IsKeyKind(found->kind)) return CKR_KEY_HANDLE_INVALID;
  int32_t code = 0;
  HKEYCTX key = SessionKey(session, handle, found->name, &code);
  if (key == nullptr) {
    LogLibError("HM_GetHsmKeyCtx", code, "Cannot open the key of object %lu.", handle);
    return code < 0 ? CKR_DEVICE_REMOVED : CKR_KEY_HANDLE_INVALID;
  }
  // The copy is the operation's own: its parameters change, the session's key stays as it is. Keys the
  // session opened never own their HSM object, so neither does the copy.
  if (DDuplicateKey(key, 0, copy) != 0) return CKR_HOST_MEMORY;
  if (object != nullptr) *object = std::move(found);
  return CKR_OK;
}

uint32_t KeyAlgId(HKEYCTX key) {
  uint32_t alg = 0;
  uint32_t len = sizeof alg;
  if (DGetKeyParam(key, DKP_ALGID, &alg, &len, 0) != 0) return 0;
  return alg;
}

uint32_t KeyLength(HKEYCTX key) {
  uint32_t bytes = 0;
  uint32_t len = sizeof bytes;
  if (DGetKeyParam(key, DKP_KEYLEN, &bytes, &len, 0) != 0) return 0;
  return bytes;
}

int32_t EnsureHash(P11Session &session, Operation &op) {
  if (op.hash != nullptr) return 0;
  if (session.hsm == nullptr) return D_INVALID_CONTEXT;
  const bool keyed = qelvo::IsHmacAlg(op.hash_alg);
  int32_t code = DCreateHash(session.hsm, op.hash_alg, keyed ? op.key : nullptr, 0, &op.hash);
  // Started at once, so that a message of no bytes has its value too.
  if (code == 0) code = DHashData(op.hash, nullptr, 0, 0);
  if (code != 0 && op.hash != nullptr) DDestroyHash(&op.hash);
  return code;
}

int32_t WithRetry(P11Session &session, Operation &op, const std::function<int32_t()> &call) {
  const bool was_sent = op.sent;
  int32_t code = call();
  if (code >= 0 || was_sent || !Provider::Get().config.auto_reconnect) return code;
  Log(kLogError, "CheckHsmSession", "The operation met a dropped connection (%d): once more on a new one.",
      static_cast<int>(code));
  if (CheckHsmSession(session) != 0 || op.lost) return code;
  // A key copy that was half way through a multi-part request on the old connection starts afresh.
  if (op.mode != 0 && op.key != nullptr) {
    DDestroyKey(&op.key, 0);
    if (OperationKey(session, op.object, nullptr, &op.key) != CKR_OK) return code;
    DSetKeyParam(op.key, DKP_MODE, &op.mode, sizeof op.mode, 0);
    DSetKeyParam(op.key, DKP_PADDING, &op.padding, sizeof op.padding, 0);
    if (!op.iv.empty()) DSetKeyParam(op.key, DKP_IV, op.iv.data(), static_cast<uint32_t>(op.iv.size()), 0);
  }
  return call();
}

CK_RV LostAnswer(Operation &op) {
  Log(kLogError, "Operation", "The operation's connection to the HSM was lost.");
  EndOperation(op);
  return CKR_DEVICE_REMOVED;
}

CK_RV PutOutput(const uint8_t *data, size_t n, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  if (out == nullptr) {
    *out_len = n;
    return CKR_OK;
  }
  if (*out_len < n) {
    *out_len = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (n != 0) std::memcpy(out, data, n);
  *out_len = n;
  return CKR_OK;
}

void Wipe(std::vector<uint8_t> &bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace qelvop11
