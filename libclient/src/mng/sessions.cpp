// Session exports: DOpenSession, DCloseSession, DSetSessionParam, DGetSessionParam; the session
// record's life cycle and temporary key names.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "cache/cache.h"
#include "conn/connection.h"
#include "export_helpers.h"
#include "lb/lb.h"
#include "log.h"
#include "mng/session_pool.h"
#include "settings.h"

namespace qelvo {
namespace {

const char *Bool(bool v) { return v ? "TRUE" : "FALSE"; }

// The part of AUTH_DATA that each authentication kind reads; 0 for kinds that are refused.
size_t RequiredAuthLength(uint32_t kind) {
  // DOpenSession compares auth_len with this result before it reads any field of the structure,
  // and takes 0 as the sign of an unknown kind. A new kind therefore needs a case here before it
  // can be opened at all.
  switch (kind) {
    case AUTH_ANONYMOUS:
    case AUTH_USER_PWD:
    case AUTH_ACCESS_TOKEN:
      return AUTH_DATA_BASE_LEN;
    case AUTH_USER_PWD_EX:
      return sizeof(AUTH_DATA);
    default:
      return 0;
  }
}

uint16_t TypeWord(uint32_t flags, bool otp, bool token, bool cert) {
  // CLEAR_CONN wins when both connection flags are given: the TLS bit needs ENCRYPTED_CONN set and
  // CLEAR_CONN unset. The login bits below are added independently of it.
  uint16_t t = ((flags & ENCRYPTED_CONN) && !(flags & CLEAR_CONN)) ? kTypeTls : 0;
  if (otp) t |= kTypeOtp;
  if (token) t |= kTypeAccessToken;
  if (cert) t |= kTypeCertificate;
  return t;
}

// The answer comes from the protocol version of the live TLS object, not from the type word that
// was asked for. A version without a case of its own, such as TLS 1.3, is reported as
// SESSION_TYPE_OTHER.
int32_t SessionTypeOf(const SESSION_CTX *session) {
  if (!session->transport.tls || !session->transport.ssl) return SESSION_TYPE_CLEAR;
  switch (SSL_version(session->transport.ssl)) {
    case SSL2_VERSION:
      return SESSION_TYPE_SSL2;
    case SSL3_VERSION:
      return SESSION_TYPE_SSL3;
    case TLS1_VERSION:
      return SESSION_TYPE_TLS1_0;
    case TLS1_1_VERSION:
      return SESSION_TYPE_TLS1_1;
    case TLS1_2_VERSION:
      return SESSION_TYPE_TLS1_2;
    default:
      return SESSION_TYPE_OTHER;
  }
}

// Connects the new session: to the AUTH_DATA host, or to load-balanced servers until one answers.
int32_t Connect(SESSION_CTX *s, const SessionRequest &req, bool cert) {
  const AUTH_DATA *auth = req.auth;
  // The choice was made when the request was built and is not asked of LbActive again, so a change
  // of the lists meanwhile cannot split the cache key from the connection.
  if (!req.load_balanced) {
    QLOG_DEBUG(s, "Not load balanced.", nullptr);
    // Marks the record as belonging to no server list; DOpenSession logs this id once the
    // connection is made.
    s->lb.server_id = kNotLoadBalanced;
    return InitializeConnection(s, auth->host, auth->port, req.type_word, req.auth_kind, cert, auth);
  }
  // The callback supplies the host and port of the server being tried, while the type word and
  // login data stay those of the request. It captures by reference, so it must not be kept beyond
  // this call.
  return LbOpenSession(s, [&](const char *host, int32_t port) {
    return InitializeConnection(s, host, port, req.type_word, req.auth_kind, cert, auth);
  });
}

}  // namespace

// A failed allocation of the record gives null instead of an exception, which DOpenSession turns
// into D_MEMORY_ALLOC.
SESSION_CTX *NewSession() { return new (std::nothrow) SESSION_CTX(); }

void FreeSession(SESSION_CTX *session) {
  if (!session) return;
  // The connection is closed while the record is still whole; the wiping and the closed state come
  // after it.
  CloseConnection(session);
  ReleaseIdleBuffers(session);
  Wipe(session->cache.key, sizeof(session->cache.key));
  Wipe(session->login.user, sizeof(session->login.user));
  Wipe(&session->login.challenge_counter, sizeof(session->login.challenge_counter));
  // These marks must be set before the reference is dropped: a key, hash or stream handle may keep
  // the record alive, and through them it finds the session closed. After DropSession the record
  // may no longer exist.
  session->failed = true;
  session->in_stream = false;
  session->state = kSessionClosed;
  DropSession(session);
}

void HoldSession(SESSION_CTX *session) {
  // Relaxed order is enough because the caller must already have a reference, so the record cannot
  // vanish during the increment.
  if (session) session->refs.fetch_add(1, std::memory_order_relaxed);
}

void DropSession(SESSION_CTX *session) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // With one key handle held, FreeSession takes the count from 2 to 1 and the record stays; the
  // handle's own drop then sees 1 and deletes it. The acquire-release order makes the other
  // threads' writes visible before the delete.
  if (session && session->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete session;
}

void GetTempKeyName(char out[33], SESSION_CTX *session) {
  // The counter runs from 0 to 254: the call after 254 finds 255 and starts again at 0.
  if (session->temp_key_counter > 254) session->temp_key_counter = 0;
  // Socket, counter and time are packed by memcpy into 13 bytes, so no uninitialised padding gets
  // into the digest. The counter keeps the input different for two calls that read the same clock
  // value.
  uint8_t input[4 + 1 + 8];
  int32_t socket_id = session->transport.socket;
  memcpy(input, &socket_id, 4);
  input[4] = session->temp_key_counter;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t counter = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  memcpy(input + 5, &counter, 8);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(input, sizeof(input), digest, &n, EVP_md5(), nullptr) != 1 || n != 16) {
    // MD5 is always there in the default provider; fall back to the raw input rather than fail.
    memset(digest, 0, 16);
    // The input is 13 bytes long, so on this path the last three digest bytes stay 0 and the name
    // ends in 000000.
    memcpy(digest, input, sizeof(input) < 16 ? sizeof(input) : 16);
  }
  BytesToLowerHex(digest, 16, out);
  QLOG_DEBUG(session, nullptr, "key_id=\"%s\" key_count=%u", out, session->temp_key_counter);
  // Raised after the log line, so that key_count shows the value that went into the name.
  ++session->temp_key_counter;
}

}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DOpenSession(HSESSIONCTX *session, uint32_t param, const AUTH_DATA *auth, uint32_t auth_len,
                                     uint32_t flags) {
  ExportScope scope(QLOG_SITE, nullptr, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u",
                    static_cast<void *>(session), param, static_cast<const void *>(auth), auth_len, flags);
  QLOG_ENTRY(nullptr, "lb_bypass=%s clear_conn=%s user_interactive=%s encrypted_conn=%s cache_bypass=%s",
             Bool(flags & LB_BYPASS), Bool(flags & CLEAR_CONN), Bool(flags & USER_INTERACTIVE),
             Bool(flags & ENCRYPTED_CONN), Bool(flags & CACHE_BYPASS));

  // The parameter checks below return this code; CheckNotNull brings its own.
  int32_t rv = D_INVALID_PARAM;
  // This looks at `param` alone, so it may run before the pointers are checked.
  const size_t required = RequiredAuthLength(param);
  if (int32_t bad = CheckNotNull(nullptr, session && auth); bad != 0) return scope.Exit(bad);
  if (required == 0) {
    QLOG_ERROR(nullptr, "Invalid authentication type.", rv, "param=%u", param);
    return scope.Exit(rv);
  }
  // Just a shorter buffer is refused; a longer one is accepted and its surplus ignored here.
  if (auth_len < required) {
    QLOG_ERROR(nullptr, "Invalid session data size.", rv, "data_len=%u expected_data_len=%zu", auth_len, required);
    return scope.Exit(rv);
  }
  // sub_mode and the secret are read for AUTH_USER_PWD_EX alone, the one kind whose required
  // length covers the whole structure. The test of `param` has to stay on the left of each
  // condition.
  const bool otp = param == AUTH_USER_PWD_EX && auth->sub_mode == AUTH_SUBMODE_OTP;
  const bool cert = param == AUTH_USER_PWD_EX && auth->sub_mode == AUTH_SUBMODE_CERT;
  const bool token = param == AUTH_ACCESS_TOKEN;
  // An OTP needs a pointer and a length above zero, a certificate login just the pointer.
  if ((otp && (!auth->secret || auth->secret_len == 0)) || (cert && !auth->secret)) {
    QLOG_ERROR(nullptr, "Invalid secret. Cannot be NULL.", rv, "sub_mode=%u secret_len=%u", auth->sub_mode,
               auth->secret_len);
    return scope.Exit(rv);
  }
  // strnlen returns the full array size when there is no NUL, and such a host could not be used as
  // a C string later.
  if (strnlen(auth->host, sizeof(auth->host)) == sizeof(auth->host)) {
    QLOG_ERROR(nullptr, "Invalid host address.", rv, nullptr);
    return scope.Exit(rv);
  }

  // The default is filled in before the request is built, so that the type word, the cache lookup
  // and the record's open_flags all follow the same value.
  if (flags == 0) {
    QLOG_DEBUG(nullptr, "No flags defined. Using ENCRYPTED_CONN as default.", nullptr);
    flags = ENCRYPTED_CONN;
  }
  SessionRequest req;
  req.auth_kind = param;
  req.auth = auth;
  req.auth_len = auth_len;
  req.flags = flags;
  req.type_word = TypeWord(flags, otp, token, cert);
  req.load_balanced = !(flags & LB_BYPASS) && LbActive();

  // An OTP session is neither looked up nor stored, so each one-time password goes through a login
  // of its own.
  const bool use_cache = !otp && GetSettings().disable_session_cache == 0 && !(flags & CACHE_BYPASS);
  uint8_t key[20] = {};
  if (use_cache) {
    CacheComputeKey(req, key);
    QLOG_DEBUG(nullptr, "Get Free Session Cache.", "param=%u flags=%u", param, flags);
    SESSION_CTX *found = nullptr;
    rv = CacheGet(req, key, &found);
    // A failing cache ends the call instead of falling back to a new connection. A plain miss is 0
    // with `found` still null, and goes on below.
    if (rv != 0) {
      QLOG_ERROR(nullptr, "Could not get free session from cache.", rv, nullptr);
      return scope.Exit(rv);
    }
    if (found) {
      *session = found;
      scope.SetSession(found);
      if (LogEnabled(kLogDebug)) {
        // Read only for the log: the session may have been idle (and out of the processor's caches) long.
        scope.ExitFields("session_ptr=%p server_list=%u server_id=%u socket_id=%d", static_cast<void *>(found),
                         found->lb.list_index, found->lb.server_id, found->transport.socket);
      }
      return scope.Exit(0);
    }
  }

  QLOG_DEBUG(nullptr, "Create new session.", nullptr);
  SESSION_CTX *s = NewSession();
  if (!s) {
    QLOG_ERROR(nullptr, "Failed to allocate session memory.", D_MEMORY_ALLOC, nullptr);
    return scope.Exit(D_MEMORY_ALLOC);
  }
  s->transport.session_type = req.type_word;
  s->state = kSessionOpen;
  s->auth_kind = param;
  s->open_flags = flags;
  s->cache.bypass = (flags & CACHE_BYPASS) ? 1 : 0;
  // The name may fill all 16 characters without a NUL, so the terminator is set separately.
  memcpy(s->login.user, auth->user, 16);
  s->login.user[16] = '\0';
  // CacheInclude is given nothing but the record, so the key has to be in it by then; the local
  // copy is wiped as soon as it has been moved.
  memcpy(s->cache.key, key, sizeof(key));
  Wipe(key, sizeof(key));

  rv = Connect(s, req, cert);
  if (rv == 0 && use_cache) {
    int32_t include_rv = CacheInclude(s);
    if (include_rv == 0) {
      s->cacheable = true;
    } else {
      // The open still succeeds. Without the `cacheable` mark DCloseSession will close this
      // session's connection instead of handing it back to the cache.
      QLOG_ERROR(s, "Could not include session in cache.", include_rv, nullptr);
    }
  }
  // An expired password is not treated as a failure: the caller gets the session together with
  // that code. The session has skipped the cache above, since only a result of 0 is included.
  if (rv != 0 && rv != D_ERR_PWD_EXPIRED) {
    QLOG_ERROR(s, "HSM connection error.", rv, nullptr);
    // The caller's handle is not written on this path, so it keeps whatever value it had before.
    FreeSession(s);
    return scope.Exit(rv);
  }
  *session = s;
  scope.SetSession(s);
  scope.ExitFields("session_ptr=%p server_list=%u server_id=%u socket_id=%d", static_cast<void *>(s), s->lb.list_index,
                   s->lb.server_id, s->transport.socket);
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DCloseSession(HSESSIONCTX *session, uint32_t flags) {
  // Closing nothing is a success. The test has to come before the scope, whose log arguments
  // already read the session's socket.
  if (!session || !*session) return 0;
  SESSION_CTX *s = *session;
  ExportScope scope(QLOG_SITE, s, "session_ptr=%p  flags=%u socket_id=%d", static_cast<void *>(s), flags, s->transport.socket);
  // A session left inside a stream cannot serve another caller.
  if (s->in_stream) s->failed = true;
  // A session outside the cache is always closed for real, whatever the flags say. One from the
  // cache is dropped when it has failed or the caller asks for it, and otherwise released for a
  // later open.
  if (!s->cacheable) {
    QLOG_DEBUG(s, "Closing session...", nullptr);
    s->failed = true;
    FinalizeConnection(s, true);
    FreeSession(s);
  } else if (s->failed || flags == CLOSE_PHYSICALLY) {
    CacheFreeNow(s);
  } else {
    CacheRelease(s);
  }
  *session = nullptr;
  // The scope must forget the session before Exit runs, since the record may have been freed.
  scope.SetSession(nullptr);  // released above
  return scope.Exit(0);
}

extern "C" DAPI int32_t DSetSessionParam(HSESSIONCTX session, uint32_t param, const void *data, uint32_t data_len,
                                         uint32_t flags) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u",
                    static_cast<void *>(session), param, data, data_len, flags);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data != nullptr); rv != 0) return scope.Exit(rv);
  int32_t rv = 0;
  if (param == SP_SEND_TIMEOUT || param == SP_RECV_TIMEOUT) {
    const bool send = param == SP_SEND_TIMEOUT;
    QLOG_DEBUG(session, send ? "Param: SP_SESSION_TIMEOUT" : "Param: SP_RECV_TIMEOUT", nullptr);
    if (data_len != sizeof(int32_t)) {
      rv = D_INVALID_DATA_LENGTH;
      QLOG_ERROR(session, "Invalid data len.", rv, "expected_data_len=%zu", sizeof(int32_t));
    } else {
      int32_t ms = 0;
      // Copied rather than read through a cast, because the caller's pointer need not be aligned
      // for an int32_t.
      memcpy(&ms, data, sizeof(ms));
      QLOG_DEBUG(session, nullptr, send ? "send_timeout_ms=%d" : "receive_timeout_ms=%d", ms);
      // Both timeouts share this path, and the socket option alone decides the direction.
      if (SetSocketTimeout(session, send ? SO_SNDTIMEO : SO_RCVTIMEO, ms) != 0) {
        rv = D_SETSOCKOPT_FAILED;
        QLOG_ERROR(session,
                   send ? "Can't set the SP_SEND_TIMEOUT parameter." : "Can't set the SP_RECV_TIMEOUT parameters.",
                   rv, nullptr);
      }
    }
  } else {
    // Parameters that DGetSessionParam can read but that cannot be set, such as SP_SESSION_TYPE,
    // end here too.
    rv = D_INVALID_TYPE;
    QLOG_ERROR(session, "Invalid parameter.", rv, "param=%u", param);
  }
  return scope.Exit(rv);
}

