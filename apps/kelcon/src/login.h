// The console's start: command line, prompts, the four login variants (password, password with a
// one-time password, mutual TLS with certificate files, access token), the HSM certificate fetch and
// the change of an expired password.
#pragma once

#include <cstdint>

#include "qelvolib.h"

namespace kelcon {

// Fills the run-wide options and login records from the command line and the prompts, initialises the
// library and opens the session. 0 with an open session (or, with cert_fetch set, after the fetch);
// -1 after the usage text; 1 when a prompt was cancelled or a local file could not be read; 3 when a
// new password differs from its confirmation; otherwise the library's error code.
int OpenConsoleSession(HSESSIONCTX* session, int argc, char** argv);

// Lets the user pick an HSM found on the local network; its address goes to `host` (16 bytes). 0, 1
// when none was found, 5 when the choice was not a listed number, or the library's code.
int DiscoverHsm(char* host);

// Decodes the base64 access token into its 32 bytes: 0, or -1 when the text is not exactly 32 bytes of
// base64.
int DecodeAccessToken(const char* text, uint8_t token[32]);

// Digest of `input` with the hash `alg_id`, in a block from DAlloc (release with DFree). `flags`
// D_OFFLINE_HASH computes it here, without sending the input to the HSM.
int32_t HashLoginPassword(HSESSIONCTX session, uint32_t alg_id, const uint8_t* input, uint32_t input_len,
                          uint8_t** digest, uint32_t* digest_len, uint32_t flags);

// The digest the console keeps of the login password: SHA-1, computed here, of the password's first 16
// bytes (zero-padded), the 20-byte salt and a zero byte.
int32_t LoginPasswordDigest(HSESSIONCTX session, const char* password, const uint8_t salt[20], uint8_t digest[20]);
// Takes a fresh salt from the HSM and keeps the digest of `password` with it, for "My Password".
int32_t RememberLoginPassword(HSESSIONCTX session, const char* password);

// True when the HSM's firmware is at least the dotted `minimum`; *code receives the inquiry's result
// (a failed inquiry answers false).
bool IsHsmFirmwareAtLeast(HSESSIONCTX session, const char* minimum, int32_t* code);
// Sets the firmware gates of the run-wide options, in their order.
void ApplyFirmwareGates(HSESSIONCTX session);

// Forgets the decoded access token once the start no longer needs it.
void ForgetAccessToken();

}  // namespace kelcon
