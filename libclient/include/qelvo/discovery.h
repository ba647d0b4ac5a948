/*
 * qelvo/discovery.h - finding HSMs on the local network
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_DISCOVERY_H
#define QELVO_DISCOVERY_H

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * HSM discovery
 * ---------------------------------------------------------------------------------------------- */
/* DFindHSM service types: 1 finds "hsm.vokl:ip" services, 2 "hsm.vokl:aap" services, and
 * QX_FIND_SRVC_TYPE_ALL every "hsm.vokl" service (it needs the filter QX_FIND_FILTER_TYPE_ALL). */
#define QX_FIND_SRVC_TYPE_ALL 3
/* DFindHSM filter bits; a server is kept when one of the bits set admits it.
 * Type 2: 0x1 keeps the name "$fennik", 0x40000000 every other name.
 * Type 1: 0x1 keeps the model "QRN", 0x40000000 every model but "QRN", 0x2 every model but "QWB",
 * 0x4 every model but "QKV", 0x8 every model but "gzT", 0x10 every model but "ZHSM".
 * Any type: QX_FIND_FILTER_TYPE_ALL keeps every server. */
#define QX_FIND_FILTER_TYPE_ALL 0x80000000u

/* One HSM found by DFindHSM: 88 bytes, no pointers. Texts are NUL-terminated; longer ones are cut. */
typedef struct HSM_SERVER_INFO {
  int32_t port;       /* port of the service URL, 0 when it names none */
  char address[16];   /* host of the service URL, at most 15 characters */
  char name[33];      /* service part after its first "/" (the whole part when it has none) */
  char model[33];     /* service part before its first "/" (empty when it has none) */
  uint8_t padding[2]; /* zero */
} HSM_SERVER_INFO;

QELVO_STATIC_ASSERT(sizeof(HSM_SERVER_INFO) == 88, "HSM_SERVER_INFO layout");
QELVO_STATIC_ASSERT(offsetof(HSM_SERVER_INFO, name) == 20 && offsetof(HSM_SERVER_INFO, model) == 53,
                    "HSM_SERVER_INFO layout");

/* DFindHSM: asks the local network (SLP; settings HSM_SLP_SCOPES, HSM_SLP_TARGETS, HSM_SLP_INTERFACE,
 * HSM_SLP_TIMEOUT_MS) for the HSMs of `service_type` that `filter` admits, at most 160. On success
 * *output_data receives an array of *output_data_len_ptr records (release it with DFree), or null and 0
 * when none was found. `flags` is only logged. Returns 0, D_INVALID_PARAM, D_INTERNAL_ERROR (SLP could
 * not be set up), D_SLP_INTERNAL_ERROR (the search failed) or D_MEMORY_ALLOC. */
DAPI int32_t DFindHSM(uint32_t service_type, uint32_t filter, HSM_SERVER_INFO **output_data,
                      uint32_t *output_data_len_ptr, uint32_t flags);
/* @@DISCOVERY-END@@ */

#ifdef __cplusplus
}
#endif

#endif /* QELVO_DISCOVERY_H */
