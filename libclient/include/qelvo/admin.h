/*
 * qelvo/admin.h - what the HSM says about itself (information blocks, statistics, loaded modules), the
 * library's own version, firmware packages, and the HSM's administration: sessions list, IP filter,
 * keep-alive, date, password policy, replication, log cache, TLS bundle and network configuration.
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_ADMIN_H
#define QELVO_ADMIN_H

#include "qelvo/base.h"
#include "qelvo/users.h"
#include "qelvo/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Information and statistics
 * ---------------------------------------------------------------------------------------------- */

/* DGetHsmInfo values (one per call) and the sizes of what they deliver. */
#define HI_MODULE_INFO 4 /* not implemented: D_NOT_IMPLEMENTED */
#define HI_HSM_INFO 8
#define HI_SYS_HEALTH 32
#define HI_FIPS_MODE 64
#define HI_DISK_INFO 128
#define HI_REPL_INFO 256
#define HI_CURRENT_DATE 512
#define HI_HW_STR 1024
#define HI_NTP_INFO 2048
#define HI_STATS_INFO 4096
#define HI_COUNTER_INFO 8192
#define HI_FIPS_RCODE_INFO 0x4000
#define HI_PENDING_INFO 0x8000
#define HI_ALL_INFO 0x10000

#define HI_HSM_INFO_LEN 1024
#define HI_REPL_INFO_LEN 4155
#define HI_HW_STR_LEN 529
#define HI_NTP_PEERS 16
#define HI_NTP_PEER_DATA_LEN 345

#pragma pack(push, 1)
typedef struct HSM_SYS_HEALTH_ {
  uint32_t uptime;  /* seconds */
  uint32_t battery; /* battery state */
} HSM_SYS_HEALTH;

typedef struct HSM_STATS_INFO_ {
  uint32_t session_count;
  uint32_t cpu;
  uint32_t unit;
  uint32_t memory_total;
  uint32_t memory_used;
  uint32_t swap_total;
  uint32_t swap_used;
} HSM_STATS_INFO;

typedef struct HSM_DISK_INFO_ {
  uint32_t disk;
  uint32_t storage_size;
  uint32_t free_storage;
} HSM_DISK_INFO;

typedef struct HSM_NTP_PEER_ {
  char address[16];                       /* dotted text */
  uint8_t data[HI_NTP_PEER_DATA_LEN];     /* the peer's text from its start; key number (uint16) at 257 */
} HSM_NTP_PEER;

typedef struct HSM_NTP_INFO_ {
  uint8_t enabled; /* non-zero: NTP on */
  HSM_NTP_PEER peers[HI_NTP_PEERS];
} HSM_NTP_INFO;

typedef struct HSM_COUNTER_INFO_ {
  uint64_t total_users;
  uint64_t total_objects;
  uint64_t database_size;
  uint64_t reserved[2];
} HSM_COUNTER_INFO;

typedef struct HSM_PENDING_INFO_ {
  uint8_t backup_pending;       /* non-zero: a backup is pending */
  char firmware_package[256];   /* the pending firmware update package, empty when none */
  char machine_alias[129];
} HSM_PENDING_INFO;

/* HI_ALL_INFO: the blocks in type order; `filled` counts the blocks the HSM delivered (an older HSM
 * delivers fewer, and DGetHsmInfo then answers D_NOT_IMPLEMENTED). */
typedef struct HSM_ALL_INFO_ {
  uint32_t filled;
  HSM_STATS_INFO stats;
  uint32_t fips_mode;
  HSM_DISK_INFO disk;
  uint8_t replication[HI_REPL_INFO_LEN];
  uint64_t current_date; /* seconds since 1970, UTC */
  char hw_str[HI_HW_STR_LEN];
  HSM_NTP_INFO ntp;
  HSM_COUNTER_INFO counters;
  uint32_t fips_rcode;
  HSM_PENDING_INFO pending;
} HSM_ALL_INFO;
#pragma pack(pop)
QELVO_STATIC_ASSERT(sizeof(HSM_SYS_HEALTH) == 8, "HSM_SYS_HEALTH is 8 bytes");
QELVO_STATIC_ASSERT(sizeof(HSM_STATS_INFO) == 28, "HSM_STATS_INFO is 28 bytes");
QELVO_STATIC_ASSERT(sizeof(HSM_DISK_INFO) == 12, "HSM_DISK_INFO is 12 bytes");
QELVO_STATIC_ASSERT(sizeof(HSM_NTP_INFO) == 5777, "HSM_NTP_INFO is 5777 bytes");
QELVO_STATIC_ASSERT(sizeof(HSM_COUNTER_INFO) == 40, "HSM_COUNTER_INFO is 40 bytes");
QELVO_STATIC_ASSERT(sizeof(HSM_PENDING_INFO) == 386, "HSM_PENDING_INFO is 386 bytes");
QELVO_STATIC_ASSERT(sizeof(HSM_ALL_INFO) == 10947, "HSM_ALL_INFO is 10947 bytes");
QELVO_STATIC_ASSERT(offsetof(HSM_ALL_INFO, stats) == 4, "HSM_ALL_INFO.stats at 4");
QELVO_STATIC_ASSERT(offsetof(HSM_ALL_INFO, current_date) == 4203, "HSM_ALL_INFO.current_date at 4203");
QELVO_STATIC_ASSERT(offsetof(HSM_ALL_INFO, ntp) == 4740, "HSM_ALL_INFO.ntp at 4740");
QELVO_STATIC_ASSERT(offsetof(HSM_ALL_INFO, counters) == 10517, "HSM_ALL_INFO.counters at 10517");
QELVO_STATIC_ASSERT(offsetof(HSM_ALL_INFO, pending) == 10561, "HSM_ALL_INFO.pending at 10561");

