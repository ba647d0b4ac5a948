// Reading a PKCS #12 file for the imports (also the payment-system import).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo {

// Opens the PKCS #12 file at `path` with `password` and hands out its RSA key as a PKCS #1
// RSAPrivateKey DER (*key, *key_len; the key's alg_id by its modulus length in *key_alg) and its
// certificate as DER (*cert, *cert_len), both in DAlloc blocks the caller releases with DFree.
// When `ispb` is given (9 bytes), the certificate's payment-system participant code is copied there
// (8 characters and a NUL) and its kind (1 or 2) into *ispb_kind, if given.
// Returns 0, D_FILE_ACCESS_ERROR, D_BAD_DATA (no PKCS #12), D_AUTH_FAILED (wrong password, no
// certificate), D_INTERNAL_ERROR (not an RSA key), D_INVALID_KEY_ALG, D_CERTIFICATE_PARSE_FAILED (no
// participant code where one was asked for) or D_MEMORY_ALLOC; on failure nothing is handed out.
// The file's MAC is checked before any part of it is decrypted. Its key derivations (its MAC's, its
// contents' and its key's) are bounded: one asks for at most a million iterations, all of one file together
// for at most kMaxPkcs12TotalIterations; a file that asks for more is refused with D_BAD_DATA before the
// derivation beyond the bound runs (those the file declares outside its encrypted parts, before any runs).
int32_t Pkcs12ToHSM(const char *path, const char *password, uint8_t **key, uint32_t *key_len, uint32_t *key_alg,
                    uint8_t **cert, uint32_t *cert_len, char *ispb = nullptr, int32_t *ispb_kind = nullptr);

// The same for the file's bytes, with the bound of the file's total given (the fuzz target keeps it low); one
// derivation is also held to the smaller of it and kMaxPkcs12Iterations.
constexpr int64_t kMaxPkcs12Iterations = 1000000;
constexpr int64_t kMaxPkcs12TotalIterations = 4000000;
int32_t Pkcs12BytesToHSM(const uint8_t *data, size_t len, const char *password, uint8_t **key, uint32_t *key_len,
                         uint32_t *key_alg, uint8_t **cert, uint32_t *cert_len, char *ispb, int32_t *ispb_kind,
                         int64_t max_iterations = kMaxPkcs12TotalIterations);

}  // namespace qelvo
