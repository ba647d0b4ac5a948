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

/* ---- EMV keys, MACs, encryption and ARPC -------------------------------------------------------------- */

/* DGenerateICCMK: the ICC master key of a card derived from the issuer key `ik`, enciphered under `kek_id`.
 * Output-buffer rule on (envelope_ptr, envelope_len_ptr). seq_ptr: 2 bytes. */
DAPI int32_t DGenerateICCMK(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const char *kek_id, const char *pan,
                            const uint8_t *seq_ptr, uint32_t *envelope_len_ptr, uint8_t *envelope_ptr, uint32_t param);

/* DGenerateEMV_HMAC / DGenerateEMV_MAC (the same): the HSM's EMV MAC of `data_len` bytes; pan, sep_ptr (2
 * bytes) and nonce_ptr (8 bytes) may be null (sent as zeros). `mac_ptr` receives the MAC (at most 8 bytes). */
DAPI int32_t DGenerateEMV_HMAC(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const char *pan,
                               const uint8_t *sep_ptr, const uint8_t *nonce_ptr, uint32_t data_len,
                               const uint8_t *data_ptr, uint8_t *mac_ptr, uint32_t param);
DAPI int32_t DGenerateEMV_MAC(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const char *pan,
                              const uint8_t *sep_ptr, const uint8_t *nonce_ptr, uint32_t data_len,
                              const uint8_t *data_ptr, uint8_t *mac_ptr, uint32_t param);

/* DEncryptEMV: the HSM's EMV encryption of `data_len` bytes, with a MAC when both mac_ik and mac_nonce (8
 * bytes) are given. The 8-byte MAC goes to mac_ptr (when given), the ciphertext to enc_data by the
 * output-buffer rule on enc_data_len. */
DAPI int32_t DEncryptEMV(HSESSIONCTX session_ptr, uint32_t enc_op, const char *enc_ik, const uint8_t *enc_nonce_ptr,
                         uint32_t mac_op, const char *mac_ik, const uint8_t *mac_nonce, const char *pan,
                         const uint8_t *sep_ptr, uint32_t data_len, const uint8_t *data_ptr, uint32_t *enc_data_len,
                         uint8_t *enc_data, uint8_t *mac_ptr, uint32_t param);

/* The input of DCalculateARPC_Ex (97 bytes). Each method reads the bytes after the ARQC its own way. */
#pragma pack(push, 1)
typedef struct ARPC_IN_DATA {
  char issuer_mk[33]; /* NUL-padded */
  char pan[25];       /* NUL-padded */
  uint8_t seq[2];
  uint8_t arqc[8];
  union {
    uint8_t arc[2];      /* method 1: the authorisation response code */
    uint8_t method2[11]; /* method 2: bytes sent to the HSM unchanged */
    struct {
      uint8_t mac_op;        /* the MAC operation */
      uint8_t input[8];      /* the first 8 bytes of the MAC input */
      uint8_t extra4[4];     /* appended when extra4_len is 4 */
      int32_t extra4_len;    /* 0 or 4 */
      uint8_t extra8[8];     /* its first extra8_len bytes appended */
      int32_t extra8_len;    /* 0 to 8 */
    } method3;
  } u;
} ARPC_IN_DATA;
#pragma pack(pop)

QELVO_STATIC_ASSERT(sizeof(ARPC_IN_DATA) == 97, "ARPC_IN_DATA layout");
QELVO_STATIC_ASSERT(offsetof(ARPC_IN_DATA, arqc) == 60 && offsetof(ARPC_IN_DATA, u) == 68 &&
                        offsetof(ARPC_IN_DATA, u.method3.extra4_len) == 81 &&
                        offsetof(ARPC_IN_DATA, u.method3.extra8) == 85 &&
                        offsetof(ARPC_IN_DATA, u.method3.extra8_len) == 93,
                    "ARPC_IN_DATA layout");

