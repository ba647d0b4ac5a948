// SESSION_CTX: the record behind a session handle. Zeroed at creation.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>

#include "qelvolib.h"

namespace qelvo {
struct LbServer;  // load-balance server entry
}

struct SESSION_CTX_ {
  int socket = -1;
  SSL *ssl = nullptr;
  X509 *hsm_cert = nullptr;
  uint8_t tls = 0;
  uint8_t temp_key_counter = 0;
  uint16_t session_type = 0;

  char cipher[128] = {};
  char local_address[128] = {};
  char peer_address[128] = {};
  char dest_host[128] = {};

  uint32_t session_id = 0;
  char cid[9] = "00000000";

  int32_t state = 0;  // 1 open, 2 turned into a log stream

  // Session cache
  bool in_use = false;
  bool marked = false;
  bool failed = false;
  SESSION_CTX_ *next = nullptr;
  int64_t last_use = 0;
  uint8_t cache_bypass = 0;
  uint8_t cache_key[20] = {};
  bool in_stream = false;  // inside an open stream (log stream, metadata search, SPB streaming)

  // Load balancing
  uint32_t server_id = 9999;
  uint32_t list_index = 0;
  char server_host[128] = {};
  uint32_t server_port = 0;
  qelvo::LbServer *server = nullptr;
  uint8_t list_hash[16] = {};

  char user[17] = {};

  // Plain-session receive buffer
  uint8_t recv_buf[8192] = {};
  uint32_t recv_pos = 0;
  uint32_t recv_left = 0;

  uint64_t challenge_counter = 0;
};
