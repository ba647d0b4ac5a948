// The DER the HSM hands back for the caller to keep, from fuzz bytes: certificate requests (DER and PEM),
// PKCS #7 messages, PKCS #8 envelopes, SPB certificates read back through their map, and the key and
// certificate a PKCS #12 export packs. The first byte chooses the export; the rest is what the "HSM"
// answers (reply_harness.h).
#include <cstdint>

#include "qelvolib.h"
#include "reply_harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  fuzz::Session session(in);
  HSESSIONCTX s = session.get();
  uint8_t *out = nullptr;
  uint32_t len = 0;
  int32_t rv = 0;
  switch (which % 6) {
    case 0:
      rv = DGeneratePKCS10CSR(s, "key", 0, "/CN=fuzz", CERT_OUT_DER, &len, &out, 0);
      break;
    case 1:
      rv = DGeneratePKCS10CSR(s, "key", 0, "/CN=fuzz", CERT_OUT_PEM, &len, &out, 0);
      break;
    case 2: {
      const uint8_t content[] = "content";
      rv = DPKCS7Sign(s, "key", "cert", nullptr, PKCS7_MODE_BINARY, content, sizeof content, &len, &out, 0);
      break;
    }
    case 3:
      rv = DPKCS8ExportKey(s, "key", "secret", &out, &len);
      break;
    case 4:
      rv = DSPBGetCertificate(s, "55667788@SPB01", &out, &len, 0);
      break;
    default:
      rv = DExportPKCS12(s, "password", "key", "cert", nullptr, &out, &len, 0);
      break;
  }
  if (rv == 0) DFree(out);
  return 0;
}
