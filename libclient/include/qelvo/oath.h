/*
 * qelvo/oath.h - OATH one-time passwords (HOTP, RFC 4226; TOTP, RFC 6238).
 *
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 *
 * Two ways to check one-time passwords (OTPs) with the HSM:
 * - A token assigned to an HSM user (DAssignToken): the HSM keeps its seed, and the user logs in with the
 *   password and the token's OTP (AUTH_USER_PWD_EX with AUTH_SUBMODE_OTP).
 * - A token kept by the application as an OATH_BLOB: a 160-byte record that only the HSM can read, sealed
 *   under an AES master key of the HSM (CBC, zero IV, no padding). Every check sends the blob with the OTP;
 *   on success the HSM answers the updated blob, which the application must store in place of the old one
 *   (the old blob would accept the same OTP again). A check whose output buffer is too small (D_MORE_DATA)
 *   has used the OTP all the same: keep 160 bytes of room.
 *
 * DGenerateHOTPOffline computes an HOTP value locally from a seed the caller holds.
 */
#ifndef QELVO_OATH_H
#define QELVO_OATH_H

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OATH_BLOB_LEN 160        /* a blob, clear or sealed */
#define OATH_PARAM_BLOB_LEN 149  /* OATH_PARAM_BLOB */
#define OATH_MAX_SEED_LEN 128
#define OATH_PSKC_RECORD_LEN 416 /* one key of DOATHPskcTranslate: its sealed blob, then its Id (256 bytes, NUL-padded) */

/* DOATHIssueBlob blob types. */
#define ISSUE_OATH_GENERATE_HOTP 1 /* the HSM makes the seed; counter 0 */
#define ISSUE_OATH_GENERATE_TOTP 2 /* the HSM makes the seed; time step and T0 from the parameters */
#define ISSUE_OATH_IMPORT_HOTP 3   /* the caller's seed; counter 1 */
#define ISSUE_OATH_IMPORT_TOTP 4   /* the caller's seed, time step and T0 */

/* DOATHGetBlobInfo output type. */
#define OATH_BLOB_INFO_CLEAR 1 /* the clear OATH_BLOB */

/* DAssignToken / DUnassignToken token types. */
#define AT_GO3_TOKEN 1       /* withdrawn: D_DEPRECATED */
#define AT_OATH_TOKEN 2      /* event (HOTP) token: a 131-byte OathTokenData record */
#define AT_OATH_TOKEN_TOTP 3 /* time (TOTP) token: a 141-byte OathTokenData record */

#define OATH_TOKEN_DATA_LEN 131
#define OATH_TOKEN_DATA_TOTP_LEN 141

#pragma pack(push, 1)
/* A blob in clear, as DOATHGetBlobInfo gives it. Integers little-endian. */
typedef struct OATH_BLOB {
  uint8_t seed_len;                     /* at most 128 */
  uint8_t seed[OATH_MAX_SEED_LEN];      /* the first seed_len bytes, the rest zero */
  uint64_t moving_factor;               /* next HOTP counter, or next TOTP time step, the HSM accepts */
  uint8_t digits;                       /* OTP length */
  uint16_t time_step;                   /* seconds; 0 for HOTP */
  uint64_t t0;                          /* seconds since 1970 at which step 0 starts; 0 for HOTP */
  uint8_t marker[3][4];                 /* "OAT1" three times */
} OATH_BLOB;

