// The transport of one HSM session: socket with bounded retries, name look-up, connect, the 8-byte
// hello, the optional TLS handshake, the login, and the close. Also the certificate routines shared
// with the certificate operations.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "qelvolib.h"
#include "session.h"

namespace qelvo {

// Hello: {0x48454C4F, session-type word, version 1}.
constexpr uint32_t kHelloMagic = 0x48454C4F;
constexpr uint16_t kHelloVersion = 1;
constexpr uint32_t kHelloAnswerSize = 4;

// Session-type word bits.
constexpr uint16_t kTypeTls = 0x0001;
constexpr uint16_t kTypeCertificate = 0x0003;
constexpr uint16_t kTypeAccessToken = 0x4000;
constexpr uint16_t kTypeOtp = 0x8000;

// Certificate formats of ConvertX509 and GetHSMTLSCertificate.
constexpr uint32_t kCertDer = 1;
constexpr uint32_t kCertPem = 2;

// The wait after the k-th failed attempt (k from 1): socket creation and connect.
uint32_t SocketRetryWaitMs(int attempt);
uint32_t ConnectRetryWaitMs(int attempt);

// socket -> connect -> hello -> TLS (type word bit 0) -> login. On failure the connection is closed,
// except after D_ERR_PWD_EXPIRED, which leaves it open and logged in.
int32_t InitializeConnection(SESSION_CTX *session, const char *host, int32_t port, uint16_t type_word,
                             uint32_t auth_kind, bool is_certificate, const AUTH_DATA *auth);

int32_t SetUpSocket(SESSION_CTX *session, int32_t port);
int32_t ConnectSocket(SESSION_CTX *session, const char *host, int32_t port);
int32_t Hnd_Shake(SESSION_CTX *session, uint16_t type_word);
int32_t DoTLSHandshake(SESSION_CTX *session, uint16_t type_word, bool is_certificate, const AUTH_DATA *auth);
int32_t TLSHandShake(SESSION_CTX *session, const AUTH_CERT_DATA *cert);

// SO_SNDTIMEO / SO_RCVTIMEO of the session's socket in milliseconds: 0 or D_SETSOCKOPT_FAILED /
// D_GETSOCKOPT_FAILED. The receive time-out is also kept in the session for the reply time limit.
int32_t SetSocketTimeout(SESSION_CTX *session, int option, int32_t ms);
int32_t GetSocketTimeout(SESSION_CTX *session, int option, int32_t *ms);

// The reply time limit, with a receive time-out T set (the rule is stated in the public session
// header): StartReplyClock gives what is now due (a reply, or the TLS handshake) T, and every byte that then
// arrives adds its time at kFloorRate (conn/framing.h). What a reply declares of its length adds nothing: a
// peer that declares much and sends little cannot stretch the limit. Without a time-out, no limit.
void StartReplyClock(SESSION_CTX *session);

// One read from the session's socket, as recv() (count, 0 at the end of the stream, -1 with errno),
// that waits no longer than the receive time-out nor past the reply's time limit (-1, ETIMEDOUT/EAGAIN).
// The plain receive path and the TLS layer both read through it.
ssize_t ReadSocket(SESSION_CTX *session, void *buf, size_t n);

// While a TlsGather lives, the TLS records that its session writes on this thread are gathered in memory
// and go out together at Flush (and whenever 256 KiB are gathered), in one send instead of one per record.
// They are ciphertext: nothing to wipe.
class TlsGather {
 public:
  explicit TlsGather(SESSION_CTX *session);
  ~TlsGather();  // what was not flushed is dropped
  TlsGather(const TlsGather &) = delete;
  TlsGather &operator=(const TlsGather &) = delete;
  // Sends what is gathered: true when all of it went out (else errno is set).
  bool Flush();
};

// Resolves a host name or dotted address to its IPv4 addresses (empty when it does not resolve).
std::vector<in_addr> QX_GetHostByName(const char *host);

// Leaves a healthy session's connection open for the cache; closes a failed one (close message sent
// with `mark` passed to the sender, TLS shut down, socket closed and set to -1). Always 0.
int32_t FinalizeConnection(SESSION_CTX *session, bool mark);
// Drops the connection without the close message: TLS freed, socket closed and set to -1.
void CloseConnection(SESSION_CTX *session);
// Gives back what an idle session does not need until its next request: the plain receive buffer when
// nothing unread is in it (wiped), and TLS's record buffers when it may hold them (tls_buffers).
void ReleaseIdleBuffers(SESSION_CTX *session);
// After a transport failure: the socket is shut down (the HSM sees the end at once) and the connection
// dropped as CloseConnection does; every later request on the session fails without a system call.
void DropConnection(SESSION_CTX *session);

// Connects to host:port without logging in and returns the HSM's TLS certificate, DER (kCertDer) or
// PEM (kCertPem), in a DAlloc block the caller frees with DFree.
int32_t GetHSMTLSCertificate(const char *host, int32_t port, uint32_t format, uint8_t **out, uint32_t *out_len);

// PEM private key (with an optional pass phrase) -> key. 0 or D_INVALID_PARAM.
int32_t ReadPEMKey(const uint8_t *pem, uint32_t len, EVP_PKEY **key, const char *passphrase);
// PEM (text starting exactly "-----BEGIN CERTIFICATE-----") or DER -> certificate. 0 or D_INVALID_PARAM.
int32_t Bin2X509(const uint8_t *data, uint32_t len, X509 **cert);
// Certificate -> DER or PEM (no terminating NUL) in a DAlloc block. 0, D_INVALID_PARAM (format),
// D_INTERNAL_ERROR (PEM encoding) or D_MEMORY_ALLOC.
int32_t ConvertX509(X509 *cert, uint32_t format, uint8_t **out, uint32_t *out_len);

}  // namespace qelvo
