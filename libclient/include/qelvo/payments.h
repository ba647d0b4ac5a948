/*
 * qelvo/payments.h - payment-card operations: PIN blocks and PIN verification, card verification values,
 * EMV data authentication, EMV keys, MACs and ARPC, payment keys, EMV certificate requests, and the
 * local ISO/IEC 9797-1 MAC. Part of qelvolib.h.
 *
 * Keys are named HSM objects: names of at most 32 characters. PANs are digit texts of at most 24
 * characters. The cryptography runs in the HSM, except DMAC_ISO9797_1_Met2 and DEFTCheckKeyParts.
 * PANs, PINs, CVVs and key parts are never written to the library's log.
 */
#ifndef QELVO_PAYMENTS_H
#define QELVO_PAYMENTS_H

#include <stddef.h>
#include <stdint.h>

#include "base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- PIN blocks and PIN verification ---------------------------------------------------------------- */

/* Block type of DPINBlockTranslate that sends no PAN. */
#define PIN_BLOCK_TYPE_NO_PAN 255

/* DPINBlockTranslate: the 8-byte PIN block `in_block_ptr` under `source_pek` re-encrypted under
 * `destination_pek` into `out_block_ptr` (8 bytes). `block_type` (its low byte) names the formats (see
 * the HSM's documentation); PIN_BLOCK_TYPE_NO_PAN sends no PAN. Returns 0, D_INVALID_CONTEXT,
 * D_INVALID_PARAM, D_INVALID_DATA_LENGTH (a name above 32 or a PAN above 24 characters),
 * D_INVALID_RESPONSE, a transport code or the HSM's code. */
DAPI int32_t DPINBlockTranslate(HSESSIONCTX session_ctx, const char *source_pek, const char *destination_pek,
                                int32_t block_type, const char *pan, const uint8_t *in_block_ptr,
                                uint8_t *out_block_ptr, uint32_t reserved);

/* DVerifyPINBlock: 0 when the HSM accepts the PIN block (under `ptk`) for the IBM 3624 offset text
 * `offset_ptr` (4 to 12 digits) of the PIN generation key `pgk`; the HSM's code when it refuses it. */
DAPI int32_t DVerifyPINBlock(HSESSIONCTX session_ptr, const char *ptk, const char *pgk, const char *pan,
                             const char *offset_ptr, const uint8_t *in_block_ptr, uint32_t param);

/* DGeneratePIN operations. */
#define PIN_GEN_NATURAL 1  /* sends pin_len digits 0 */
#define PIN_GEN_OFFSET 2   /* sends the caller's PIN */
#define PIN_GEN_RANDOM 3   /* sends pin_len letters R */

/* DGeneratePIN: a PIN of `pin_len` (4 to 12) digits and its offset under `pgk`. The HSM's two answers
 * are written as texts of at most pin_len characters and a NUL: the second into `first_output`, the
 * first into `second_output` (each buffer holds pin_len + 1 bytes). */
DAPI int32_t DGeneratePIN(HSESSIONCTX session_ptr, const char *pgk, const char *pan, uint32_t operation,
                          int32_t pin_len, const char *pin, char *first_output, char *second_output,
                          uint32_t param);

/* DGeneratePVV: the PIN verification value of `pin` (a text of at most 12 digits) under `pgk` with the
 * key index `pvki` (0 to 6) into `pvv` (4 characters and a NUL). */
DAPI int32_t DGeneratePVV(HSESSIONCTX session_ptr, const char *pgk, uint32_t pvki, const char *pan, const char *pin,
                          char *pvv, uint32_t param);

/* DGenerateEMV_PinBlock: the enciphered PIN block of an EMV PIN change. nonce 8 bytes, sep 2 bytes, old
 * and new PIN blocks 8 bytes each (null: zeros). Output-buffer rule on (out_block_ptr, out_block_len). */