/* The description of a blob to issue. */
typedef struct OATH_PARAM_BLOB {
  uint8_t seed_len;                /* generate types: the seed length the HSM makes; import types: of `seed` */
  uint8_t seed[OATH_MAX_SEED_LEN]; /* import types */
  uint8_t digits;
  uint16_t time_step;              /* TOTP types: seconds */
  uint64_t t0;                     /* TOTP types: seconds since 1970 */
  uint8_t use_current_time;        /* ISSUE_OATH_IMPORT_TOTP: 1 = start at the current time step (less 5) */
  uint64_t moving_factor;          /* ISSUE_OATH_IMPORT_TOTP without use_current_time */
} OATH_PARAM_BLOB;
#pragma pack(pop)
QELVO_STATIC_ASSERT(sizeof(OATH_BLOB) == 160, "OATH_BLOB is 160 bytes");
QELVO_STATIC_ASSERT(offsetof(OATH_BLOB, moving_factor) == 129 && offsetof(OATH_BLOB, digits) == 137 &&
                        offsetof(OATH_BLOB, time_step) == 138 && offsetof(OATH_BLOB, t0) == 140 &&
                        offsetof(OATH_BLOB, marker) == 148,
                    "OATH_BLOB layout");
QELVO_STATIC_ASSERT(sizeof(OATH_PARAM_BLOB) == 149, "OATH_PARAM_BLOB is 149 bytes");
QELVO_STATIC_ASSERT(offsetof(OATH_PARAM_BLOB, digits) == 129 && offsetof(OATH_PARAM_BLOB, time_step) == 130 &&
                        offsetof(OATH_PARAM_BLOB, t0) == 132 && offsetof(OATH_PARAM_BLOB, use_current_time) == 140 &&
                        offsetof(OATH_PARAM_BLOB, moving_factor) == 141,
                    "OATH_PARAM_BLOB layout");

/* Issues a blob of `param_blob_type` from an OATH_PARAM_BLOB into `out_blob` (160 bytes; *out_blob_len is
 * its room and becomes 160). A null `out_blob` asks for the size. The import types are built here and
 * sealed with DEncrypt under `master_key_id`; their seed must be 1 to 128 bytes (D_INVALID_DATA_LENGTH) and a
 * time blob needs a time step (D_INVALID_PARAM). Room below 160 gives D_MORE_DATA with 160. */
DAPI int32_t DOATHIssueBlob(HSESSIONCTX session, const char *master_key_id, uint32_t param_blob_type,
                            const uint8_t *param_blob, uint32_t param_blob_len, uint8_t *out_blob,
                            uint32_t *out_blob_len, uint32_t flags);
/* Deprecated name of DOATHIssueBlob. */
DAPI int32_t DOATHIssueHOTPBlob(HSESSIONCTX session, const char *master_key_id, uint32_t param_blob_type,
                                const uint8_t *param_blob, uint32_t param_blob_len, uint8_t *out_blob,
                                uint32_t *out_blob_len, uint32_t flags);
/* Opens a sealed blob with the master key into `out_info` (an OATH_BLOB, 160 bytes). D_INVALID_DATA_LENGTH
 * for a blob that is not 160 bytes, D_BAD_DATA when the key does not open it. Wipe the output after use. */
DAPI int32_t DOATHGetBlobInfo(HSESSIONCTX session, const char *master_key, const uint8_t *in_blob,
                              uint32_t in_blob_len, uint32_t out_blob_type, uint8_t *out_info,
                              uint32_t *out_info_len, uint32_t param);
/* Checks `otp` against the blob (*blob_len = 160). On success the updated blob replaces it. A wrong OTP
 * gives the HSM's code (D_ERR_OPERATION_FAILED; D_ERR_REPLAY_DETECTED for one already used) and leaves the
 * blob as it was. */
DAPI int32_t DOATHCheckOTP(HSESSIONCTX session, const char *master_key_id, const char *otp, uint8_t *blob,
                           uint32_t *blob_len, uint32_t flags);
/* Deprecated name of DOATHCheckOTP. */
DAPI int32_t DOATHCheckHOTP(HSESSIONCTX session, const char *master_key_id, const char *otp, uint8_t *blob,
                            uint32_t *blob_len, uint32_t flags);
/* The blob's next OTP (the blob itself does not change): at most `otp_len` characters into `otp`, with a
 * NUL when the OTP is shorter. */
DAPI int32_t DOATHGetNextOTP(HSESSIONCTX session, const char *master_key_id, uint8_t otp_len, const uint8_t *blob,
                             uint32_t blob_len, char *otp, uint32_t flags);
