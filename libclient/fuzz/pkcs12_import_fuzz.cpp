// PKCS #12 files from outside, as DImportPKCS12 and DSPBImportPKCS12 read them: the bytes of a file opened
// with a fixed password. The work a file may ask for is bounded as in the product, lower here so that the
// fuzzer spends its time on the structure rather than on key derivations.
#include <cstdint>

#include "certs/pkcs12_reader.h"
#include "qelvolib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t *key = nullptr, *cert = nullptr;
  uint32_t key_len = 0, cert_len = 0, alg = 0;
  char ispb[9];
  int32_t kind = 0;
  const bool with_ispb = size > 0 && (data[size - 1] & 1);
  if (qelvo::Pkcs12BytesToHSM(data, size, "pw", &key, &key_len, &alg, &cert, &cert_len, with_ispb ? ispb : nullptr,
                              &kind, 4096) == 0) {
    DFree(key);
    DFree(cert);
  }
  return 0;
}
