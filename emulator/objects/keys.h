// Key generation and the byte forms of keys that the HSM hands out or accepts.
//
// Forms (written down in docs/emulator.md, "Keys and objects"):
//   private-key blob (object read of an exportable key pair):
//     RSA      PKCS #1 RSAPublicKey DER followed by PKCS #1 RSAPrivateKey DER
//     EC       ECPrivateKey DER (RFC 5915) with the named curve and the public point
//     EdDSA/XDH  PKCS #8 PrivateKeyInfo DER
//   public key (request 9): form 0 gives RSAPublicKey DER for RSA keys and SubjectPublicKeyInfo DER for
//     every other key; the X.509 form gives SubjectPublicKeyInfo DER for every key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "objects/kinds.h"
#include "objects/store.h"

namespace hsmemu::objects {

// Material of a new key of the private key id `alg_id`, with the key attribute flags (0x800 asks for
// the RSA public exponent 3; 65537 otherwise). Throws Refusal: 5507 for an id that names no key the HSM
// generates (public ids, object kinds, CMAC ids), 5502/5504/5532 when the generator fails.
std::shared_ptr<const Material> GenerateKey(uint32_t alg_id, uint32_t attributes);

// DES keys: every byte gets odd parity; the weak and semi-weak keys of FIPS 74 are refused.
void SetOddParity(std::span<uint8_t> key);
bool IsWeakDesKey(std::span<const uint8_t> key8);

// The bytes an object read (request 20) hands out: stored bytes for data and public-key objects; the
// raw key for exportable symmetric and HMAC keys; the private-key blob for exportable key pairs.
// Throws Refusal(5012) for a key that is not exportable.
std::vector<uint8_t> ObjectReadBytes(const Object& object);
// The public key of a key pair or public-key object (request 9). Throws Refusal(5009) for other objects.
std::vector<uint8_t> PublicKeyDer(const Object& object, bool spki);

// Encodings of an OpenSSL key.
std::vector<uint8_t> PrivateKeyBlob(EVP_PKEY* pkey);
std::vector<uint8_t> Pkcs8Der(EVP_PKEY* pkey);
std::vector<uint8_t> SpkiDer(EVP_PKEY* pkey);

// Parsing. Each returns a new key (the caller frees it) or null.
// Private keys: the RSA private-key blob above, RSAPrivateKey, ECPrivateKey or PKCS #8 PrivateKeyInfo.
EVP_PKEY* ParsePrivateKey(std::span<const uint8_t> der);
// Public keys: RSAPublicKey or SubjectPublicKeyInfo.
EVP_PKEY* ParsePublicKey(std::span<const uint8_t> der);

// The private key id of a key: RSA by modulus size, EC by named curve, Edwards and Montgomery keys by
// type. 0 when no id names it.
uint32_t KeyPairAlgId(EVP_PKEY* pkey);

// Material for an object of `alg_id` from outside bytes (the control channel's obj-put, imports):
// raw key bytes for symmetric and HMAC keys (of the id's length), private-key DER for key pairs (whose
// key must match the id), public-key DER for public-key objects, anything for data objects.
// Throws Refusal(5009) when the bytes do not fit the id, 5507 for unknown ids.
std::shared_ptr<const Material> MaterialFromBytes(uint32_t alg_id, std::span<const uint8_t> bytes);

}  // namespace hsmemu::objects