#define ARPC_METHOD_1 1 /* the HSM, with the ARC */
#define ARPC_METHOD_2 2 /* the HSM, with the bytes of method2 */
#define ARPC_METHOD_MAC 3 /* an EMV MAC of the method3 input, the ARQC as nonce */

/* DCalculateARPC: ARPC method 1 of the ARQC (8 bytes) and the ARC (arq_ptr, 2 bytes) into arpc_ptr (8). */
DAPI int32_t DCalculateARPC(HSESSIONCTX session_ptr, const char *issuer_mk, const char *pan, const uint8_t *seq_ptr,
                            const uint8_t *arqc_ptr, const uint8_t *arq_ptr, uint8_t *arpc_ptr, uint32_t param);
/* DCalculateARPC_Ex: the ARPC by method `op` (ARPC_METHOD_*) of the record into arpc_ptr (8 bytes). */
DAPI int32_t DCalculateARPC_Ex(HSESSIONCTX session_ptr, uint32_t op, const ARPC_IN_DATA *in_data_ptr,
                               uint8_t *arpc_ptr, uint32_t param);

/* ---- Payment keys ------------------------------------------------------------------------------------ */

/* DES key types of the payment keys (the alg_id values des, 3des112, 3des168). */
#define EFT_KEY_DES 1     /* 8 bytes */
#define EFT_KEY_3DES112 2 /* 16 bytes */
#define EFT_KEY_3DES168 3 /* 24 bytes */

/* Three key parts with their check values (the first 3 bytes of the encryption of eight zero bytes);
 * each part uses the first 8, 16 or 24 bytes of its slot. */
typedef struct EFT_KEY_PARTS {
  uint8_t part1[24];
  uint8_t part1_cks[3];
  uint8_t part2[24];
  uint8_t part2_cks[3];
  uint8_t part3[24];
  uint8_t part3_cks[3];
  uint8_t final_cks[3]; /* check value of the combined key */
} EFT_KEY_PARTS;

/* The form with full 8-byte check values (DEFTExportZPK with `param` not 0). */
typedef struct EFT_KEY_PARTS_FULL_CKS {
  uint8_t part1[24];
  uint8_t part1_cks[8];
  uint8_t part2[24];
  uint8_t part2_cks[8];
  uint8_t part3[24];
  uint8_t part3_cks[8];
  uint8_t final_cks[8];
} EFT_KEY_PARTS_FULL_CKS;

QELVO_STATIC_ASSERT(sizeof(EFT_KEY_PARTS) == 84, "EFT_KEY_PARTS layout");
QELVO_STATIC_ASSERT(offsetof(EFT_KEY_PARTS, part2) == 27 && offsetof(EFT_KEY_PARTS, part3_cks) == 78 &&
                        offsetof(EFT_KEY_PARTS, final_cks) == 81,
                    "EFT_KEY_PARTS layout");
QELVO_STATIC_ASSERT(sizeof(EFT_KEY_PARTS_FULL_CKS) == 104, "EFT_KEY_PARTS_FULL_CKS layout");

#define EFT_BDK_NAME_LEN 15   /* "KSI_" and 10 hex digits, with the terminator */
#define EFT_DUKPT_NAME_LEN 27 /* "DUKPT_" and 20 hex digits, with the terminator */

/* DUKPT key variants: DGenerateDUKPT's `param` (0: the transaction key itself). */
#define DUKPT_VARIANT_PIN 0x100
#define DUKPT_VARIANT_MAC 0x200
#define DUKPT_VARIANT_DATA 0x400

/* DGenerateBDKName: "KSI_" and the 5-byte key set identifier as upper-case hex into `bdk_id`
 * (EFT_BDK_NAME_LEN bytes). DGenerateDUKPTName: "DUKPT_", the key set identifier and the 5-byte device
 * id and counter into `dukpt_ptr` (EFT_DUKPT_NAME_LEN bytes). Both local; D_INVALID_PARAM for a null
 * pointer. */
DAPI int32_t DGenerateBDKName(const uint8_t *ksi_ptr, char *bdk_id, uint32_t param);
DAPI int32_t DGenerateDUKPTName(const uint8_t *ksi_ptr, const uint8_t *did_ctr_ptr, char *dukpt_ptr, uint32_t param);

