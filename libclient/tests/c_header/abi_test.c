/* The layout of every public record, compiled as C against the public header alone: sizes and the
 * offsets of the fields that callers and files rely on, for 64-bit builds. A change of layout fails
 * the build of this program. */
#include "qelvolib.h"

#include <stdio.h>

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* Pins the binary layout at compile time, so the program only runs once the assertions in its
   build have held. Records whose layout is checked for 64-bit pointers sit inside the conditional
   block, the packed OATH ones outside it, and main adds a handle-size check for every build.
   Checking offsets as well as sizes catches two fields trading places while the total stays the
   same. */
_Static_assert(sizeof(AUTH_DATA) == 180, "AUTH_DATA size");
/* The 8-byte pointer at 168 ends at 176 and the length fills the last 4 bytes, giving 180. That is
   no multiple of 8, so natural pointer alignment, which would round up to 184, must not be
   restored. */
_Static_assert(offsetof(AUTH_DATA, port) == 128 && offsetof(AUTH_DATA, user) == 132 &&
                   offsetof(AUTH_DATA, password) == 148 && offsetof(AUTH_DATA, sub_mode) == 164 &&
                   offsetof(AUTH_DATA, secret) == 168 && offsetof(AUTH_DATA, secret_len) == 176,
               "AUTH_DATA offsets");
_Static_assert(sizeof(AUTH_CERT_DATA) == 56, "AUTH_CERT_DATA size");
_Static_assert(offsetof(AUTH_CERT_DATA, key_pem_len) == 8 && offsetof(AUTH_CERT_DATA, key_passphrase) == 16 &&
                   offsetof(AUTH_CERT_DATA, client_cert) == 24 && offsetof(AUTH_CERT_DATA, hsm_cert) == 40 &&
                   offsetof(AUTH_CERT_DATA, hsm_cert_len) == 48,
               "AUTH_CERT_DATA offsets");
/* Callers pass arrays of these entries, so the size is also the stride: entry 1 starts at byte
   152. */
_Static_assert(sizeof(LB_SERVER_ENTRY) == 152, "LB_SERVER_ENTRY size");
_Static_assert(offsetof(LB_SERVER_ENTRY, port) == 128 && offsetof(LB_SERVER_ENTRY, failure_time) == 136 &&
                   offsetof(LB_SERVER_ENTRY, session_count) == 144,
               "LB_SERVER_ENTRY offsets");
_Static_assert(sizeof(LB_SERVER_LIST) == 16 && offsetof(LB_SERVER_LIST, count) == 8, "LB_SERVER_LIST");
_Static_assert(sizeof(HSM_SERVER_INFO) == 88, "HSM_SERVER_INFO size");
/* The name takes the 33 bytes from 20 to 53, which leaves the model at an odd offset. */
_Static_assert(offsetof(HSM_SERVER_INFO, address) == 4 && offsetof(HSM_SERVER_INFO, name) == 20 &&
                   offsetof(HSM_SERVER_INFO, model) == 53,
               "HSM_SERVER_INFO offsets");
_Static_assert(sizeof(MAP_VALUE) == 74, "MAP_VALUE size");
/* Two pairs of a 4-byte type and a 33-byte id: 4 + 33 + 4 + 33 = 74. The second type starts at 37,
   so there is no padding to align it. */
_Static_assert(offsetof(MAP_VALUE, id1) == 4 && offsetof(MAP_VALUE, type2) == 37 && offsetof(MAP_VALUE, id2) == 41,
               "MAP_VALUE offsets");
_Static_assert(sizeof(MAP_VALUE_EX) == 108, "MAP_VALUE_EX size");
/* The same pairs with 50-byte ids: 4 + 50 + 4 + 50 = 108. */
_Static_assert(offsetof(MAP_VALUE_EX, id1) == 4 && offsetof(MAP_VALUE_EX, type2) == 54 &&
                   offsetof(MAP_VALUE_EX, id2) == 58,
               "MAP_VALUE_EX offsets");
_Static_assert(sizeof(SP80057_INFO) == 89, "SP80057_INFO size");
/* The state is the single byte at 88 and nothing pads the end, so in an array the second record
   would start at the odd offset 89. */
_Static_assert(offsetof(SP80057_INFO, key_mask) == 80 && offsetof(SP80057_INFO, key_state) == 88,
               "SP80057_INFO offsets");
_Static_assert(sizeof(GET_USR_KEY_OFFLINE) == 80, "GET_USR_KEY_OFFLINE size");
_Static_assert(offsetof(GET_USR_KEY_OFFLINE, alg_id) == 52 && offsetof(GET_USR_KEY_OFFLINE, attributes) == 56 &&
                   offsetof(GET_USR_KEY_OFFLINE, temporary) == 60 && offsetof(GET_USR_KEY_OFFLINE, key_data) == 64 &&
                   offsetof(GET_USR_KEY_OFFLINE, key_data_len) == 72,
               "GET_USR_KEY_OFFLINE offsets");
_Static_assert(sizeof(RSA_PUB_KEY_EXP) == 16 && offsetof(RSA_PUB_KEY_EXP, exponent_len) == 8, "RSA_PUB_KEY_EXP");
_Static_assert(sizeof(struct P11_BLOB) == 506, "P11_BLOB size");
/* The length at 233 has one byte and could count to 255, but the id it precedes has only the 128
   bytes from 234 to 362. */
_Static_assert(offsetof(struct P11_BLOB, associate) == 50 && offsetof(struct P11_BLOB, obj_class) == 100 &&
                   offsetof(struct P11_BLOB, application) == 104 && offsetof(struct P11_BLOB, id_len) == 233 &&
                   offsetof(struct P11_BLOB, id) == 234 && offsetof(struct P11_BLOB, label) == 362 &&
                   offsetof(struct P11_BLOB, trusted) == 491 && offsetof(struct P11_BLOB, local) == 493 &&
                   offsetof(struct P11_BLOB, certificate_category) == 494 &&
                   offsetof(struct P11_BLOB, java_midp_security_domain) == 498 &&
                   offsetof(struct P11_BLOB, key_gen_mechanism) == 502,
               "P11_BLOB offsets");
_Static_assert(sizeof(ATOKEN_FULL) == 40 && offsetof(ATOKEN_FULL, key) == 16 && offsetof(ATOKEN_FULL, expiration) == 32,
               "ATOKEN_FULL");
_Static_assert(sizeof(HSM_LOG_CTX) == 16 && offsetof(HSM_LOG_CTX, total) == 8 && offsetof(HSM_LOG_CTX, done) == 12,
               "HSM_LOG_CTX");
#endif

/* OATH records are packed: the same in every build. */
_Static_assert(sizeof(OATH_BLOB) == 160 && offsetof(OATH_BLOB, moving_factor) == 129 && offsetof(OATH_BLOB, t0) == 140,
               "OATH_BLOB");
/* The moving factor takes the last 8 bytes, 141 to 149, and is unaligned; read it through the
   packed record or memcpy, not through an ordinary integer pointer. */
_Static_assert(sizeof(OATH_PARAM_BLOB) == 149 && offsetof(OATH_PARAM_BLOB, moving_factor) == 141,
               "OATH_PARAM_BLOB");

/* Tested at run time, unlike the layouts: a non-zero exit status reports the mismatch. */
int main(void) {
  /* The handles are opaque pointers of one size. */
  if (sizeof(HSESSIONCTX) != sizeof(void *) || sizeof(HKEYCTX) != sizeof(void *) ||
      sizeof(HHASHCTX) != sizeof(void *)) {
    fprintf(stderr, "handle size\n");
    return 1;
  }
  return 0;
}
