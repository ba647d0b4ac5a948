// The client library's RSA key forms, DER: public key SEQUENCE {INTEGER modulus, INTEGER exponent}; private
// key PKCS #1 RSAPrivateKey SEQUENCE {INTEGER 0, modulus, public exponent, private exponent, prime 1, prime 2,
// exponent 1, exponent 2, coefficient}. Read strictly within the bytes given; written as the provider has
// always written them (see the Build functions).
//
//   RsaNumbers n;
//   size_t used = 0;
//   if (!ParseRsaPublicDer(der, len, &n, &used)) fail();
//   // n.modulus: big-endian, no leading zero bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelvocsp {

struct RsaNumbers {
  // Big-endian magnitudes without leading zero bytes.
  std::vector<uint8_t> modulus, public_exponent, private_exponent, prime1, prime2, exponent1, exponent2,
      coefficient;
  void Wipe();
};

// A public key at the start of `der`; *used is its length (the library's private-key blob follows it).
bool ParseRsaPublicDer(const uint8_t *der, size_t len, RsaNumbers *out, size_t *used);
// A PKCS #1 private key filling `der` exactly.
bool ParseRsaPrivateDer(const uint8_t *der, size_t len, RsaNumbers *out);

// The public key: the modulus INTEGER always with a leading 0x00, the exponent's bytes as given.
std::vector<uint8_t> BuildRsaPublicDer(const std::vector<uint8_t> &modulus, const std::vector<uint8_t> &exponent);
// The private key: every INTEGER as given, with a leading 0x00 when its first byte has the top bit set.
std::vector<uint8_t> BuildRsaPrivateDer(const RsaNumbers &n);

}  // namespace qelvocsp
