/*
 * qelvo/lb.h - load balancing over lists of HSMs
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_LB_H
#define QELVO_LB_H

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Load balancing
 * ---------------------------------------------------------------------------------------------- */
/* Load balancing: instead of the host in AUTH_DATA, DOpenSession connects to the next usable server of
 * the current server list (round robin), skipping servers whose connection failed less than
 * HSM_BALANCE_SUSPEND_TIME seconds ago (default 120), and moves to the next list when every server of
 * the current one failed. Lists come from the files named in HSM_LOAD_BALANCE_LIST (";"-separated, one
 * "host port" pair per line, at most LB_MAX_SERVERS pairs per file) or from DSetLBList. */
#define LB_MAX_LISTS 16   /* lists at most */
#define LB_MAX_SERVERS 16 /* servers per list at most */
#define LB_LIST_SERVERS 1 /* the `param` of DSetLBList and DGetLBList */

/* One server of a list. failure_time and session_count are run-time fields filled by DGetLBList. */
typedef struct LB_SERVER_ENTRY {
  char host[128];         /* address or host name, NUL-terminated (byte 127 is always taken as NUL) */
  int32_t port;           /* TCP port, above 0 */
  uint32_t reserved1;
  int64_t failure_time;   /* calendar time in seconds of the last connection failure, 0 = none */
  uint32_t session_count; /* sessions of this server kept in the session cache */
  uint32_t reserved2;
} LB_SERVER_ENTRY;

/* One list: `servers` points to `count` entries. */
typedef struct LB_SERVER_LIST {
  LB_SERVER_ENTRY *servers;
  uint32_t count;
} LB_SERVER_LIST;

QELVO_STATIC_ASSERT(sizeof(LB_SERVER_ENTRY) == 152, "LB_SERVER_ENTRY layout");
QELVO_STATIC_ASSERT(sizeof(LB_SERVER_LIST) == 2 * sizeof(void *), "LB_SERVER_LIST layout");

/* DSetLBList: installs `list_count` lists (1 to LB_MAX_LISTS, each of 1 to LB_MAX_SERVERS servers
 * whose host resolves and whose port is above 0) in place of the current ones; `param` must be
 * LB_LIST_SERVERS. Lists equal to the ones in use keep their positions and failure times. Clears the
 * run-time fields of the caller's entries. Returns 0, D_INVALID_PARAM or D_SET_LOAD_BALANCE_LIST_ERROR. */
DAPI int32_t DSetLBList(uint32_t param, LB_SERVER_LIST *lists, uint32_t list_count, uint32_t reserved);

/* DGetLBList: copies the lists in use, with their run-time fields, into `lists`; `param` must be
 * LB_LIST_SERVERS. Null `lists` stores the number of lists in *list_count and returns 0; a *list_count
 * below that number gives D_MORE_DATA (count unchanged). Every `servers` array of the caller must hold
 * LB_MAX_SERVERS entries: all 16 are cleared before the list's entries are copied. */
DAPI int32_t DGetLBList(uint32_t param, LB_SERVER_LIST *lists, uint32_t *list_count, uint32_t reserved);
/* @@LOAD-BALANCE-END@@ */

#ifdef __cplusplus
}
#endif

#endif /* QELVO_LB_H */
