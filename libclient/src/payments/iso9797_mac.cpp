// DMAC_ISO9797_1_Met2: the ISO/IEC 9797-1 MAC (algorithm 1 or 3, padding method 2) of a message under a
// clear double-length DES key, computed here without a session.
#include <openssl/crypto.h>

#include <cstring>

#include "payments/des_local.h"
#include "payments/pay_request.h"

namespace qelvo::pay {
namespace {

// The CBC chain under K1 over the full blocks, then the padded last block (the message's last r bytes,
// 80, zeros; a whole block 80 00.. when r is 0).
bool MacAlg1(const uint8_t *k1, const uint8_t *msg, uint32_t msg_len, uint8_t out[8]) {
  uint8_t chain[8] = {};
  const uint32_t full = msg_len - msg_len % 8;
  for (uint32_t i = 0; i < full; i += 8) {
    for (int j = 0; j < 8; ++j) chain[j] ^= msg[i + j];
    if (!DesBlock(k1, 8, true, chain, chain)) return false;
  }
  uint8_t last[8] = {};
  if (msg_len > full) memcpy(last, msg + full, msg_len - full);
  last[msg_len - full] = 0x80;
  for (int j = 0; j < 8; ++j) chain[j] ^= last[j];
  const bool ok = DesBlock(k1, 8, true, chain, out);
  OPENSSL_cleanse(chain, sizeof chain);
  OPENSSL_cleanse(last, sizeof last);
  return ok;
}

}  // namespace
}  // namespace qelvo::pay

using namespace qelvo;
using namespace qelvo::pay;

extern "C" DAPI int32_t DMAC_ISO9797_1_Met2(uint32_t type, const uint8_t *key_ptr, uint32_t ald_id,
                                            const uint8_t *msg_ptr, uint32_t msg_len, uint8_t *mac_ptr) {
  ExportScope scope(QLOG_SITE, nullptr, "type=%u key_ptr=%p ald_id=%u msg_ptr=%p msg_len=%u mac_ptr=%p", type,
                    static_cast<const void *>(key_ptr), ald_id, static_cast<const void *>(msg_ptr), msg_len,
                    static_cast<void *>(mac_ptr));
  if (ald_id != ALG_3DES_112) {
    QLOG_ERROR(nullptr, "Invalid algorithm.", D_INVALID_KEY_ALG, "alg_id=%u expected_alg_id=%u", ald_id, ALG_3DES_112);
    return scope.Exit(D_INVALID_KEY_ALG);
  }
  // An unknown type would leave the caller with stale bytes reported as a MAC.
  if (type != ISO9797_1_MAC_ALG1 && type != ISO9797_1_MAC_ALG3) {
    QLOG_ERROR(nullptr, "Invalid MAC type.", D_INVALID_PARAM, "type=%u", type);
    return scope.Exit(D_INVALID_PARAM);
  }
  if (int32_t rv = CheckNotNull(nullptr, key_ptr && mac_ptr && (msg_ptr || msg_len == 0)); rv) return scope.Exit(rv);
  uint8_t mac[8];
  bool ok = MacAlg1(key_ptr, msg_ptr, msg_len, mac);
  if (ok && type == ISO9797_1_MAC_ALG3)
    ok = DesBlock(key_ptr + 8, 8, false, mac, mac) && DesBlock(key_ptr, 8, true, mac, mac);
  if (!ok) {
    QLOG_ERROR(nullptr, "Can't compute the MAC.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  memcpy(mac_ptr, mac, 8);
  OPENSSL_cleanse(mac, sizeof mac);
  return scope.Exit(D_SUCCESS);
}
