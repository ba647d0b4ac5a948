// The TLS client side of a session: the socket BIO, the handshake with optional client key and
// certificate, the HSM trust (pinned certificate or the trust file), and the certificate fetch.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conn/connection.h"
#include "log.h"
#include "qelvo_common/ossl_ptr.h"
#include "settings.h"

namespace qelvo {
namespace {

// ---- A socket BIO whose writes never raise SIGPIPE and whose reads keep the reply time limit ----

SESSION_CTX *SessionOf(BIO *b) { return static_cast<SESSION_CTX *>(BIO_get_data(b)); }
int SocketOf(BIO *b) { return SessionOf(b) ? SessionOf(b)->transport.socket : -1; }

// The records of a TlsGather, for the session it gathers for (at most one per thread).
struct Gathered {
  SESSION_CTX *session = nullptr;
  std::vector<uint8_t> bytes;
};
thread_local Gathered t_gathered;
constexpr size_t kGatherFlushBytes = 256 * 1024;

bool SendAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool FlushGathered() {
  Gathered &g = t_gathered;
  const bool ok = g.bytes.empty() || (g.session && SendAll(g.session->transport.socket, g.bytes.data(), g.bytes.size()));
  g.bytes.clear();
  return ok;
}

int BioWrite(BIO *b, const char *data, int len) {
  BIO_clear_retry_flags(b);
  if (SessionOf(b)) SessionOf(b)->transport.tls_buffers = true;
  if (t_gathered.session != nullptr && t_gathered.session == SessionOf(b) && len > 0) {
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    t_gathered.bytes.insert(t_gathered.bytes.end(), p, p + len);
    if (t_gathered.bytes.size() >= kGatherFlushBytes && !FlushGathered()) return -1;
    return len;
  }
  for (;;) {
    ssize_t n = send(SocketOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

int BioRead(BIO *b, char *out, int len) {
  BIO_clear_retry_flags(b);
  if (!SessionOf(b)) return -1;
  SessionOf(b)->transport.tls_buffers = true;
  return static_cast<int>(ReadSocket(SessionOf(b), out, static_cast<size_t>(len)));
}

int BioPuts(BIO *b, const char *text) { return BioWrite(b, text, static_cast<int>(strlen(text))); }

long BioCtrl(BIO *b, int cmd, long num, void *ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int *>(ptr) = SocketOf(b);
      return SocketOf(b);
    default:
      return 0;
  }
}

int BioCreate(BIO *b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int BioDestroy(BIO *) { return 1; }  // the session owns and closes the socket

BIO_METHOD *SocketMethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "hsm socket");
    if (!m) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

// The BIO reads and writes the session's socket; the session outlives its TLS state.
BIO *NewSocketBio(SESSION_CTX *session) {
  BIO_METHOD *m = SocketMethod();
  if (!m) return nullptr;
  BIO *b = BIO_new(m);
  if (!b) return nullptr;
  BIO_set_data(b, session);
  BIO_set_init(b, 1);
  return b;
}

}  // namespace

TlsGather::TlsGather(SESSION_CTX *session) {
  t_gathered.session = session;
  t_gathered.bytes.clear();
}

TlsGather::~TlsGather() {
  t_gathered.session = nullptr;
  t_gathered.bytes.clear();
  // A large request leaves no large buffer behind on the thread.
  if (t_gathered.bytes.capacity() > 2 * kGatherFlushBytes) std::vector<uint8_t>().swap(t_gathered.bytes);
}

bool TlsGather::Flush() { return FlushGathered(); }

namespace {

std::string SslErrorText() {
  unsigned long e = ERR_peek_last_error();
  if (!e) return "";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// ---- The HSM trust file (HSM_TLS_TRUST_FILE) -------------------------------------------------

struct TrustCache {
  std::mutex mutex;
  std::string path;
  timespec mtime{};
  off_t size = -1;
  X509_STORE *store = nullptr;
};

TrustCache &GetTrustCache() {
  static TrustCache cache;
  return cache;
}

// The store of trusted HSM certificates and CAs read from `path` (reread when the file changes),
// with one extra reference for the caller; null when it cannot be read or holds no certificate.
X509_STORE *TrustStore(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return nullptr;
  TrustCache &c = GetTrustCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.store && c.path == path && c.size == st.st_size && c.mtime.tv_sec == st.st_mtim.tv_sec &&
      c.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    X509_STORE_up_ref(c.store);
    return c.store;
  }
  X509_STORE *store = X509_STORE_new();
  if (!store) return nullptr;
  if (X509_STORE_load_file(store, path.c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(store);
  bool has_cert = false;
  for (int i = 0; objs && i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) has_cert = true;
  }
  if (!has_cert) {
    X509_STORE_free(store);
    return nullptr;
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  if (c.store) X509_STORE_free(c.store);
  c.store = store;
  c.path = path;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  X509_STORE_up_ref(store);
  return store;
}

std::atomic<bool> g_unverified_warning_done{false};

// Requires the HSM's certificate to verify against `store`; a pinned leaf or a pinned CA both work.
void RequireVerification(SSL *ssl, X509_STORE *store) {
  if (store) SSL_set1_verify_cert_store(ssl, store);
  X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

// True when `cert` itself is one of the store's certificates: the trust file pins the HSM's own
// certificate. The store is never changed once loaded (a changed file gives a new store).
bool PinnedInStore(X509_STORE *store, X509 *cert) {
  STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(store);
  for (int i = 0; objs && i < sk_X509_OBJECT_num(objs); ++i) {
    X509 *trusted = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (trusted && X509_cmp(trusted, cert) == 0) return true;
  }
  return false;
}

// A certificate that the trust file vouches for through a CA proves who the HSM is only when it also
// names the host or address the session connects to; a pinned certificate is the HSM's by itself.
int32_t CheckHsmName(SESSION_CTX *session, X509_STORE *store) {
  X509 *peer = session->transport.hsm_cert;
  if (!peer) {
    QLOG_ERROR(session, "The HSM sent no certificate.", D_SSL_CONNECT_FAILED, nullptr);
    return D_SSL_CONNECT_FAILED;
  }
  if (PinnedInStore(store, peer)) return 0;
  const char *name = session->transport.dest_host;
  in_addr ip{};
  const bool is_ip = inet_pton(AF_INET, name, &ip) == 1;
  const int match = is_ip ? X509_check_ip_asc(peer, name, 0) : X509_check_host(peer, name, strlen(name), 0, nullptr);
  if (match == 1) return 0;
  QLOG_ERROR(session, "The HSM's certificate does not name the host connected to.", D_SSL_CONNECT_FAILED,
             "dest_host_id=\"%s\" check=\"%s\"", name, is_ip ? "ip" : "host");
  return D_SSL_CONNECT_FAILED;
}

// How the HSM's certificate is checked when the caller gave no pinned certificate.
enum class Trust { kSettings, kNone };

int32_t Handshake(SESSION_CTX *session, const AUTH_CERT_DATA *cert, Trust trust) {
  ERR_clear_error();
  SSL_CTX *ctx = GetTlsContext();
  SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    QLOG_ERROR(session, "Error in SSL_new.", D_SSL_NEW_FAILED, "ssl_error_str=\"%s\"", SslErrorText().c_str());
    return D_SSL_NEW_FAILED;
  }
  session->transport.ssl = ssl;

  const std::string &trust_file = GetSettings().tls_trust_file;
  ossl::X509StorePtr trust_store;
  if (trust == Trust::kSettings && !trust_file.empty() && !(cert && cert->hsm_cert)) {
    trust_store.reset(TrustStore(trust_file));
    if (!trust_store) {
      QLOG_ERROR(session, "Can't read the HSM trust file.", D_SSL_CONNECT_FAILED, "tls_trust_file=\"%s\"",
                 trust_file.c_str());
      return D_SSL_CONNECT_FAILED;
    }
  }

  if (cert) {
    EVP_PKEY *raw_key = nullptr;
    int32_t rv = ReadPEMKey(cert->key_pem, cert->key_pem_len, &raw_key, cert->key_passphrase);
    ossl::PkeyPtr key(raw_key);
    if (rv != 0) {
      QLOG_ERROR(session, "Error decoding PEM key.", rv, nullptr);
      return rv;
    }
    if (SSL_use_PrivateKey(ssl, key.get()) != 1) {
      QLOG_ERROR(session, "Error defining private key.", D_SSL_CONNECT_FAILED, "ssl_error_str=\"%s\"",
                 SslErrorText().c_str());
      return D_SSL_CONNECT_FAILED;
    }
    if (cert->client_cert && cert->client_cert_len) {
      X509 *raw = nullptr;
      rv = Bin2X509(cert->client_cert, cert->client_cert_len, &raw);
      ossl::X509Ptr client(raw);
      if (rv != 0) {
        QLOG_ERROR(session, "Error decoding private key's certificate.", rv, nullptr);
        return rv;
      }
      if (SSL_use_certificate(ssl, client.get()) != 1) {
        QLOG_ERROR(session, "Error defining private key's certificate.", D_SSL_CONNECT_FAILED,
                   "ssl_error_str=\"%s\"", SslErrorText().c_str());
        return D_SSL_CONNECT_FAILED;
      }
      if (SSL_check_private_key(ssl) != 1) {
        QLOG_ERROR(session, "Error checking private key and certificate correlation.", D_SSL_CONNECT_FAILED,
                   "ssl_error_str=\"%s\"", SslErrorText().c_str());
        return D_SSL_CONNECT_FAILED;
      }
    }
    if (cert->hsm_cert && cert->hsm_cert_len) {
      X509 *raw = nullptr;
      rv = Bin2X509(cert->hsm_cert, cert->hsm_cert_len, &raw);
      ossl::X509Ptr pinned(raw);
      if (rv != 0) {
        QLOG_ERROR(session, "Error decoding HSM's certificate.", rv, nullptr);
        return rv;
      }
      ossl::X509StorePtr store(X509_STORE_new());
      if (!store) {
        QLOG_ERROR(session, "Error creating new HSM certificate cert store.", D_SSL_CONNECT_FAILED,
                   "ssl_error_str=\"%s\"", SslErrorText().c_str());
        return D_SSL_CONNECT_FAILED;
      }
      if (X509_STORE_add_cert(store.get(), pinned.get()) != 1) {
        QLOG_ERROR(session, "Error adding HSM's certificate into cert store.", D_SSL_CONNECT_FAILED,
                   "ssl_error_str=\"%s\"", SslErrorText().c_str());
        return D_SSL_CONNECT_FAILED;
      }
      X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
      if (SSL_set1_verify_cert_store(ssl, store.get()) != 1) {
        QLOG_ERROR(session, "Error adding cert store into SSL session configuration.", D_SSL_CONNECT_FAILED,
                   "ssl_error_str=\"%s\"", SslErrorText().c_str());
        return D_SSL_CONNECT_FAILED;
      }
      RequireVerification(ssl, nullptr);
    } else {
      // No pinned certificate: the HSM must verify against the trust file, or against the context's
      // own store, to which the library adds nothing.
      RequireVerification(ssl, trust_store.get());
    }
  } else if (trust_store) {
    RequireVerification(ssl, trust_store.get());
  } else if (trust == Trust::kSettings && !g_unverified_warning_done.exchange(true)) {
    QLOG_ERROR(session,
               "HSM_TLS_TRUST_FILE is not set: the HSM's TLS certificate is not verified.", 0, nullptr);
  }

  BIO *bio = NewSocketBio(session);
  if (!bio) {
    QLOG_ERROR(session, "Error in SSL_new.", D_SSL_NEW_FAILED, "ssl_error_str=\"%s\"", SslErrorText().c_str());
    return D_SSL_NEW_FAILED;
  }
  SSL_set_bio(ssl, bio, bio);
  // Replies to pieces sent together arrive as many small records: reading ahead lets one read of the
  // socket take all that is there, instead of a wait and a read for each record's header and body.
  SSL_set_read_ahead(ssl, 1);
  // The whole handshake is due within one receive time-out, plus what its bytes take at the floor rate: a
  // peer that sends a byte now and then cannot hold the caller for longer.
  StartReplyClock(session);
  int r = SSL_connect(ssl);
  if (r != 1) {
    int saved_errno = errno;
    int ssl_get_error = SSL_get_error(ssl, r);
    unsigned long ssl_error = ERR_peek_last_error();
    long verify = SSL_get_verify_result(ssl);
    QLOG_ERROR(session, "Error in SSL_connect.", D_SSL_CONNECT_FAILED,
               "errno=%d ssl_error=%d ssl_get_error=%d ssl_error_str=\"%s\"", saved_errno,
               static_cast<int>(ERR_GET_REASON(ssl_error)), ssl_get_error, SslErrorText().c_str());
    if (verify != X509_V_OK) {
      QLOG_DEBUG(session, nullptr, "verify_result=%ld verify_error_str=\"%s\"", verify,
                 X509_verify_cert_error_string(verify));
    }
    return D_SSL_CONNECT_FAILED;
  }
  session->transport.hsm_cert = SSL_get1_peer_certificate(ssl);
  if (trust_store) return CheckHsmName(session, trust_store.get());
  return 0;
}

int32_t DoTls(SESSION_CTX *session, uint16_t type_word, bool is_certificate, const AUTH_DATA *auth, Trust trust) {
  if (!(type_word & kTypeTls)) {
    QLOG_DEBUG(session, "Non encrypted session", nullptr);
    session->transport.tls = 0;
    return 0;
  }
  QLOG_DEBUG(session, "Encrypted session", nullptr);
  session->transport.tls = 1;
  const AUTH_CERT_DATA *cert =
      is_certificate && auth ? static_cast<const AUTH_CERT_DATA *>(auth->secret) : nullptr;
  int32_t rv = Handshake(session, cert, trust);
  QLOG_DEBUG(session, "TLS Hand shake response.", "tls_handshake_return=%d", rv);
  if (rv == 0) {
    const char *name = SSL_get_cipher_name(session->transport.ssl);
    strncpy(session->transport.cipher, name ? name : "", sizeof(session->transport.cipher) - 1);
    session->transport.cipher[sizeof(session->transport.cipher) - 1] = '\0';
    QLOG_DEBUG(session, nullptr, "tls_cipher_name=\"%s\"", session->transport.cipher);
  }
  return rv;
}

}  // namespace

int32_t TLSHandShake(SESSION_CTX *session, const AUTH_CERT_DATA *cert) {
  return Handshake(session, cert, Trust::kSettings);
}

int32_t DoTLSHandshake(SESSION_CTX *session, uint16_t type_word, bool is_certificate, const AUTH_DATA *auth) {
  return DoTls(session, type_word, is_certificate, auth, Trust::kSettings);
}

int32_t GetHSMTLSCertificate(const char *host, int32_t port, uint32_t format, uint8_t **out, uint32_t *out_len) {
  QLOG_ENTRY(nullptr, "host_name=\"%s\" port_number=%d format=%u", host ? host : "NULL", port, format);
  if (!host || !out || !out_len) {
    QLOG_ERROR(nullptr, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  if (format != kCertDer && format != kCertPem) {
    QLOG_ERROR(nullptr, "Invalid output format.", D_INVALID_PARAM, "format=%u", format);
    return D_INVALID_PARAM;
  }
  auto session = std::make_unique<SESSION_CTX>();
  session->failed = true;
  int32_t rv = SetUpSocket(session.get(), port);
  if (rv != 0) {
    QLOG_ERROR(session.get(), "Failed to set up socket.", rv, nullptr);
  } else if ((rv = ConnectSocket(session.get(), host, port)) != 0) {
    QLOG_ERROR(session.get(), "Failed to connect socket.", rv, nullptr);
  } else if ((rv = Hnd_Shake(session.get(), kTypeTls)) != 0) {
    QLOG_ERROR(session.get(), "Failed to do initial handshake.", rv, nullptr);
  } else if ((rv = DoTls(session.get(), kTypeTls, false, nullptr, Trust::kNone)) != 0) {
    // Fetching the certificate sends no secret: it is how a caller learns the certificate to pin.
    QLOG_ERROR(session.get(), "Failed to do TLS handshake.", rv, nullptr);
    CloseConnection(session.get());  // no close message over a failed handshake
  } else if ((rv = ConvertX509(session->transport.hsm_cert, format, out, out_len)) != 0) {
    QLOG_ERROR(session.get(), "Can't convert X509 to PEM/DER format.", rv, nullptr);
  }
  FinalizeConnection(session.get(), true);
  QLOG_EXIT(nullptr, rv);
  return rv;
}

}  // namespace qelvo