/* Resynchronises the blob with two consecutive OTPs of the token; the updated blob comes back as in
 * DOATHCheckOTP. */
DAPI int32_t DOATHBlobResync(HSESSIONCTX session, const char *master_key_id, const char *otp_1, const char *otp_2,
                             uint8_t *blob, uint32_t *blob_len, uint32_t flags);
/* Resynchronises the token assigned to an HSM user with two consecutive OTPs. */
DAPI int32_t DOATHResync(HSESSIONCTX session, const char *user_id, const char *otp_1, const char *otp_2,
                         uint32_t param);
/* Assigns a token of type `param` (AT_*) to a user: `data` is the OathTokenData record (byte 0 = 1, byte 1
 * the seed length, bytes 2-129 the seed, byte 130 = 16; a time token then has the time step (uint16) and
 * T0 (int64)), 131 bytes for AT_OATH_TOKEN, 141 for AT_OATH_TOKEN_TOTP. Such a user logs in with the
 * token's OTP from then on. */
DAPI int32_t DAssignToken(HSESSIONCTX session, const char *user_id, uint32_t param, const uint8_t *data,
                          uint32_t data_len);
DAPI int32_t DUnassignToken(HSESSIONCTX session, uint32_t param, const char *user_id);
/* Translates a PSKC key container (RFC 6030), plain or protected by the pre-shared key `psk` (at most 255
 * bytes; none for a plain container), into blobs sealed under `master_key`: *blob_list receives one block
 * of *blob_list_quantity records of OATH_PSKC_RECORD_LEN bytes (release it with DFree). */
DAPI int32_t DOATHPskcTranslate(HSESSIONCTX session, const char *master_key, const uint8_t *psk, uint32_t psk_len,
                                const uint8_t *psck, uint32_t psck_len, uint8_t **blob_list,
                                uint32_t *blob_list_quantity, uint32_t param);

/* HOTP value of `secret` at `moving_factor`, computed here: `code_digits` digits (0 to 8; more counts as 8),
 * plus a check digit when `add_check_sum` is not 0, with the truncation offset `trunk_off` when it is 0 to
 * 15 (else the dynamic one). `result` receives the decimal text and a NUL: at least 10 bytes. Returns 0,
 * or D_INVALID_PARAM for a null pointer or a negative code_digits. */
DAPI int32_t DGenerateHOTPOffline(const uint8_t *secret, uint32_t secret_len, uint64_t moving_factor,
                                  int32_t code_digits, int32_t add_check_sum, int32_t trunk_off, char *result);

/* Withdrawn HOTP interface: each returns D_DEPRECATED whatever its arguments. */
DAPI int32_t DGenerateHOTPTokenEx(void *a1, void *a2, void *a3, void *a4);
DAPI int32_t DGenerateHOTPToken(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6);
DAPI int32_t DAuthenticateHOTPToken(void *a1, void *a2, void *a3);
DAPI int32_t DExtractDPXInfo(void *a1, void *a2, void *a3, void *a4);
DAPI int32_t DGenerateFixedHOTP(void *a1, void *a2, void *a3, void *a4);
DAPI int32_t DCheckFixedHOTP(void *a1, void *a2, void *a3, void *a4);
DAPI int32_t DGetHOTPProperty(void *a1, void *a2, void *a3, void *a4);
DAPI int32_t DImportHOTPMaterial(void *a1, void *a2, void *a3, void *a4, void *a5);
DAPI int32_t DGenerateHOTPCHAP(void *a1, void *a2, void *a3, void *a4);
DAPI int32_t DCheckHOTPResponse(void *a1, void *a2);
DAPI int32_t DSetHOTPProperty(void *a1, void *a2);
DAPI int32_t DCheckHOTPCounterResponse(void *a1, void *a2);
DAPI int32_t DDestroyHOTPCHAP(void *a1);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_OATH_H */
