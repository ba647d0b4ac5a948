/*
 * qelvo/session.h - sessions: login records, opening, closing, parameters
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_SESSION_H
#define QELVO_SESSION_H

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Sessions
 * ---------------------------------------------------------------------------------------------- */
/* Authentication kinds: the `param` of DOpenSession. */
#define AUTH_ANONYMOUS 1     /* no login; reads host and port */
#define AUTH_USER_PWD 2      /* user and password; reads the first AUTH_DATA_BASE_LEN bytes */
#define AUTH_USER_PWD_EX 16  /* user and password with AUTH_DATA.sub_mode; reads the whole record */
#define AUTH_ACCESS_TOKEN 32 /* 32-byte token in AUTH_DATA.user and .password; AUTH_DATA_BASE_LEN bytes */

/* AUTH_DATA.sub_mode (AUTH_USER_PWD_EX only). */
#define AUTH_SUBMODE_PASSWORD 0 /* password alone */
#define AUTH_SUBMODE_OTP 1      /* password and one-time password: secret/secret_len, 1 to 100 bytes */
#define AUTH_SUBMODE_CERT 2     /* password after a TLS handshake with a client key: secret is an AUTH_CERT_DATA* */

/* Session flags: the `flags` of DOpenSession. 0 means ENCRYPTED_CONN alone. */
#define ENCRYPTED_CONN 0x01   /* the session runs over TLS */
#define USER_INTERACTIVE 0x02 /* logged only */
#define CLEAR_CONN 0x04       /* no TLS, even with ENCRYPTED_CONN */
#define LB_BYPASS 0x08        /* connect to AUTH_DATA.host even when load-balance lists are active */
#define CACHE_BYPASS 0x10     /* never taken from nor given to the session cache */

/* DCloseSession flag: close the connection now instead of keeping it in the session cache. */
#define CLOSE_PHYSICALLY 0x08

/* The login record of DOpenSession. Texts need no NUL when they fill their field (host excepted). */
#pragma pack(push, 4)
typedef struct AUTH_DATA {
  char host[128];        /* HSM address or host name, NUL-terminated */
  int32_t port;          /* TCP port of the HSM */
  char user[16];         /* user name, NUL-padded */
  char password[16];     /* password, NUL-padded */
  uint32_t sub_mode;     /* AUTH_SUBMODE_* (AUTH_USER_PWD_EX only) */
  void *secret;          /* one-time password bytes, or an AUTH_CERT_DATA* */
  uint32_t secret_len;   /* one-time password length */
} AUTH_DATA;
#pragma pack(pop)
#define AUTH_DATA_BASE_LEN 164 /* host, port, user and password: what kinds 1, 2 and 32 read */

/* Certificate login (AUTH_SUBMODE_CERT): the client key and certificate and the HSM's pinned
 * certificate (or its CA). Certificates are PEM (text starting "-----BEGIN CERTIFICATE-----") or DER. */
typedef struct AUTH_CERT_DATA {
  const unsigned char *key_pem;    /* client private key, PEM */
  uint32_t key_pem_len;
  const char *key_passphrase;      /* NUL-terminated, or null */
  const unsigned char *client_cert; /* may be null */
  uint32_t client_cert_len;
  const unsigned char *hsm_cert;   /* pinned HSM certificate or CA; null: verify against the library's trust */
  uint32_t hsm_cert_len;
} AUTH_CERT_DATA;

QELVO_STATIC_ASSERT(sizeof(AUTH_DATA) == (sizeof(void *) == 8 ? 180 : 176), "AUTH_DATA layout");
QELVO_STATIC_ASSERT(sizeof(AUTH_CERT_DATA) == (sizeof(void *) == 8 ? 56 : 28), "AUTH_CERT_DATA layout");

/* DOpenSession: opens a session on the HSM named in `auth` (or on a load-balanced server), logging in
 * with authentication kind `param` (AUTH_*); `auth_len` is the size of the record given (at least
 * AUTH_DATA_BASE_LEN, or sizeof(AUTH_DATA) for AUTH_USER_PWD_EX); `flags` are the session flags. Returns
 * 0, or D_ERR_PWD_EXPIRED with a usable session on which the password must be changed (close it after);
 * on any other code *session is left untouched. */
