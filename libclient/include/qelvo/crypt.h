/*
 * qelvo/crypt.h - encryption and decryption with keys held in the HSM
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 *
 * Symmetric keys (DES, two- and three-key 3DES, DESX, AES of every size, ARC4) are enciphered by the
 * HSM with the key handle's mode (DKP_MODE), IV (DKP_IV) and padding (DKP_PADDING). A whole message
 * given in one final call travels in one request when it is short, otherwise in pieces of a context
 * that the HSM keeps open in the key handle from the first call to the final one. Padding is added by
 * the library before the last block goes out and removed after it comes back. ARC4 is a stream cipher:
 * any length, no padding.
 *
 * RSA keys hand over to the PKCS #1 v1.5 operations: a public key encrypts and a private key decrypts
 * (block type 2); with D_CRYPT_RSA_REVERSE a private key encrypts and a public key decrypts (block
 * type 1). D_CRYPT_RSA_RAW leaves the block as it is (exactly the modulus length).
 */
#ifndef QELVO_CRYPT_H
#define QELVO_CRYPT_H

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* DEncrypt and DDecrypt flags (RSA keys only). */
#define D_CRYPT_RSA_RAW 0x3     /* no PKCS #1 padding: the data is one modulus-sized block */
#define D_CRYPT_RSA_REVERSE 0x4 /* encrypt with the private key, decrypt with the public key */

/* DEncrypt: enciphers *data_len bytes of `data` in place; `buffer_len` is the room in `data` (padding
 * needs up to one more block). `final` ends the message: the padding is added and the key's context
 * closed. Calls that are not final must carry whole blocks. With `hash`, the plaintext is also fed
 * into that hash. On success *data_len is the output length. A final padded call with a null `data`
 * gives D_MORE_DATA and the padded length; D_MORE_DATA with that length also when `buffer_len` is too
 * small. Returns 0, D_INVALID_KEY, D_INVALID_PARAM, D_INVALID_DATA_LENGTH, D_INVALID_PADDING,
 * D_INVALID_KEY_ALG, D_MORE_DATA, D_INVALID_RESPONSE, a transport code or the HSM's code. */
DAPI int32_t DEncrypt(HKEYCTX key, HHASHCTX hash, int32_t final, uint32_t flags, uint8_t *data,
                      uint32_t *data_len, uint32_t buffer_len);

/* DDecrypt: deciphers *data_len bytes of `data` in place; a final call removes the padding (a bad
 * padding gives D_BAD_DATA). With `hash`, the plaintext is fed into that hash. Same codes as DEncrypt,
 * plus D_BAD_DATA. */
DAPI int32_t DDecrypt(HKEYCTX key, HHASHCTX hash, int32_t final, uint32_t flags, uint8_t *data,
                      uint32_t *data_len);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_CRYPT_H */
