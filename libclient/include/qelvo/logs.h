/*
 * qelvo/logs.h - the HSM's log (size, byte ranges, streamed ranges, following new records, clearing,
 * the display form of a log line) and backup and restore (the whole HSM to and from a local file, single
 * objects as blobs). Part of qelvolib.h.
 */
#ifndef QELVO_LOGS_H
#define QELVO_LOGS_H

#include <stddef.h>
#include <stdint.h>

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * The HSM's log
 * ---------------------------------------------------------------------------------------------- */

/* Ends of a log range that starts at byte 0 with a meaning of their own. */
#define D_LOG_RANGE_WHOLE_TEXT 0u             /* the whole log as text */
#define D_LOG_RANGE_WHOLE_ZIPPED 0xFFFFFFFFu  /* the whole log zipped (member "vlx_appliance.log") */
#define D_LOG_RANGE_HARDWARE_ZIPPED 0xFFFFFFFEu /* the HSM's hardware logs zipped */

/* Read context of a streamed log range (DGetHSMLogInit): made by the library, released by DGetHSMLogEnd.
 * 16 bytes. */
typedef struct HSM_LOG_CTX {
  HSESSIONCTX session; /* the session on which the range arrives */
  uint32_t total;      /* bytes the HSM announced */
  uint32_t done;       /* bytes handed to the caller so far */
} HSM_LOG_CTX;
QELVO_STATIC_ASSERT(sizeof(HSM_LOG_CTX) == 16, "HSM_LOG_CTX is 16 bytes");

/* DGetStatLogSize: the size of the HSM's log in bytes (0 first, then the HSM's answer). A reply of any
 * other size than 4 bytes gives D_INVALID_RESPONSE. */
DAPI int32_t DGetStatLogSize(HSESSIONCTX session, uint32_t *size);

/* DGetStatLog: the log bytes from `first` to `first + count` (cut at the log's end; the special ends
 * above with `first` 0) in one block that the caller releases with DFree. An empty range gives 0, a null
 * pointer and length 0. A range whose end would pass 2^32 - 1 ends there. */
DAPI int32_t DGetStatLog(HSESSIONCTX session, uint32_t first, uint32_t count, uint32_t *data_len, uint8_t **data);

/* DGetHSMLogInit: asks for the same range as DGetStatLog and hands back a read context whose `total`
 * holds the size announced; the bytes are then read with DGetHSMLogCont. `param` is logged only. The
 * session runs nothing else until the range is read to its end or DGetHSMLogEnd is called. */
DAPI int32_t DGetHSMLogInit(HSESSIONCTX session, uint32_t first, uint32_t count, HSM_LOG_CTX **context,
                            uint32_t param);

/* DGetHSMLogCont: the next bytes of the range, at most *len (cut to what is still due), into `buffer`;
 * *len receives the count. Once the whole range has been read, *len is 0 and the result 0. */
DAPI int32_t DGetHSMLogCont(HSM_LOG_CTX *context, uint8_t *buffer, uint32_t *len);

/* DGetHSMLogEnd: releases the context (the caller's pointer is left as it is). A range not read to its end
 * leaves bytes on the connection, so the session is then closed, not kept, when it is released. */
DAPI int32_t DGetHSMLogEnd(HSM_LOG_CTX **context);

/* DTruncateLog: clears the HSM's log. */
DAPI int32_t DTruncateLog(HSESSIONCTX session);

/* DGetLogEvents: follows the HSM's log: every new record is handed to `callback` (text, context, 0) as it
 * arrives. Does not return while records keep coming; when the stream ends the callback gets a last call
 * with a message and is_final 1, and the result is D_INVALID_RESPONSE (a reply of another kind) or the
 * receive failure. An HSM that refuses the stream (a listener is already open, no log permission) gives
 * D_RECEIVE_LOG_ERROR. Afterwards the session can run nothing else; close it. */
DAPI int32_t DGetLogEvents(HSESSIONCTX session, DListCallback callback, void *context);

/* DLogLineFormat: one stored log line (NUL-terminated, with or without its line feed) in display form,
 * "YYYY/MM/DD hh:mm:ss " then the line's 8-character fields each followed by a space, then its text. The
 * output must hold strlen(line) + 9 bytes. A line of no known layout gives D_BAD_DATA and leaves the
 * output untouched. */
DAPI int32_t DLogLineFormat(const char *line, char *output);

/* ------------------------------------------------------------------------------------------------
 * Backup and restore
 * ---------------------------------------------------------------------------------------------- */

/* Directions of DBackupData. */
#define D_BACKUP_TO_FILE 0u              /* the HSM's backup image into the file */
#define D_RESTORE_FROM_FILE 1u           /* restore the file, the network configuration included */
#define D_RESTORE_KEEP_NETWORK 2u        /* restore the file, keeping the HSM's network configuration */

/* Operations of DBackupObject. */
#define D_BACKUP_OBJECT 1u
#define D_RESTORE_OBJECT 2u

/* DBackupData: the whole HSM to or from the local file `path`, under `pin` (8 to 32 characters, else
 * D_INVALID_PIN_LEN). A backup writes the file whole or not at all: it appears (replacing a file of that
 * name) only once the whole image has arrived; a path that cannot be written gives D_OPEN_FILE_FAILED
 * before anything is sent. A restore sends the file to the HSM (a file that cannot be opened: 
 * D_OPEN_FILE_FAILED; one shorter than its 8-byte header: D_INVALID_FILE_SIZE); files of 0x7FFFFFFF bytes
 * or more need firmware 3.9.0.2 (D_INVALID_SERVER_VERSION). The HSM refuses a PIN that does not open the
 * image with 5028, and a damaged image or one of another HSM with its own code, changing nothing. */
DAPI int32_t DBackupData(HSESSIONCTX session, const char *path, const char *pin, uint32_t direction);

/* DBackupObject: operation 1 backs up the object `object_id` (at most 49 characters) under `pin` into
 * `data` (*data_len in: its size; out: the blob's size; a buffer too small gives D_MORE_DATA and leaves
 * *data_len as it was; a null `data` with a large enough *data_len only reports the size); operation 2
 * stores the blob of *data_len bytes in `data` back as `object_id`. Other operations: D_INVALID_TYPE.
 * `reserved` is logged only. */
DAPI int32_t DBackupObject(HSESSIONCTX session, uint32_t operation, const char *object_id, const char *pin,
                           uint8_t *data, uint32_t *data_len, uint32_t reserved);

#ifdef __cplusplus
}
#endif

#endif /* QELVO_LOGS_H */
