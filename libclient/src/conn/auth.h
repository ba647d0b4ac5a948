// Login: the challenge/response exchange after the hello and TLS, and its digests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvolib.h"
#include "session.h"

namespace qelvo {

// Challenge schemes: the header id of the HSM's challenge.
constexpr int32_t kSchemeMd5 = 0;
constexpr int32_t kSchemeCmac = -5;
constexpr int32_t kSchemeSha3 = -15;

constexpr uint32_t kMaxChallenge = 64;
constexpr uint32_t kMaxOtp = 100;
constexpr uint32_t kDigestInputMax = 32 + kMaxOtp;

// Logs in by authentication kind: 2 password, 16 password with the AUTH_DATA sub-mode, 32 access
// token; 1 does nothing. Other kinds are refused by DOpenSession before connecting.
int32_t AuthenticateConnection(SESSION_CTX *session, uint32_t auth_kind, const AUTH_DATA *auth);

// Runs the exchange. `user` and `password` are 16-byte fields; `otp`/`otp_len` the one-time password
// (sub-mode 1); `token` the 32-byte access token (then `is_token` is set and user/password unused).
int32_t Mod_Core_Authenticate(SESSION_CTX *session, const uint8_t user[16], const uint8_t *password,
                              const uint8_t *otp, uint32_t otp_len, const uint8_t *token, uint32_t sub_mode,
                              bool is_token);

// The response R (16 bytes) for challenge scheme `scheme` from the 16-byte password P and the digest
// input buffer B of L bytes (bytes 0..15 receive the derived key K). False for an unknown scheme or a
// failure.
bool ModCoreAuthDigest(int32_t scheme, const uint8_t password[16], uint8_t *buffer, uint32_t buffer_len,
                       uint8_t out[16]);

// Digest by name ("md5", "sha3-224", any name the crypto library knows). Null `out` only stores the
// size in *out_len. False for an unknown name, a short output buffer or a failure.
bool DigestByName(const char *name, const uint8_t *data, size_t len, uint8_t *out, uint32_t *out_len);

// AES-CMAC (RFC 4493) with a 16, 24 or 32-byte key. False on failure.
bool AesCmac(const uint8_t *key, size_t key_len, const uint8_t *msg, size_t msg_len, uint8_t out[16]);

// A 16-byte credential field from a caller's field: the text up to a NUL, zero-padded, or the 16
// bytes as they are when they hold no NUL.
void CredentialField(const char src[16], uint8_t out[16]);

}  // namespace qelvo
