// Digests and MACs of the login exchange (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace hsmemu::crypto {

using Block16 = std::array<uint8_t, 16>;

Block16 Md5(std::span<const uint8_t> data);
// The first 16 bytes of the SHA3-224 digest.
Block16 Sha3_224Prefix(std::span<const uint8_t> data);
// AES-128-CMAC (RFC 4493) under a 16-byte key.
Block16 AesCmac(const Block16& key, std::span<const uint8_t> data);
void RandomBytes(std::span<uint8_t> out);
bool EqualConstTime(const Block16& a, const Block16& b);
void Cleanse(void* p, size_t n);

}  // namespace hsmemu::crypto
