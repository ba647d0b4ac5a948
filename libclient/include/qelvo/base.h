/*
 * qelvo/base.h - what every family header of the public interface shares: the DAPI export mark, the
 * opaque handles and the size check of public records.
 */
#ifndef QELVO_BASE_H
#define QELVO_BASE_H

#include <stddef.h>
#include <stdint.h>

#if defined(QELVOLIB_BUILDING)
#define DAPI __attribute__((visibility("default")))
#else
#define DAPI
#endif

/* Compile-time check of a public record's size or offsets, in C and in C++. */
#ifdef __cplusplus
#define QELVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QELVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Session handle: made by DOpenSession, released by DCloseSession. */
typedef struct SESSION_CTX_ SESSION_CTX;
typedef SESSION_CTX *HSESSIONCTX;

/* Key handle: made on a session by DGenerateKey, DGetUserKey, DDuplicateKey (and the import and
 * derivation exports), released by DDestroyKey before the session is closed. */
typedef struct KEY_CTX_ KEY_CTX;
typedef KEY_CTX *HKEYCTX;

/* Hash handle: made on a session by DCreateHash (an offline hash needs no session), released by
 * DDestroyHash before the session is closed. */
typedef struct HASH_CTX_ HASH_CTX;
typedef HASH_CTX *HHASHCTX;

/* List callback (objects, maps, users, loaded modules): called once per name with is_final 0, then once
 * with an empty name and is_final 1 (also after a failure). The name is valid only during the call. */
typedef void (*DListCallback)(const char *name, void *context, int32_t is_final);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_BASE_H */
