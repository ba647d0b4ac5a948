// SESSION_CTX: the record behind a session handle. Zeroed at creation (value-initialised with new).
//
// A session is used by one thread at a time (its owner). The only field that another thread may
// write is `failed`: a send or receive failure on one session marks every cached session of the same
// server failed, under the cache lock; hence it is atomic.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>

#include "qelvolib.h"

namespace qelvo {
struct LbServer;  // load-balance server entry

constexpr uint32_t kNotLoadBalanced = 9999;  // server id of a session that is not load balanced
constexpr uint32_t kRecvBufferSize = 8192;   // plain-session receive buffer

// Session states.
constexpr int32_t kSessionOpen = 1;
constexpr int32_t kSessionLogStream = 2;
}  // namespace qelvo

struct SESSION_CTX_ {
  // Connection (set by the connection module).
  int socket = -1;  // -1 whenever no socket is open
  SSL *ssl = nullptr;
  X509 *hsm_cert = nullptr;  // the HSM's certificate as received in the TLS handshake
  uint8_t tls = 0;           // 1: the session runs over TLS
  uint8_t temp_key_counter = 0;
  uint16_t session_type = 0;  // the session-type word sent in the hello

  char cipher[128] = {};
  char local_address[128] = {};
  char peer_address[128] = {};
  char dest_host[128] = {};  // the host as the caller gave it

  // Login.
  uint32_t session_id = 0;
  char cid[9] = "00000000";

  int32_t state = 0;  // kSessionOpen, or kSessionLogStream after StartReceiveLog

  // How the session was opened (DOpenSession).
  uint32_t auth_kind = 0;
  uint32_t open_flags = 0;  // the caller's flags after 0 became ENCRYPTED_CONN
  bool cacheable = false;   // given to the cache at open; DCloseSession releases it there

  // Session cache.
  bool in_use = false;
  bool marked = false;
  std::atomic<bool> failed{false};
  SESSION_CTX_ *next = nullptr;
  int64_t last_use = 0;
  uint8_t cache_bypass = 0;
  uint8_t cache_key[20] = {};
  bool in_stream = false;  // inside an open stream (log stream, metadata search, SPB streaming)

  // Load balancing.
  uint32_t server_id = qelvo::kNotLoadBalanced;
  uint32_t list_index = 0;
  char server_host[128] = {};
  uint32_t server_port = 0;
  qelvo::LbServer *server = nullptr;
  uint8_t list_hash[16] = {};

  char user[17] = {};

  // Plain-session receive buffer: bytes [recv_pos, recv_pos + recv_left) are unread.
  uint8_t recv_buf[qelvo::kRecvBufferSize] = {};
  uint32_t recv_pos = 0;
  uint32_t recv_left = 0;

  uint64_t challenge_counter = 0;  // first 8 bytes of the login challenge

  // Reply time limit (conn/framing.h): the socket's receive time-out as last set (0: none), and the
  // monotonic millisecond by which the reply being read must be complete (0: no limit).
  int32_t recv_timeout_ms = 0;
  int64_t reply_deadline_ms = 0;
};
