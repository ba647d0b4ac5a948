// Shared pieces of the emulator's hash, RSA and signature requests: the hash identifiers, key look-ups
// for an operation, and the bare RSA operations.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "objects/kinds.h"
#include "objects/store.h"

namespace hsmemu {
class Session;
}

namespace hsmemu::crypto_ops {

// Error codes of these requests: the emulator's one table.
namespace code = ::hsmemu::err;

// A hash identifier of the wire (1 to 11): the OpenSSL digest and its length. Id 3 is MD5 followed by
// SHA-1 (OpenSSL's MD5-SHA1, 36 bytes). Null / 0 for other ids.
const EVP_MD* DigestOf(uint32_t hash_id);
uint32_t DigestLength(uint32_t hash_id);

// Reads an object name field of `width` bytes (33 or 50): the text up to the first NUL.
std::string ReadName(ByteReader& reader, size_t width);

// The caller's key `name` for a cryptographic operation (missing 5004, blocked 5124, no_crypto 5002),
// which must be a private key of `family` (else 5009).
objects::Object UsePrivateKey(Session& session, const std::string& name, objects::Family family);

// Bare RSA with the private key (m^d mod n) on one modulus-sized block; the result has the same length.
// A block not below the modulus gives 5556; a block of another length 5021.
std::vector<uint8_t> RsaPrivateRaw(EVP_PKEY* key, std::span<const uint8_t> block);
// Bare RSA with a public key (m^e mod n).
std::vector<uint8_t> RsaPublicRaw(EVP_PKEY* key, std::span<const uint8_t> block);

}  // namespace hsmemu::crypto_ops
