// Random bytes of the HSM (request 15) and random key material for symmetric algorithms.
#include <cstring>

#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_transfer.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {

namespace {

// Random bytes are fetched from the HSM in pieces by DGetRandom, and DGenerateKeyMaterial turns
// them into key bytes for a symmetric algorithm. Most algorithms take the bytes as they come.
// DES-family keys go through DesKeyMaterial, which draws a fixed pool with DGetRandom and picks
// parts from it with the help of SetOddParity and IsWeakDesKey. Those two helpers hold no state
// and also serve other key code.
constexpr uint32_t kRandomPieceMax = 2048;  // most bytes one request 15 asks for
constexpr uint32_t kDesSearchBytes = 64;    // random bytes the DES key search draws

// The weak and semi-weak DES keys, with odd parity.
constexpr uint8_t kWeakDesKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// One request 15 for exactly n bytes into `out`. A reply of any other size is refused (1006): a
// longer one would run past the caller's buffer, a shorter one would leave bytes that are not random.
int32_t RandomPiece(SESSION_CTX *session, uint8_t *out, uint32_t n) {
  Request req(Op::kRandom);
  req.SetLenWord(static_cast<int32_t>(n));
  // The reply is received straight into the caller's buffer, with n as its capacity, so no copy is
  // needed.
  Reply reply(out, n);
  int32_t rv = Call(session, req, &reply);
  // D_MORE_DATA is turned into D_INVALID_RESPONSE because callers would otherwise read it as their
  // own buffer being too short.
  if (rv == D_MORE_DATA || (rv == D_SUCCESS && reply.size() != n)) {
    QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "data_len=%u expected_data_len=%u", reply.size(), n);
    return D_INVALID_RESPONSE;
  }
  return rv;
}

// DES-family keys from 64 random bytes: 8-byte candidates at a moving position, weak ones skipped by
// one byte, the rest given odd parity (the DESX whitening parts stay as drawn).
int32_t DesKeyMaterial(SESSION_CTX *session, uint32_t alg_id, uint8_t *out, uint32_t len) {
  uint8_t pool[kDesSearchBytes];
  int32_t rv = DGetRandom(session, pool, sizeof(pool));
  if (rv != D_SUCCESS) {
    Wipe(pool, sizeof(pool));
    return rv;
  }
  // One part is 8 bytes, so a 24-byte key needs three.
  const uint32_t parts = len / 8;
  uint32_t found = 0;
  uint32_t p = 0;
  // The last position with 8 bytes left is 56. Without weak candidates three parts come from 0, 8
  // and 16; if the one at 0 is weak, they come from 1, 9 and 17.
  while (found < parts && p <= kDesSearchBytes - 8) {
    uint8_t candidate[8];
    memcpy(candidate, pool + p, 8);
    // Only the first part of a DESX key is a DES key. The later parts are plain whitening bytes,
    // for which parity and weakness have no meaning.
    const bool whitening = alg_id == ALG_DESX && found > 0;
    if (!whitening) SetOddParity(candidate, 8);
    if (!whitening && IsWeakDesKey(candidate)) {
      ++p;
      continue;
    }
    memcpy(out + 8 * found, candidate, 8);
    Wipe(candidate, sizeof(candidate));
    ++found;
    p += 8;
  }
  Wipe(pool, sizeof(pool));
  // The pool ran out before all parts were found. Parts already written stay in out, so the caller
  // must go by the return code.
  if (found < parts) {
    QLOG_ERROR(session, "Can't generate DES key material.", D_INVALID_ALG_ID, nullptr);
    return D_INVALID_ALG_ID;
  }
  return D_SUCCESS;
}

}  // namespace

void SetOddParity(uint8_t *bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // The old lowest bit is dropped first, so the result depends on the upper seven alone: 0x03
    // becomes 0x02, 0x00 becomes 0x01 and 0xFF becomes 0xFE.
    const uint8_t high = bytes[i] & 0xFE;
    bytes[i] = static_cast<uint8_t>(high | ((__builtin_popcount(high) & 1) ? 0 : 1));
  }
}

bool IsWeakDesKey(const uint8_t key8[8]) {
  // The table is stored with odd parity, so the key must be brought to it before comparing; eight
  // 0x00 bytes then match the entry of 0x01 bytes. Working on a copy leaves the caller's key
  // unchanged.
  uint8_t k[8];
  memcpy(k, key8, 8);
  SetOddParity(k, 8);
  for (const auto &weak : kWeakDesKeys)
    if (memcmp(weak, k, 8) == 0) return true;
  return false;
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DGetRandom(HSESSIONCTX session, uint8_t *data, uint32_t data_len) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p data_ptr=%p data_len=%u", static_cast<void *>(session),
                    static_cast<void *>(data), data_len);
  // Tested before the session and the pointer, so a zero length succeeds even when those are null.
  if (data_len == 0) {
    QLOG_DEBUG(session, "Zero length asked.", nullptr);
    return scope.Exit(D_SUCCESS);
  }
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data != nullptr); rv != 0) return scope.Exit(rv);
  int32_t rv = D_SUCCESS;
  for (uint32_t done = 0; done < data_len && rv == D_SUCCESS;) {
    // A request for 5000 bytes goes out as 2048, 2048 and 904.
    const uint32_t n = data_len - done < kRandomPieceMax ? data_len - done : kRandomPieceMax;
    // An error ends the loop through its condition. Pieces received earlier remain in data, so the
    // buffer counts as filled only on D_SUCCESS.
    rv = RandomPiece(session, data + done, n);
    done += n;
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGenerateKeyMaterial(HSESSIONCTX session, uint32_t alg_id, uint8_t *data, uint32_t *data_len,
                                             uint32_t reserved) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p alg_id=%u data_ptr=%p data_len=%d reserved=%u",
                    static_cast<void *>(session), alg_id, static_cast<void *>(data),
                    data_len ? static_cast<int>(*data_len) : -1, reserved);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data_len != nullptr); rv != 0) return scope.Exit(rv);
  if (!IsSymmetricAlg(alg_id)) {
    QLOG_ERROR(session, "Invalid algorithm ID. Only symmetric keys are accepted.", D_INVALID_KEY_ALG, "alg_id=%u",
               alg_id);
    return scope.Exit(D_INVALID_KEY_ALG);
  }
  const uint32_t len = GetAlgKeyLength(alg_id);
  // A length query is answered from the algorithm alone, without drawing random bytes.
  if (data == nullptr) {
    *data_len = len;
    return scope.Exit(D_SUCCESS);
  }
  if (*data_len < len) {
    QLOG_ERROR(session, "Invalid output buffer length. More data is needed.", D_MORE_DATA,
               "data_len=%u expected_data_len=%u", *data_len, len);
    *data_len = len;
    return scope.Exit(D_MORE_DATA);
  }
  int32_t rv = D_SUCCESS;
  if (IsDesFamilyAlg(alg_id)) {
    // Raw random bytes would not do here, since they could lack odd parity or form a weak key.
    rv = DesKeyMaterial(session, alg_id, data, len);
  } else {
    rv = DGetRandom(session, data, len);
    if (rv != D_SUCCESS) QLOG_ERROR(session, "Can't generate SYM key material.", rv, nullptr);
  }
  // A larger buffer gets only its first len bytes written, and this tells the caller how many. If
  // drawing fails, *data_len keeps the caller's value.
  if (rv == D_SUCCESS) *data_len = len;
  return scope.Exit(rv);
}
