/*
 * qelvo/users.h - the HSM's users and the trust between them.
 *
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 *
 * A user has a name (at most 16 characters), a password and a permission mask. A user may trust other
 * users with its objects: the trust bits (ACL_OBJ_*) say what the trusted user may do with "owner/name".
 * DSetUserParam and DGetUserParam read and change one aspect of a user each (UP_* values).
 *
 * Lists are delivered through a callback: one call per item with the final flag 0, then one call with the
 * final flag 1 and an empty item, also after a failure. Items belong to the library during the call.
 */
#ifndef QELVO_USERS_H
#define QELVO_USERS_H

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Permission bits of a user's mask. */
#define ACL_USER_ADMIN 0x10           /* create and remove users */
#define ACL_REMOTE_LOG 0x20           /* read the HSM's log */
#define ACL_LIST_USERS 0x40           /* list users and sessions */
#define ACL_ALL 0x80                  /* every permission */
#define ACL_BACKUP 0x100              /* back up and restore */
#define ACL_FIRMWARE_UPDATE 0x200     /* firmware update packages */
#define ACL_PARTITION_MOFN 0x400      /* partition M-of-N authorization */
#define ACL_SECOND_FACTOR_X509 0x10000000
#define ACL_SECOND_FACTOR_OATH 0x20000000

/* Trust bits: the low four bits of a mask given to DSetUserParam(UP_AUTH_MASK) name the rights the
 * calling user grants the named user over the caller's objects (0 removes the trust); the other bits set
 * the named user's permissions when the caller holds ACL_USER_ADMIN. */
#define ACL_OBJ_DELETE 0x1
#define ACL_OBJ_READ 0x2
#define ACL_OBJ_CREATE 0x4
#define ACL_OBJ_UPDATE 0x8

#define MAX_USR_LEN 16 /* characters of a user name */
#define MAX_USR_PWD 16 /* characters of a password */

#pragma pack(push, 1)
typedef struct USER_INFO_ {
  char user_id[MAX_USR_LEN + 1];
  char password[MAX_USR_PWD + 1];
  uint32_t auth_mask;
} USER_INFO;

/* In and out record of UP_INVALID_LOGIN_ATTEMPTS, UP_BLOCK_USR (get) and UP_USR_PA_STATE. */
typedef struct USER_STATUS_INFO_ {
  char user_id[MAX_USR_LEN + 1];
  uint32_t state; /* UP_BLOCK_USR: 1 blocked, 0 not; UP_USR_PA_STATE: the PA_STATE_* value */
  uint32_t value; /* UP_INVALID_LOGIN_ATTEMPTS: failed logins counted; UP_USR_PA_STATE: the user's mask */
} USER_STATUS_INFO;
#pragma pack(pop)
QELVO_STATIC_ASSERT(sizeof(USER_INFO) == 38, "USER_INFO is 38 bytes");
QELVO_STATIC_ASSERT(sizeof(USER_STATUS_INFO) == 25, "USER_STATUS_INFO is 25 bytes");

/* Input of UP_CERTIFICATE (natural alignment: 40 bytes in 64-bit builds). */
#define USER_CERT_BIND 1   /* bind the certificate to the user for certificate logins */
#define USER_CERT_REMOVE 2 /* remove the user's certificate */
typedef struct USER_INFO_CERT_ {
  char user_id[MAX_USR_LEN + 1];
  uint8_t operation;          /* USER_CERT_BIND or USER_CERT_REMOVE */
  const uint8_t *certificate; /* DER or PEM */
  uint32_t certificate_len;
} USER_INFO_CERT;
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
QELVO_STATIC_ASSERT(sizeof(USER_INFO_CERT) == 40, "USER_INFO_CERT is 40 bytes in 64-bit builds");
#endif

/* Partition M-of-N states (USER_STATUS_INFO.state of UP_USR_PA_STATE). */
#define PA_STATE_UNKNOWN 0
#define PA_STATE_NO_MOFN 1
#define PA_STATE_NOT_ASSOCIATED 2
#define PA_STATE_NOT_AUTHORIZED 3
#define PA_STATE_AUTHORIZED 4

/* DSetUserParam / DGetUserParam values. */
#define UP_AUTH_MASK 2                /* set and get: USER_INFO (user_id, auth_mask) */
#define UP_CERTIFICATE 8              /* set: USER_INFO_CERT */
#define UP_PASSWORD 16                /* set: the logged-in user's new password (text); TLS sessions only */
#define UP_INVALID_LOGIN_ATTEMPTS 32  /* get: USER_STATUS_INFO */
#define UP_BLOCK_USR 64               /* set: the user name (text); get: USER_STATUS_INFO */
#define UP_UNBLOCK_USR 128            /* set: the user name (text) */
#define UP_USR_PASSWORD 256           /* set: USER_INFO (user_id, password); TLS sessions only */
#define UP_USR_PA_STATE 512           /* get: USER_STATUS_INFO */

/* DListUserTrusts directions. */
#define TRUST_LIST_TRUSTERS 1 /* the users who trust the named user */
#define TRUST_LIST_TRUSTEES 2 /* the users the named user trusts */

/* One trust relation: the other user and the trust bits (ACL_OBJ_*). */
typedef void (*DListUserTrustsCallback)(const char *user_id, int32_t trust, void *context, int32_t is_final);

/* Creates a user (TLS sessions only: D_INVALID_CLEAR_OP otherwise). Names and passwords of more than 16
 * characters give D_INVALID_PARAM before anything is sent. */
DAPI int32_t DCreateUser(HSESSIONCTX session, USER_INFO user);
DAPI int32_t DRemoveUser(HSESSIONCTX session, const char *user_id);
DAPI int32_t DListUsers(HSESSIONCTX session, DListCallback callback, void *context);
DAPI int32_t DListUserTrusts(HSESSIONCTX session, const char *user_id, uint8_t direction,
                             DListUserTrustsCallback callback, void *context);
/* The named user's permission mask, its trust bits being those the user holds on the caller's objects. */
DAPI int32_t DGetUserAcl(HSESSIONCTX session, const char *user_id, uint32_t *mask);
DAPI int32_t DSetUserParam(HSESSIONCTX session, uint32_t param, const void *data, uint32_t data_len, uint32_t flags);
/* data_len is checked, never changed. */
DAPI int32_t DGetUserParam(HSESSIONCTX session, uint32_t param, void *data, uint32_t *data_len, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_USERS_H */
