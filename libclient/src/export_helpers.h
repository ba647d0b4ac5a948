// How to write an export. Every D* function has this shape (headers: export_helpers.h, conn/call.h):
//
//   extern "C" DAPI int32_t DGetObjVersion(HSESSIONCTX session, const char *object_id, void *data,
//                                          uint32_t *data_len) {
//     ExportScope scope(QLOG_SITE, session, "session_ptr=%p object_id=\"%s\"",   // entry line now,
//                       static_cast<void *>(session), Printable(object_id));    // exit line at the end
//     if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);   // the checks
//     if (int32_t rv = CheckNotNull(session, object_id && data_len); rv != 0) return scope.Exit(rv);
//
//     Request req(Op::kObjectInfo);                        // conn/opcodes.h names every request
//     req.body.TextField(object_id, kIdFieldShort);        // conn/bytes.h: little-endian body writer
//     Reply reply;                                         // or Reply reply(out, *out_len) for a
//     int32_t rv = Call(session, req, &reply);             //   payload straight into the caller's buffer
//     if (rv != 0) return scope.Exit(rv);                  // Call has logged the failure
//
//     ByteReader in = reply.Reader();                      // bounded reads: a short reply never over-reads
//     uint32_t value = in.U32();
//     if (!in.done()) return scope.Exit(InvalidReply(session, reply));  // refuse a reply of the wrong size
//     return scope.Exit(CopyOut(session, &value, sizeof(value), data, data_len));  // output-buffer rule
//   }
//
// - ExportScope writes the entry line when made and the exit line when it goes, with the code given to
//   Exit(): every return goes through `return scope.Exit(rv);`, and no path can skip the exit line.
// - The checks log their own line and return the export's code: CheckSession (D_INVALID_CONTEXT for a
//   null handle), CheckSessionState (also D_INVALID_STATE once the session streams the HSM's log),
//   CheckEncryptedSession (also D_INVALID_CLEAR_OP without TLS), CheckKey (D_INVALID_KEY for a null key
//   handle), CheckNotNull (D_INVALID_PARAM).
// - Output buffers follow CopyOut: a null buffer asks for the size (0 and the size), a short one gives
//   D_MORE_DATA and the size, else the bytes and their count. Blocks handed to the caller come from
//   MemAlloc (Reply::Release) and are released with DFree.
// - Log lines inside an export: QLOG_DEBUG / QLOG_ERROR (log.h). Secrets are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "log.h"
#include "qelvo_common/hex.h"
#include "qelvolib.h"
#include "session.h"

// Where an export is written: its name and file, for the entry and exit lines.
#define QLOG_SITE __func__, __FILE_NAME__, __LINE__

namespace qelvo {

// The entry line when made, the exit line (with the code given to Exit) when it goes.
class ExportScope {
 public:
  ExportScope(const char *func, const char *file, int line, const SESSION_CTX *session, const char *fmt, ...)
      __attribute__((format(printf, 6, 7)));
  ~ExportScope();
  ExportScope(const ExportScope &) = delete;
  ExportScope &operator=(const ExportScope &) = delete;

  // Records the export's result for the exit line and returns it: `return scope.Exit(rv);`.
  int32_t Exit(int32_t rv) {
    rv_ = rv;
    return rv;
  }
  // The session the exit line is written for: the new one (DOpenSession), or null once the export has
  // released it (DCloseSession).
  void SetSession(const SESSION_CTX *session) { session_ = session; }
  // Fields written on the exit line.
  void ExitFields(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  const char *func_;
  const char *file_;
  int line_;
  const SESSION_CTX *session_;
  int32_t rv_ = 0;
  std::string exit_fields_;
};

// ---- Checks: each logs its failure and returns 0 or the export's code -----------------------------

// D_INVALID_CONTEXT for a null session.
int32_t CheckSession(const SESSION_CTX *session);
// CheckSession, then D_INVALID_STATE unless the session is open for requests: a session that streams
// the HSM's log can run nothing else, nor one whose connection is still delivering the results of a
// stream (an open metadata search).
int32_t CheckSessionState(const SESSION_CTX *session);
// CheckSession, then D_INVALID_CLEAR_OP without TLS: requests that carry passwords or create users.
int32_t CheckEncryptedSession(const SESSION_CTX *session);
// D_INVALID_KEY for a null key handle.
int32_t CheckKey(const KEY_CTX *key);
// D_INVALID_PARAM ("Parameter cannot be NULL.") unless every required pointer is present.
int32_t CheckNotNull(const SESSION_CTX *session, bool all_present);
// The callback of an export that hands its results to one (lists, files, the log): D_INVALID_CALLBACK
// (logged with `message`) when it is missing.
int32_t CheckCallback(const SESSION_CTX *session, bool present, const char *message = "Invalid callback function.");

// A caller's text for a log field: "NULL" for a null pointer.
inline const char *Printable(const char *text) { return text ? text : "NULL"; }

// Library heap. SecureFree overwrites the whole allocated block with 0xFF before releasing it.
void *MemAlloc(size_t size);
void SecureFree(void *ptr);
// Overwrites the whole allocated block behind `ptr` (its usable size) with 0xFF without freeing it.
void FillReleased(void *ptr);
// Overwrites `len` bytes with zeros in a way the compiler keeps (secrets on the stack or in records).
void Wipe(void *ptr, size_t len);

// Output-buffer pattern: null `out` stores the size and returns 0; a length below the size stores the
// size and returns D_MORE_DATA ("Buffer too small."); otherwise copies and stores the size.
int32_t CopyOut(const SESSION_CTX *session, const void *src, uint32_t size, void *out, uint32_t *out_len);

// The C library's decimal conversion (leading integer, 0 for non-numeric text), clamped to 32 bits.
int32_t ParseIntSetting(const char *text);

// Formats into a 32-byte zeroed buffer (at most 31 characters) and copies exactly `n` bytes of it
// into `field` (n <= 32).
void FormatShortText(char *field, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Runs a function when the scope ends: list exports use it for the last callback call (final flag 1),
// which is made after failures too.
template <typename Fn>
class AtScopeExit {
 public:
  explicit AtScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~AtScopeExit() {
    if (armed_) fn_();
  }
  void Dismiss() { armed_ = false; }
  AtScopeExit(const AtScopeExit &) = delete;
  AtScopeExit &operator=(const AtScopeExit &) = delete;

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace qelvo
