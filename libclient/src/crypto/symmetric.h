// Symmetric encryption in the HSM with the state kept in the key handle (HasSymState).
//
//   26 one-shot   {26, body | name flag}  name field, u8 mode, u16 IV length, IV, u16 data length, data
//                                         reply: the output, as long as the data
//   5  open       {5, body | name flag}   name field, u8 mode, u16 IV length, IV
//                                         reply: the int16 context id
//   6  piece      {6, n + 4}              int16 context id, u16 n (bit 15 on the last piece of a final
//                                         call), the n bytes; reply: the output for these n bytes
//
// The name field is 33 bytes for names of up to 32 characters, else 50 with bit 31 of the length word
// set. The mode byte is the handle's mode with bit 7 set for decryption.
#pragma once

#include <cstdint>

#include "qelvolib.h"

namespace qelvo {

// A final message shorter than this (after padding) travels in one request 26; longer ones and every
// call that is not final go through a context.
constexpr uint32_t kOneShotLimit = 1193;
// Largest piece of request 6.
constexpr uint32_t kCipherPieceMax = 2048;

// Adds the padding of `padding` (0 none, 1 PKCS#5, 2 zeros) for block length `block` after *data_len
// bytes of `data`, which has room for `room` bytes. *data_len becomes the padded length. A null `data`
// or too little room gives D_MORE_DATA with *data_len set to the length needed; data that is not whole
// blocks without padding D_INVALID_DATA_LENGTH; any other padding D_INVALID_PADDING.
int32_t DoSymmetricPadding(SESSION_CTX *session, int32_t padding, uint32_t block, uint8_t *data, uint32_t *data_len,
                           uint32_t room);
// Removes the padding from *data_len deciphered bytes: PKCS#5 (a last byte v of 1 to `block`, at
// most the length) or up to one block of trailing zeros. D_BAD_DATA when the PKCS#5 value does not
// fit; D_INVALID_PADDING for padding values other than 1 and 2.
int32_t UndoSymmetricPadding(SESSION_CTX *session, int32_t padding, uint32_t block, const uint8_t *data,
                             uint32_t *data_len);

// One DEncrypt or DDecrypt call on a symmetric key: checks, padding, the requests, the hash of the
// plaintext. `key` has symmetric state.
int32_t SymmetricOperation(KEY_CTX *key, HASH_CTX *hash, bool final, bool encrypt, uint8_t *data,
                           uint32_t *data_len, uint32_t buffer_len);

}  // namespace qelvo