DAPI int32_t DOpenSession(HSESSIONCTX *session, uint32_t param, const AUTH_DATA *auth, uint32_t auth_len,
                          uint32_t flags);

/* A session whose connection failed never speaks to the HSM again. After a send or receive failure, a
 * receive time-out or a reply whose length is out of bounds, the connection is closed at once, so that
 * nothing the HSM still sends can be taken for the answer to a later request: every later call on the
 * session fails at once with D_SEND_FAILED or D_RECV_FAILED, and DCloseSession discards the session
 * instead of caching it. Open a new session to reach the HSM again.
 *
 * Reply time limit: with a receive time-out of T ms (HSM_RECV_TIMEOUT, or SP_RECV_TIMEOUT on the
 * session), no single wait for bytes lasts longer than T, and every reply must be complete within T of
 * its being due (the request sent, or for the second and later replies of a stream the wait for them
 * begun), plus 1 s for each MiB that has arrived: a 64 MiB reply that keeps up 1 MiB/s has T + 64 s,
 * whatever length a reply declares. The TLS handshake is held to the same limit from its start. A reply
 * (or handshake) that misses its limit fails with D_RECV_FAILED (D_SSL_CONNECT_FAILED) and closes the
 * connection as above. Without a receive time-out there is no limit.
 *
 * Reply bounds: each request takes replies up to the size it can use (a size is 4 bytes, most answers a
 * few KiB; objects, backups, logs, documents and messages up to 64 MiB). A reply that declares a longer
 * payload, or an error reply whose code word holds no code (neither the HSM's 5000 to 65535 nor one of
 * DGetErrorString's), fails at once with D_INVALID_RESPONSE and closes the connection as above; a length
 * that is negative or above 64 MiB fails with D_INVALID_PACKAGE_SIZE. */

/* DCloseSession: releases *session to the session cache, or closes it (failed sessions, sessions not
 * cached, or `flags` CLOSE_PHYSICALLY); sets *session to null. Always 0. Key, hash, log-range, metadata
 * search and SPB message handles made on a session that is closed stay safe to use: every call through
 * them fails (D_SEND_FAILED) and their destroy or end call releases them (DDestroyKey gives
 * D_INVALID_STATE when asked to remove the key from the HSM, whose object stays). */
DAPI int32_t DCloseSession(HSESSIONCTX *session, uint32_t flags);

/* Session parameters. */
#define SP_SEND_TIMEOUT 2     /* 32-bit socket send time-out in ms (set, get) */
#define SP_RECV_TIMEOUT 4     /* 32-bit socket receive time-out in ms (set, get) */
#define SP_SESSION_CID 32     /* 32-bit session id given by the HSM at login (get) */
#define SP_SESSION_TYPE 64    /* 32-bit SESSION_TYPE_* (get) */
#define SP_SESSION_CIPHER 128 /* negotiated TLS cipher name with its NUL; length 0 without TLS (get) */

/* SP_SESSION_TYPE values. */
#define SESSION_TYPE_CLEAR 1
#define SESSION_TYPE_SSL2 2
#define SESSION_TYPE_SSL3 3
#define SESSION_TYPE_TLS1_0 4
#define SESSION_TYPE_TLS1_1 5
#define SESSION_TYPE_TLS1_2 6
#define SESSION_TYPE_OTHER 7 /* any other TLS version (TLS 1.3) */

/* DSetSessionParam: sets SP_SEND_TIMEOUT or SP_RECV_TIMEOUT (`data` a 32-bit value, `data_len` 4).
 * Returns 0, D_INVALID_CONTEXT, D_INVALID_PARAM (null data), D_INVALID_DATA_LENGTH, D_INVALID_TYPE
 * (other params) or D_SETSOCKOPT_FAILED. */
DAPI int32_t DSetSessionParam(HSESSIONCTX session, uint32_t param, const void *data, uint32_t data_len,
                              uint32_t flags);

/* DGetSessionParam: reads an SP_* value. Null `data` stores the size in *data_len and returns 0; a
 * shorter buffer gives D_MORE_DATA with *data_len unchanged. */
DAPI int32_t DGetSessionParam(HSESSIONCTX session, uint32_t param, void *data, uint32_t *data_len,
                              uint32_t flags);
/* @@SESSIONS-END@@ */

#ifdef __cplusplus
}
#endif

#endif /* QELVO_SESSION_H */
