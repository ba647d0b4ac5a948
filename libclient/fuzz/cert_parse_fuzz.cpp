// Certificates and EC keys from outside: every parser of the certificate exports on the same bytes.
// Outputs are released so that the leak check sees a clean run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "certs/certs_internal.h"
#include "qelvolib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 64 * 1024) return 0;
  // An exact-size copy: a read past the end is a read past the block.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) memcpy(bytes.get(), data, size);
  const uint32_t n = static_cast<uint32_t>(size);

  auto basic = std::make_unique<P2C_CERT_BASIC_INFO>();
  if (DCert2CertInfo(bytes.get(), n, P2C_CERT_BASIC_INFO_TYPE, basic.get(), 0) == 0) DFree(basic->public_key);
  auto spb = std::make_unique<P2C_SPB_CERT_INFO>();
  if (DCert2CertInfo(bytes.get(), n, P2C_SPB_CERT_INFO_TYPE, spb.get(), 0) == 0) DFree(spb->public_key);
  CERT_X509_INFO x509{};
  if (qelvo::X509ToCERT_X509_INFO(bytes.get(), n, &x509) == 0) DCleanCERT_X509_INFO(&x509);
  uint8_t *out = nullptr;
  uint32_t out_len = 0;
  if (DCertEncodingConvert(bytes.get(), n, CERT_OUT_PEM, &out, &out_len, 0) == 0) DFree(out);

  uint32_t alg = 0;
  DECPubKeyDER2AlgId(bytes.get(), n, &alg, 0);
  DECParam2AlgId(bytes.get(), n, &alg, 0);
  auto info = std::make_unique<EC_KEY_INFO>();
  DECPublicKey2Info(bytes.get(), n, 0, info.get(), EC_INFO_BINARY, 0);
  DECPublicKey2Info(bytes.get(), n, 0, info.get(), EC_INFO_HEX, 0);
  EC_POINT_INFO point{};
  if (DECPublicKey2Info(bytes.get(), n, 0, &point, EC_INFO_POINT, 0) == 0) DFree(point.point);
  auto priv = std::make_unique<EC_PRIVATE_KEY_INFO>();
  DECPrivateKey2Info(bytes.get(), n, 0, priv.get(), EC_INFO_HEX, 0);
  return 0;
}
