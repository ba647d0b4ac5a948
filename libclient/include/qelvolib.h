/*
 * qelvolib.h - public interface of the HSM client library (libqelvolib.so).
 *
 * Every export returns a 32-bit signed error code (0 is success; see the D_* constants below and
 * DGetErrorString). Output buffers are passed with a pointer to their length: a null buffer asks for
 * the size, a buffer that is too small gives D_MORE_DATA with the size needed, and on success the
 * length holds the bytes written. Blocks that the library allocates for the caller are released with
 * DFree; handles with their own close or destroy export.
 *
 * A session and every handle made on it are used by one thread at a time; different sessions may be
 * used from different threads at once.
 */
#ifndef QELVOLIB_H
#define QELVOLIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QELVOLIB_BUILDING)
#define DAPI __attribute__((visibility("default")))
#else
#define DAPI
#endif

/* Opaque handles. */
typedef struct SESSION_CTX_ SESSION_CTX;
typedef SESSION_CTX *HSESSIONCTX;

/* ------------------------------------------------------------------------------------------------
 * Error codes (each has a name and an English message through DGetErrorString)
 * ---------------------------------------------------------------------------------------------- */
/* @@ERROR-CODES-BEGIN@@ */
#define D_SUCCESS 0
/* @@ERROR-CODES-END@@ */

/* DGetErrorString: looks `code` up in the error table. Writes the code's name (at most 44 bytes with
 * the NUL) into `name` and its message (at most 62 bytes) into `message`; either may be null. Returns
 * `code` when it is known, else -999999 with "NOT_LISTED_ERROR" and a default message. Needs no
 * DInitialize. */
DAPI int32_t DGetErrorString(int32_t code, char *name, char *message);
#define D_ERROR_NAME_MAX 44
#define D_ERROR_MESSAGE_MAX 62
#define D_ERROR_NOT_LISTED (-999999)

/* ------------------------------------------------------------------------------------------------
 * Library start and end, log settings
 * ---------------------------------------------------------------------------------------------- */

/* DInitialize: reference-counted start of the library. The first call reads the settings from the
 * environment (HSM_LOG_PATH, HSM_LOG_LEVEL, ... and their legacy KORVAL_ twins), creates the TLS
 * context and reads the load-balance lists. `reserved` is only logged. Returns 0, or D_SSL_CTX_NEW_FAILED
 * (the library then stays uninitialised). */
DAPI int32_t DInitialize(uint32_t reserved);

/* DFinalize: undoes one DInitialize; the last one closes every cached connection, frees the TLS
 * context, stops load balancing and closes the log. Always 0. */
DAPI int32_t DFinalize(void);

#define LP_LOG_PATH 1  /* data: NUL-terminated path */
#define LP_LOG_LEVEL 2 /* data: 32-bit level, data_len 4 */

/* DSetLogParam: sets HSM_LOG_PATH or HSM_LOG_LEVEL in the calling process's environment. The log
 * takes the new value at the next DInitialize from a reference count of 0. `session` is only logged. */
DAPI int32_t DSetLogParam(HSESSIONCTX session, uint32_t param, const void *data, uint32_t data_len,
                          uint32_t flags);

/* DGetLogParam: reads LP_LOG_PATH (text with NUL) or LP_LOG_LEVEL (32-bit) from the environment,
 * with the output-buffer rule (null `data` gives the size in *data_len and 0). */
DAPI int32_t DGetLogParam(HSESSIONCTX session, uint32_t param, void *data, uint32_t *data_len,
                          uint32_t flags);

/* ------------------------------------------------------------------------------------------------
 * Allocator and deprecated exports
 * ---------------------------------------------------------------------------------------------- */

/* DAlloc: allocates `size` bytes from the library's heap; null on failure. Release with DFree. */
DAPI void *DAlloc(uint32_t size);

/* DFree: overwrites the whole block with 0xFF and releases it. Null is ignored. */
DAPI void DFree(void *ptr);

/* Deprecated: both return D_DEPRECATED whatever their arguments. */
DAPI int32_t DGenBarCode(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                         uint32_t a7);
DAPI int32_t DGenerateHIP(uint32_t a1, uint32_t a2, uint32_t a3);

/* ------------------------------------------------------------------------------------------------
 * Sessions
 * ---------------------------------------------------------------------------------------------- */
/* @@SESSIONS-BEGIN@@ */
/* @@SESSIONS-END@@ */

/* ------------------------------------------------------------------------------------------------
 * Load balancing
 * ---------------------------------------------------------------------------------------------- */
/* @@LOAD-BALANCE-BEGIN@@ */
/* @@LOAD-BALANCE-END@@ */

/* ------------------------------------------------------------------------------------------------
 * HSM discovery
 * ---------------------------------------------------------------------------------------------- */
/* @@DISCOVERY-BEGIN@@ */
/* @@DISCOVERY-END@@ */

/* ------------------------------------------------------------------------------------------------
 * Keys
 * ---------------------------------------------------------------------------------------------- */
/* @@KEYS-BEGIN@@ */
/* @@KEYS-END@@ */

/* ------------------------------------------------------------------------------------------------
 * Hashes, signatures and verification
 * ---------------------------------------------------------------------------------------------- */
/* @@HASH-SIGN-BEGIN@@ */
/* @@HASH-SIGN-END@@ */

#ifdef __cplusplus
}
#endif

#endif /* QELVOLIB_H */
