// SESSION_CTX: the record behind a session handle, made of owned parts: the transport, the login, the
// place in the session cache and the load-balance server. Value-initialised at creation (new).
//
// A session is used by one thread at a time (its owner). The only field that another thread may
// write is `failed`: a send or receive failure on one session marks every cached session of the same
// server failed, under the cache lock; hence it is atomic. The cache part is the cache's (under its locks).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>

#include "qelvolib.h"

namespace qelvo {
struct LbServer;  // load-balance server entry

constexpr uint32_t kNotLoadBalanced = 9999;  // server id of a session that is not load balanced
constexpr uint32_t kRecvBufferSize = 8192;   // a session's receive buffer, as first made
constexpr uint32_t kRecvBufferMax = 65536;   // ... and as large as it grows while replies stream in

// Session states.
constexpr int32_t kSessionOpen = 1;
constexpr int32_t kSessionLogStream = 2;
// Closed by its owner while key, hash or stream handles made on it were still held: the connection is
// gone and every request fails; the record lives on until the last of those handles is released.
constexpr int32_t kSessionClosed = 3;

struct CacheBucket;  // the cache's sessions of one key (cache/cache.cpp)

// The session's place in the session cache (cache/cache.h): `prev` and `next` are guarded by the cache
// lock; the rest is written under the cache lock with every shard lock of the bucket, or under the shard
// lock whose rings the session leaves or joins, and read by the owner while it holds the session (which
// also stamps `last_use`).
struct CacheLink {
  SESSION_CTX_ *prev = nullptr;  // the cache's list, oldest first
  SESSION_CTX_ *next = nullptr;
  CacheBucket *bucket = nullptr;  // the sessions of its key (idle ones in its rings); set once, at inclusion
  bool listed = false;
  bool in_use = false;
  uint64_t seq = 0;  // order of inclusion: idle sessions of a key are handed out oldest first
  int64_t last_use = 0;
  uint8_t bypass = 0;
  uint8_t key[20] = {};
};

// The connection (set by the connection module, conn/connection.h).
struct SessionTransport {
  int socket = -1;  // -1 whenever no socket is open
  SSL *ssl = nullptr;
  X509 *hsm_cert = nullptr;   // the HSM's certificate as received in the TLS handshake
  uint8_t tls = 0;            // 1: the session runs over TLS
  uint16_t session_type = 0;  // the session-type word sent in the hello
  char cipher[64] = {};          // OpenSSL's name of the suite agreed
  char local_address[16] = {};   // dotted IPv4 (INET_ADDRSTRLEN)
  char peer_address[16] = {};
  char dest_host[128] = {};  // the host as the caller gave it
  // Receive buffer of recv_cap bytes (plain bytes of the socket, or what TLS decrypted): bytes
  // [recv_pos, recv_pos + recv_left) are unread. Made at the first receive with kRecvBufferSize bytes,
  // doubled up to kRecvBufferMax whenever a read fills it, and given back (wiped) while the session is
  // idle in the cache.
  uint8_t *recv_buf = nullptr;
  uint32_t recv_pos = 0;
  uint32_t recv_left = 0;
  uint32_t recv_cap = 0;
  // OpenSSL may hold record buffers for the session: set by every read and write of the socket BIO,
  // cleared when the idle session has given them back. A session taken from the cache and closed
  // again without a request leaves its (long untouched) SSL object alone.
  bool tls_buffers = false;
  // Reply time limit (conn/framing.h): the socket's receive time-out as last set (0: none), the monotonic
  // millisecond one time-out after the reply became due (0: no limit), and the bytes that have arrived since,
  // each of which moves the limit on by its time at the floor rate.
  int32_t recv_timeout_ms = 0;
  int64_t reply_due_ms = 0;
  uint64_t reply_bytes = 0;
};

// What the login established.
struct SessionLogin {
  uint32_t session_id = 0;
  char cid[9] = "00000000";        // the session id as 8 hex digits, for the log
  char user[17] = {};              // the user named at the open
  uint64_t challenge_counter = 0;  // first 8 bytes of the login challenge
};

// The load-balance server the session was opened on (lb/lb.h).
struct SessionLb {
  uint32_t server_id = kNotLoadBalanced;
  uint32_t list_index = 0;
  LbServer *server = nullptr;
  uint8_t list_hash[16] = {};  // the list the server was chosen from (a replaced list fails the session)
};
}  // namespace qelvo

struct SESSION_CTX_ {
  qelvo::SessionTransport transport;
  qelvo::SessionLogin login;
  qelvo::CacheLink cache;
  qelvo::SessionLb lb;

  // A send or receive failure on this session or on another of its server, or a failure of its
  // load-balance server: the session is closed instead of cached. The only field another thread
  // writes (under the cache lock).
  std::atomic<bool> failed{false};

  int32_t state = 0;  // kSessionOpen, kSessionLogStream after StartReceiveLog, kSessionClosed
  bool in_stream = false;  // inside an open stream (log stream, metadata search, SPB streaming)
  uint8_t temp_key_counter = 0;

  // How the session was opened (DOpenSession).
  uint32_t auth_kind = 0;
  uint32_t open_flags = 0;  // the caller's flags after 0 became ENCRYPTED_CONN
  bool cacheable = false;   // given to the cache at open; DCloseSession releases it there

  // Who still refers to the record: its owner (the caller's handle, or the cache's) and every key, hash
  // and stream handle made on the session (HoldSession). FreeSession gives up the owner's reference.
  std::atomic<uint32_t> refs{1};
};
