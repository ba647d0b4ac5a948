/*
 * qelvo/library.h - library start and end, log settings, the allocator
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_LIBRARY_H
#define QELVO_LIBRARY_H

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* QELVO_LIBRARY_H */