DAPI int32_t DGenerateEMV_PinBlock(HSESSIONCTX session_ptr, int32_t op, const uint8_t *nonce_ptr, const char *tp_key,
                                   const char *issuer_mk, const char *issuer_smc_mk, const char *pan,
                                   const uint8_t *sep_ptr, const uint8_t *old_pin_block_ptr,
                                   const uint8_t *new_pin_block_ptr, uint8_t *out_block_ptr,
                                   uint32_t *out_block_len, uint32_t reserved);

/* ---- Card verification values and EMV data authentication ------------------------------------------ */

/* DGenerateCVV / DVerifyCVV: the card verification value of a PAN, an expiration date (4 characters)
 * and a service code (3 characters) under the CVV key `key_id`; `cvv` is 3 digits and a NUL (4 bytes).
 * DVerifyCVV returns 0 when the HSM accepts the CVV, its code otherwise. */
DAPI int32_t DGenerateCVV(HSESSIONCTX session_ptr, const char *key_id, const char *pan, const char *expiration_date,
                          const char *svc, char *cvv, uint32_t param);
DAPI int32_t DVerifyCVV(HSESSIONCTX session_ptr, const char *key_id, const char *pan, const char *expiration_date,
                        const char *svc, const char *cvv, uint32_t param);

/* DGenerateDAC / DVerifyDAC: the 2-byte data authentication code of a PAN and its 2-byte sequence
 * number under `imkdac`. DVerifyDAC returns D_VERIFY_DAC_FAILED when `dac_ptr` differs. */
DAPI int32_t DGenerateDAC(HSESSIONCTX session_ptr, const char *imkdac, const char *pan, const uint8_t *seq,
                          uint8_t *dac_ptr, uint32_t param);
DAPI int32_t DVerifyDAC(HSESSIONCTX session_ptr, const char *imkdac, const char *pan, const uint8_t *seq,
                        const uint8_t *dac_ptr, uint32_t param);

/* DSignSDA: the issuer key's signature over the static application data with the 2-byte DAC.
 * Output-buffer rule on (sig_ptr, sig_len). */
DAPI int32_t DSignSDA(HSESSIONCTX session_ptr, const char *ik, const uint8_t *dac_ptr, uint32_t sda_data_len,
                      const uint8_t *sda_data_ptr, uint32_t *sig_len, uint8_t *sig_ptr, uint32_t param);

/* DGenerateDDA_ICCCert: the ICC public-key certificate of `dda_data` signed by the issuer key.
 * Output-buffer rule on (sig_ptr, sig_len). */
DAPI int32_t DGenerateDDA_ICCCert(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const char *pan,
                                  uint32_t dda_data_len, const uint8_t *dda_data, uint32_t *sig_len,
                                  uint8_t *sig_ptr, uint32_t param);

/* DCheckIDN: 0 when the HSM finds the ICC dynamic number right; its code otherwise. sep 2, atc 2, un 4
 * and idn 2 bytes. */
DAPI int32_t DCheckIDN(HSESSIONCTX session_ptr, const char *ik, const char *pan, const uint8_t *sep_ptr,
                       const uint8_t *atc_ptr, const uint8_t *un_ptr, const uint8_t *idn_ptr, uint32_t param);

/* ---- ISO/IEC 9797-1 MAC, computed locally ---------------------------------------------------------- */

#define ISO9797_1_MAC_ALG1 1 /* CBC-MAC with single DES under K1 */
#define ISO9797_1_MAC_ALG3 2 /* the retail MAC: K1, then K2 and K1 on the last block */

/* DMAC_ISO9797_1_Met2: the 8-byte MAC of `msg_len` bytes under the 16-byte key `key_ptr` (K1 K2, used as
 * given), padding method 2. `ald_id` must be ALG_3DES_112. Returns 0, D_INVALID_KEY_ALG or
 * D_INVALID_PARAM (an unknown type or a null pointer; `msg_ptr` may be null when msg_len is 0). */
DAPI int32_t DMAC_ISO9797_1_Met2(uint32_t type, const uint8_t *key_ptr, uint32_t ald_id, const uint8_t *msg_ptr,
                                 uint32_t msg_len, uint8_t *mac_ptr);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_PAYMENTS_H */
