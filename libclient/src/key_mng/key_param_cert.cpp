// DKP_CERT_X509_INFO. The certificate-information record and its conversion belong to the certificate
// operations; until they are in the library this parameter answers D_NOT_IMPLEMENTED for certificate
// objects (after the key checks that do not depend on the record).
#include "key_mng/key_param.h"
#include "log.h"
#include "qelvo_common/alg.h"

namespace qelvo {

int32_t KeyCertX509Info(KEY_CTX *key, void *data, uint32_t data_len) {
  if (static_cast<uint32_t>(key->alg_id) != ALG_OBJ_X509) {
    QLOG_ERROR(key->session, "The object is not a X509 certificate.", D_INVALID_KEY_ALG, "alg_id=%d", key->alg_id);
    return D_INVALID_KEY_ALG;
  }
  QLOG_ERROR(key->session, "Certificate information is not supported yet.", D_NOT_IMPLEMENTED, nullptr);
  return D_NOT_IMPLEMENTED;
}

}  // namespace qelvo