/* DGenerateDUKPT: the HSM derives the DUKPT key of the key serial number ksi || did_ctr from the BDK
 * named by DGenerateBDKName and stores it under the DUKPT name, written to `dukpt_ptr` (33 bytes).
 * `param`: a DUKPT_VARIANT_* value or 0 (values with bits in the low byte give D_INVALID_PARAM). */
DAPI int32_t DGenerateDUKPT(HSESSIONCTX session_ptr, const uint8_t *ksi_ptr, const uint8_t *did_ctr_ptr,
                            char *dukpt_ptr, uint32_t param);

/* DDeriveEMV_Key: the HSM derives `dest_key` (stored with `attributes`) from `src_key` and `buffer_len`
 * (8, 16 or 24) bytes of derivation data; *key_ptr receives its handle. */
DAPI int32_t DDeriveEMV_Key(HSESSIONCTX session_ptr, const char *src_key, uint32_t buffer_len,
                            const uint8_t *buffer_ptr, uint32_t op, uint32_t attributes, const char *dest_key,
                            HKEYCTX *key_ptr, uint32_t param);

/* DEFTExportKey modes. */
#define EFT_EXPORT_RAW 1   /* under the KEK, 3-byte check value */
#define EFT_EXPORT_VISA1 2 /* under the KEK, 3-byte check value */
#define EFT_EXPORT_LMK 3   /* under the HSM's own master key, no KEK, no check value */
#define EFT_EXPORT_JCB 4   /* under the KEK, 8-byte check value */

/* DEFTExportKey: `key_id` under `kek_id` into encryped_block_ptr (output-buffer rule on
 * encryped_block_len) and its check value into key_check_value_ptr (3 bytes, 8 in EFT_EXPORT_JCB). */
DAPI int32_t DEFTExportKey(HSESSIONCTX session_ptr, int32_t export_mode, const char *kek_id, const char *key_id,
                           uint8_t *encryped_block_ptr, uint32_t *encryped_block_len, uint8_t *key_check_value_ptr,
                           uint32_t param);

/* DEFTExportZPK: `key_id` in three parts: its key type, its length and an EFT_KEY_PARTS (param 0) or
 * EFT_KEY_PARTS_FULL_CKS (param not 0) at key_parts_ptr. Needs a TLS session (D_INVALID_CLEAR_OP):
 * key parts are clear key material. */
DAPI int32_t DEFTExportZPK(HSESSIONCTX session_ptr, const char *key_id, int32_t *key_alg_ptr, uint32_t *key_len_ptr,
                           void *key_parts_ptr, uint32_t param);

/* DEFTCheckKeyParts: each part against its check value (local): 0, D_INVALID_KEY_PART_1 to _3, or
 * D_INVALID_ALG_ID for a key type other than EFT_KEY_*. */
DAPI int32_t DEFTCheckKeyParts(int32_t key_type, const EFT_KEY_PARTS *key_parts_ptr, uint32_t reserved);

/* DEFTImportKey: a key of `key_type` from three checked parts, stored under `key_id`. Needs a TLS
 * session (D_INVALID_CLEAR_OP). */
DAPI int32_t DEFTImportKey(HSESSIONCTX session_ptr, const char *key_id, int32_t key_type,
                           const EFT_KEY_PARTS *key_parts_ptr, uint32_t param);

/* DEFTKeKImport: a key of `alg_id` (EFT_KEY_*) enciphered under `kek_id` (blob_ptr: 8, 16 or 24 bytes),
 * checked against the final check value or the parts' check values (3 bytes each), stored under
 * `key_id` with `attributes`. */
DAPI int32_t DEFTKeKImport(HSESSIONCTX session_ptr, int32_t op, uint32_t alg_id, const char *kek_id,
                           const char *key_id, uint32_t attributes, const uint8_t *cks_1_ptr, const uint8_t *cks_2_ptr,
                           const uint8_t *cks_3_ptr, const uint8_t *cks_final_ptr, const uint8_t *blob_ptr,
                           uint32_t flags);