/* One block (or HI_ALL_INFO) into `data`. Null data asks for the size (stored in *data_len, result 0);
 * a shorter buffer gives D_MORE_DATA with the size. *final is set to 1 after HI_SYS_HEALTH, else 0. */
DAPI int32_t DGetHsmInfo(HSESSIONCTX session, int32_t *final, uint32_t param, uint8_t *data, uint32_t *data_len,
                         uint32_t flags);
/* The statistics block's seven words; the outputs are left untouched on failure. */
DAPI int32_t DGetStatInfo(HSESSIONCTX session, uint32_t *session_count, uint32_t *cpu, uint32_t *unit,
                          uint32_t *memory_total, uint32_t *memory_used, uint32_t *swap_total, uint32_t *swap_used);
DAPI int32_t DListLoadedModules(HSESSIONCTX session, DListCallback callback, void *context);

/* The library's version as text ("major.minor.release.build", QELVO_VERSION_TEXT of qelvo/version.h), and
 * as four numbers (QELVO_VERSION_MAJOR ... QELVO_VERSION_BUILD). */
#define QELVO_LIB_VERSION QELVO_VERSION_TEXT
DAPI int32_t DGetLibVersion(HSESSIONCTX session, char *version, uint32_t *version_len, uint32_t flags);
DAPI int32_t DVersion(uint32_t reserved, int32_t *major, int32_t *minor, int32_t *release, int32_t *build);

/* Firmware update packages (at least 516 bytes). DUPackInfo splits a package's header: the header word,
 * a 256-byte description block and a 128-byte block, both allocated by the library (release each
 * non-null block with DFree, also after a failure). DUPackPush hands a package to the HSM, which applies
 * it at its next restart. */
#define UPACK_MIN_LEN 516
DAPI int32_t DUPackInfo(uint32_t package_len, const uint8_t *package, uint32_t *header, uint8_t **description,
                        uint8_t **extra);
DAPI int32_t DUPackPush(HSESSIONCTX session, uint32_t package_len, const uint8_t *package);

/* ------------------------------------------------------------------------------------------------
 * Administration
 * ---------------------------------------------------------------------------------------------- */

/* One session open on the HSM: when it began (seconds since 1970) and
 * "USER, id: N, tls: C, ADDRESS"; the final call has 0 and an empty text. */
typedef void (*DListSessionsCallback)(uint32_t start_time, const char *session, void *context, int32_t is_final);
DAPI int32_t DListUserSessions(HSESSIONCTX session, DListSessionsCallback callback, void *context);

/* IP filter operations. */
#define IP_FILTER_ENABLE 1
#define IP_FILTER_DISABLE 2
#define IP_FILTER_LIST 33 /* lists the entries and stores the filter state (non-zero: enabled) */
#define IP_FILTER_ADD 44
#define IP_FILTER_REMOVE 55

#pragma pack(push, 1)
typedef struct IP_FILTER_ENTRY_ {
  char user_id[MAX_USR_LEN + 1]; /* empty: any user */
  char address[16];              /* dotted IPv4 text */
} IP_FILTER_ENTRY;
#pragma pack(pop)
QELVO_STATIC_ASSERT(sizeof(IP_FILTER_ENTRY) == 33, "IP_FILTER_ENTRY is 33 bytes");

/* One entry (entry_len 33) with the final flag 0, then null and 0 with the final flag 1. A non-zero
 * result stops the operation with D_CALLBACK_ERROR (no final call follows). */
typedef int32_t (*DIPFilterCallback)(const IP_FILTER_ENTRY *entry, uint32_t entry_len, void *context,
                                     int32_t is_final);
/* `address` is dotted IPv4 text (null: none); text that is not an address gives D_INVALID_IP_ADDRESS
 * before anything is sent. The callback is optional; `status` is required for IP_FILTER_LIST. */
DAPI int32_t DIPFilterOperation(HSESSIONCTX session, uint8_t operation, const char *user_id, const char *address,
                                DIPFilterCallback callback, void *context, uint32_t *status, uint32_t reserved);

