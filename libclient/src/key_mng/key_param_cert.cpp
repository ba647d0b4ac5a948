// DKP_CERT_X509_INFO: the certificate information of a certificate object, read from the HSM and
// dissected by the certificate operations.
#include "certs/certs_internal.h"
#include "export_helpers.h"
#include "key_mng/key_param.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {

// Checks the caller's length and the handle's algorithm first, so a wrong call costs no HSM
// request. The certificate is then exported into a temporary block, and X509ToCERT_X509_INFO fills
// the caller's structure from it.
int32_t KeyCertX509Info(KEY_CTX *key, void *data, uint32_t data_len) {
  if (data_len != sizeof(CERT_X509_INFO)) {
    QLOG_ERROR(key->session, "Invalid CERT_X509_INFO length.", D_INVALID_TYPE, "data_len=%u expected_len=%zu",
               data_len, sizeof(CERT_X509_INFO));
    return D_INVALID_TYPE;
  }
  if (static_cast<uint32_t>(key->alg_id) != ALG_OBJ_X509) {
    QLOG_ERROR(key->session, "The object is not a X509 certificate.", D_INVALID_KEY_ALG, "alg_id=%d", key->alg_id);
    return D_INVALID_KEY_ALG;
  }
  uint8_t *cert = nullptr;
  uint32_t cert_len = 0;
  int32_t rv = Mod_Core_Obj_Exp(key->session, Op::kObjectRead, key->object_id, &cert, &cert_len, false);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(key->session, "Failed to export certificate.", rv, nullptr);
    return rv;
  }
  rv = X509ToCERT_X509_INFO(cert, cert_len, static_cast<CERT_X509_INFO *>(data));
  // The block is released whether or not the dissection succeeded; rv already holds the code to
  // return.
  SecureFree(cert);
  return rv;
}

}  // namespace qelvo