extern "C" DAPI int32_t DGetSessionParam(HSESSIONCTX session, uint32_t param, void *data, uint32_t *data_len,
                                         uint32_t flags) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p param=%u data_ptr=%p data_len=%u flags=%u",
                    static_cast<void *>(session), param, data, data_len ? *data_len : static_cast<uint32_t>(-1), flags);
  if (int32_t rv = CheckSession(session); rv != 0) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, data_len != nullptr); rv != 0) return scope.Exit(rv);
  int32_t value = 0;
  // The answer is the four-byte `value` unless a case points `src` and `size` elsewhere, as the
  // cipher does. The code after the switch then handles size query, short buffer and copy alike
  // for all parameters.
  const void *src = &value;
  uint32_t size = sizeof(value);
  int32_t rv = 0;
  switch (param) {
    case SP_SEND_TIMEOUT:
    case SP_RECV_TIMEOUT: {
      const bool send = param == SP_SEND_TIMEOUT;
      QLOG_DEBUG(session, send ? "Param: SP_SEND_TIMEOUT" : "Param: SP_RECV_TIMEOUT", nullptr);
      // With null data the caller is asking for the size, so the socket is not queried and cannot
      // make the call fail.
      if (data && GetSocketTimeout(session, send ? SO_SNDTIMEO : SO_RCVTIMEO, &value) != 0) {
        rv = D_GETSOCKOPT_FAILED;
        QLOG_ERROR(session,
                   send ? "Can't get the SP_SEND_TIMEOUT parameter." : "Can't get the SP_RECV_TIMEOUT parameter.", rv,
                   nullptr);
      }
      break;
    }
    case SP_SESSION_CID:
      QLOG_DEBUG(session, "Param: SP_SESSION_CID", nullptr);
      value = static_cast<int32_t>(session->login.session_id);
      break;
    case SP_SESSION_TYPE:
      QLOG_DEBUG(session, "Param: SP_SESSION_TYPE", nullptr);
      value = SessionTypeOf(session);
      break;
    case SP_SESSION_CIPHER:
      QLOG_DEBUG(session, "Param: SP_SESSION_CIPHER", nullptr);
      src = session->transport.cipher;
      // The size counts the NUL: "AES128-GCM-SHA256" has 17 characters and needs 18 bytes. A
      // session without TLS has no cipher and reports 0.
      size = session->transport.tls ? static_cast<uint32_t>(strnlen(session->transport.cipher, sizeof(session->transport.cipher) - 1) + 1) : 0;
      break;
    default:
      rv = D_INVALID_TYPE;
      QLOG_ERROR(session, "Invalid parameter.", rv, "param=%u", param);
      break;
  }
  if (rv == 0) {
    if (!data) {
      *data_len = size;
    } else if (*data_len < size) {
      // `*data_len` is left unchanged here; the size needed is obtained by calling with null data.
      rv = D_MORE_DATA;
      QLOG_ERROR(session, "Invalid data len.", rv, "data_len=%u expected_data_len=%u", *data_len, size);
    } else {
      // A clear session's cipher has size 0: nothing is copied and the call succeeds with a length
      // of 0.
      if (size) memcpy(data, src, size);
      *data_len = size;
    }
  }
  return scope.Exit(rv);
}