/* DAdmOperation values. */
#define AO_KEEPALIVE 4           /* no data; flags 0 or AO_KEEPALIVE_PROBE */
#define AO_SET_DATE_TIME 8       /* data: struct tm (at least 36 bytes) */
#define AO_ADD_CLUSTER_LIST 16   /* deprecated: D_DEPRECATED */
#define AO_DEL_CLUSTER_LIST 18   /* deprecated */
#define AO_GET_CLUSTER_LIST 20   /* deprecated */
#define AO_RST_CLUSTER_LIST 24   /* deprecated */
#define AO_SET_PWD_SEC_POLICY 25 /* data: PWD_SEC_POLICY (7 bytes) */
#define AO_GET_PWD_SEC_POLICY 32 /* data: PWD_SEC_POLICY (7 bytes, out) */
#define AO_REPL_UPDATE 33        /* no data */
#define AO_REPL_NODE_MESSAGE 34  /* data: REPL_NODE_MSG */
#define AO_LOG_CACHE_STATE 35    /* data: uint32 (out) */
#define AO_LOG_CACHE_ENABLE 36
#define AO_LOG_CACHE_DISABLE 37
#define AO_SET_TLS_BUNDLE 38     /* data: TLS_BUNDLE_INFO */

#define AO_KEEPALIVE_PROBE (-2371) /* flags of AO_KEEPALIVE: the short probe without the information text */

#define REPL_NODE_ADD 3
#define REPL_NODE_REMOVE 4

#pragma pack(push, 1)
typedef struct PWD_SEC_POLICY_ {
  uint8_t max_invalid_logins; /* failed logins before a user is blocked (0: never) */
  uint8_t expiry_days;        /* days a password lasts (0: for ever) */
  uint8_t reserved;           /* 0 */
  uint8_t min_length;         /* 8 to 16 */
  uint8_t min_special;
  uint8_t min_upper;
  uint8_t min_lower;
} PWD_SEC_POLICY;

typedef struct REPL_NODE_MSG_ {
  uint8_t kind;     /* REPL_NODE_ADD or REPL_NODE_REMOVE */
  uint32_t address; /* IPv4, network byte order */
} REPL_NODE_MSG;

typedef struct TLS_BUNDLE_INFO_ {
  char key_id[50];  /* the HSM key of the TLS identity */
  char cert_id[50]; /* its certificate object */
} TLS_BUNDLE_INFO;
#pragma pack(pop)
QELVO_STATIC_ASSERT(sizeof(PWD_SEC_POLICY) == 7, "PWD_SEC_POLICY is 7 bytes");
QELVO_STATIC_ASSERT(sizeof(REPL_NODE_MSG) == 5, "REPL_NODE_MSG is 5 bytes");
QELVO_STATIC_ASSERT(sizeof(TLS_BUNDLE_INFO) == 100, "TLS_BUNDLE_INFO is 100 bytes");

DAPI int32_t DAdmOperation(HSESSIONCTX session, uint32_t param, void *data, uint32_t data_len, int32_t flags);

/* Network configuration. DGetNetInfo with NET_INFO_LEVEL_0: *info receives an array of NET_INFO_INFO_0
 * (release it with DFree) and *count the number of interfaces. With NET_INFO_LEVEL_1, *info points to the
 * caller's NET_INFO_INFO_1, which receives the array (release it with DFree), the interface count and the
 * extended block; *count is set to 1. */
#define NET_INFO_LEVEL_0 0
#define NET_INFO_LEVEL_1 1
#define NET_INFO_ROUTES_LEN 2544
#define NET_INFO_TRAP_TARGETS 16

#pragma pack(push, 1)
typedef struct NET_INFO_INFO_0_ {
  uint8_t mac[6];
  char address[16];
  char netmask[16];
  char gateway[16]; /* dotted text, or for a bond interface "hot standby", "balance" or "aggregation" */
  uint8_t link_up;  /* non-zero: up */
  uint32_t speed;   /* Mb/s */
  char name[17];
} NET_INFO_INFO_0;

typedef struct NET_INFO_INFO_1_ {
  NET_INFO_INFO_0 *interfaces;
  uint32_t interface_count;
  char routes[NET_INFO_ROUTES_LEN]; /* 48 entries of 53 characters, as the HSM sends them */
  char snmp_community[65];
  char snmp_contact[256];
  char snmp_location[256];
  char snmp_trap_targets[NET_INFO_TRAP_TARGETS][17]; /* dotted text, empty when unset */
} NET_INFO_INFO_1;
#pragma pack(pop)
QELVO_STATIC_ASSERT(sizeof(NET_INFO_INFO_0) == 76, "NET_INFO_INFO_0 is 76 bytes");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
QELVO_STATIC_ASSERT(sizeof(NET_INFO_INFO_1) == 3405, "NET_INFO_INFO_1 is 3405 bytes in 64-bit builds");
#endif

DAPI int32_t DGetNetInfo(HSESSIONCTX session, void **info, uint32_t *count, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_ADMIN_H */