/* ---- EMV certificate requests and CNS certificates ---------------------------------------------------- */

/* Card-scheme operations of DGenerateEMV_CSR. */
#define EMV_CSR_VISA 1       /* track 3, service id 4, issuer id 4, expiration 4 bytes; a 20-byte hash follows */
#define EMV_CSR_MASTERCARD 2 /* also JCB: issuer id 4, expiration 4, track 3, service id 3; a 28-byte hash follows */
#define EMV_CSR_ELO 3        /* issuer id 4, track 3, expiration 4 (no service id); no hash */
#define EMV_CSR_OTHER 4      /* the layout of EMV_CSR_MASTERCARD; no hash */

/* DGenerateEMV_CSR: the certificate request of the card scheme `op` for the issuer key `ik` (the scheme's
 * fields are copied at their width). Output-buffer rule on (csr_ptr, csr_len); the result includes the
 * scheme's hash. */
DAPI int32_t DGenerateEMV_CSR(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const uint8_t *track_num_ptr,
                              const uint8_t *service_id_ptr, const uint8_t *issuer_id_ptr, const uint8_t *exp_date_ptr,
                              uint32_t *csr_len, uint8_t *csr_ptr, uint32_t param);

/* The request of DGenerateEMV_CSREx: a block from DAlloc (release with DFree) and its length. */
typedef struct EMV_CSR_DATA {
  uint8_t *data;
  uint32_t len;
} EMV_CSR_DATA;

/* DGenerateEMV_CSREx: as DGenerateEMV_CSR into a block of the library; for EMV_CSR_VISA and
 * EMV_CSR_MASTERCARD the hash (20 or 28 bytes) is split off into hash_ptr. The record is written only on
 * success. */
DAPI int32_t DGenerateEMV_CSREx(HSESSIONCTX session_ptr, uint32_t op, const char *ik, const uint8_t *track_num_ptr,
                                const uint8_t *service_id_ptr, const uint8_t *issuer_id_ptr,
                                const uint8_t *exp_date_ptr, EMV_CSR_DATA *csr_ptr, uint8_t *hash_ptr, uint32_t param);

/* An issuer certificate with ISO 9796 message recovery, as DGenerateCNSCert writes it (192 bytes). */
typedef struct CNS_CERT {
  char name[32];     /* "ROOT" */
  int32_t cert_len;  /* bytes used of cert */
  int32_t format;    /* always 2 */
  uint8_t cert[128];
  int32_t tm_sec;    /* the UTC time of the certificate's making */
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;
  int32_t tm_mon;    /* 0 to 11 */
  int32_t tm_year;   /* years since 1900 */
} CNS_CERT;

QELVO_STATIC_ASSERT(sizeof(EMV_CSR_DATA) == (sizeof(void *) == 8 ? 16 : 8), "EMV_CSR_DATA layout");
QELVO_STATIC_ASSERT(sizeof(CNS_CERT) == 192 && offsetof(CNS_CERT, cert) == 40 && offsetof(CNS_CERT, tm_sec) == 168,
                    "CNS_CERT layout");

/* DGenerateCNSCert: the HSM signs user_id, user_name and the public key (modulus 64 to 512 bytes,
 * exponent 1 to 8 bytes) with `key_id`; the certificate fills a CNS_CERT at cert_ptr. cert_len is the
 * buffer's size: below 192 (or a null cert_ptr) it is set to 192 and D_MORE_DATA (0 for null) returned.
 * A certificate above 128 bytes gives D_MORE_DATA. */
DAPI int32_t DGenerateCNSCert(HSESSIONCTX session_ptr, const char *key_id, const char *user_id, const char *user_name,
                              uint32_t modulus_len, const uint8_t *modulus, uint32_t exponent_len,
                              const uint8_t *exponent, uint32_t *cert_len, CNS_CERT *cert_ptr, uint32_t param);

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
