/*
 * Talks to devices in three ways: short text requests over TLS on the management port, a plain TCP
 * probe on kHsmPort, and a search through the client library. InitNetworkClient has to run before
 * MiConnect, which needs the shared TLS context. A MiConnection carries one or more requests and
 * says goodbye in its destructor; the functions that take an address open a fresh connection for
 * each call. Connections are made outside g_mutex, so a slow device does not hold up other
 * threads.
 */
#include "core/device/mi_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/app_log.h"
#include "core/device/start_token.h"
#include "core/util/text.h"
#include "qelvo_common/installation_settings.h"

namespace fennik {
namespace {

constexpr size_t kMaxAddress = 255;
constexpr size_t kMaxPassword = 42;
// Replies are compared whole, so the space and the line feed at the end count. The status and
// first-boot questions take kAck1 as yes; anything else, a failed connection included, reads as
// no.
constexpr const char *kAck0 = "MI_ACK 00000000 \n";
constexpr const char *kAck1 = "MI_ACK 00000001 \n";

// Guards the time-outs, the context pointer and g_initialised; g_factory is atomic and does
// without it.
std::mutex g_mutex;
NetworkTimeouts g_timeouts;
SSL_CTX *g_context = nullptr;  // made once, then only read, until EndNetworkClient
bool g_initialised = false;
std::atomic<bool> g_factory{false};

int TlsVersion(const std::string &text) {
  if (text == "1.0") return TLS1_VERSION;
  if (text == "1.1") return TLS1_1_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  // Any other text, such as "1.2" or a misspelt value, gives TLS 1.2.
  return TLS1_2_VERSION;
}

SSL_CTX *MakeContext() {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  const int min = TlsVersion(qelvo::InstallationSetting("portable_tls_min").value_or("1.2"));
  SSL_CTX_set_min_proto_version(ctx, min);
  // Devices that speak only the older versions need the weaker security level those versions use.
  if (min < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  // This list governs TLS 1.2 and below; OpenSSL keeps the TLS 1.3 suites in a separate setting.
  SSL_CTX_set_cipher_list(ctx, min < TLS1_2_VERSION ? "DEFAULT:!EXPORT:!RC4:@SECLEVEL=0" : "DEFAULT:!EXPORT:!RC4");
  // Lets a blocking SSL_read carry on past records without application data, such as TLS 1.3
  // session tickets, instead of returning early with nothing.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  auto anchor = qelvo::InstallationSetting("portable_trust_anchor");
  // The context is returned even so: InitNetworkClient can still succeed, and the fault shows up
  // at each connection.
  if (!anchor || anchor->empty() || SSL_CTX_load_verify_locations(ctx, anchor->c_str(), nullptr) != 1) {
    // Without its anchor no device can be trusted: every handshake then fails.
    WriteAppLog(kErro, "Configuração da instalação ausente ou ilegível [%s]", "portable_trust_anchor");
    ERR_clear_error();
  }
  return ctx;
}

// The context with a reference of the caller's, so that EndNetworkClient cannot free it under a
// connection being made; null before InitNetworkClient.
std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> Context() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_context != nullptr) SSL_CTX_up_ref(g_context);
  return {g_context, SSL_CTX_free};
}

// A TCP connection to address:port within the connect time-out; -1 on failure.
int ConnectTcp(const std::string &address, int port, std::chrono::milliseconds limit) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Only dotted IPv4 addresses pass; a host name is refused because nothing here looks it up.
  if (address.size() > kMaxAddress || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
  // Non-blocking at first, so that connect returns at once and poll can apply the limit; a
  // blocking connect would wait as long as the system's own time-out.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    bool ok = false;
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t len = sizeof error;
      // poll gives 0 when the limit runs out. A refused connection also wakes it, so SO_ERROR has
      // to tell success from failure.
      ok = poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    if (!ok) {
      close(fd);
      return -1;
    }
  }
  // Back to blocking mode, in which the receive and send time-outs set by SetTimeout take effect
  // on the TLS calls.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void SetTimeout(int fd, int option, std::chrono::milliseconds limit) {
  // 2500 ms becomes 2 s and 500000 µs. A limit of 0 gives a zero timeval, which the socket takes
  // as no time-out at all.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Writes on a connection the device has closed raise SIGPIPE, which would end the program: while one of
// these lives, the signal is held for the calling thread and a SIGPIPE it raised is taken away.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    sigset_t pending;
    sigpending(&pending);
    // The pending signal has to be taken while it is still blocked; restoring the mask first would
    // deliver it. The zero time-out makes sigtimedwait return without waiting.
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    // Putting back the saved mask, rather than unblocking SIGPIPE, lets these objects nest: the
    // one in Ask leaves the signal blocked for the one in the destructor of MiConnection.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

// One exchange on a fresh connection, closed afterwards.
bool OneExchange(const std::string &address, std::string_view request, std::string_view expected) {
  auto connection = MiConnect(address);
  return connection && connection->Exchange(request, expected);
}

}  // namespace

NetworkTimeouts GetNetworkTimeouts() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_timeouts;
}

void SetNetworkTimeouts(const NetworkTimeouts &timeouts) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timeouts = timeouts;
}

int InitNetworkClient() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_initialised) return 0;
  }
  // The context and the library are started without the lock, so two threads can both get this
  // far. The check is therefore repeated under the lock, and the later thread frees its context
  // and balances its own DInitialize with a DFinalize.
  SSL_CTX *ctx = MakeContext();
  if (ctx == nullptr) return -1;
  const int code = DInitialize(0);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_initialised) {
    SSL_CTX_free(ctx);  // another thread finished first
    if (code == 0) DFinalize();
    return 0;
  }
  SSL_CTX_free(g_context);  // that of an earlier call whose start of the library failed
  // The context is kept even when DInitialize failed, so MiConnect can work; g_initialised stays
  // false and the next call tries again with a new context.
  g_context = ctx;
  if (code == 0) g_initialised = true;
  return code;
}

void EndNetworkClient() {
  std::lock_guard<std::mutex> lock(g_mutex);
  SSL_CTX_free(g_context);  // connections still open keep their own reference
  g_context = nullptr;
  // Only a successful DInitialize is balanced, so calling this twice or before the start does no
  // harm.
  if (g_initialised) DFinalize();
  g_initialised = false;
}

std::unique_ptr<MiConnection> MiConnect(const std::string &address) {
  // This reference lasts until the function returns; SSL_new takes another one for the connection.
  const auto ctx = Context();
  if (ctx == nullptr) return nullptr;
  const NetworkTimeouts limits = GetNetworkTimeouts();
  std::unique_ptr<MiConnection> c(new MiConnection);
  c->address_ = address;
  c->fd_ = ConnectTcp(address, kManagementPort, limits.connect);
  if (c->fd_ < 0) return nullptr;
  SetTimeout(c->fd_, SO_RCVTIMEO, limits.reply);
  SetTimeout(c->fd_, SO_SNDTIMEO, limits.reply);
  c->ssl_ = SSL_new(ctx.get());
  if (c->ssl_ == nullptr || SSL_set_fd(c->ssl_, c->fd_) != 1 || SSL_connect(c->ssl_) != 1) {
    ERR_clear_error();
    SSL_free(c->ssl_);
    // With ssl_ null the destructor skips the goodbye, which cannot be sent without a finished
    // handshake.
    c->ssl_ = nullptr;
    return nullptr;  // the destructor closes the socket
  }
  return c;
}

MiConnection::~MiConnection() {
  if (ssl_ != nullptr) {
    SigpipeHeld held;
    // The order matters: the goodbye needs the TLS session, the TLS shutdown needs the socket, and
    // the socket is closed last. SSL_set_fd leaves closing the descriptor to this class.
    Exchange("MI_CLOSE\n", kAck0);
    // A result of 0 means that our close notice went out and the device's has not come yet; the
    // second call waits for it, within the reply time-out.
    if (SSL_shutdown(ssl_) == 0) SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
  }
  if (fd_ >= 0) close(fd_);
}

std::string MiConnection::Ask(std::string_view request) {
  if (ssl_ == nullptr) return {};
  {
    SigpipeHeld held;
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
  }
  char buf[4096] = {};
  // A single read takes the reply, at most 4095 bytes. A time-out, a closed connection and an
  // error all give an empty string.
  const int n = SSL_read(ssl_, buf, sizeof buf - 1);
  // OpenSSL's error queue belongs to the thread, so entries left here could be mistaken for errors
  // of a later call.
  ERR_clear_error();
  if (n <= 0) return {};
  return ReplyText(buf, static_cast<size_t>(n));
}

// Cuts at the first NUL, so a reply sent with its terminator still equals the expected text;
// strnlen keeps within length when there is none.
std::string ReplyText(const char *bytes, size_t length) { return std::string(bytes, strnlen(bytes, length)); }

bool MiConnection::Exchange(std::string_view request, std::string_view expected) { return Ask(request) == expected; }

bool IsValidDeviceWord(std::string_view word) {
  if (word.empty() || word.size() > kMaxPassword) return false;
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

std::string MiGetHardwareProfile(MiConnection &connection) {
  return HardwareProfileWord(connection.Ask("MI_HW_PROFILE\n"));
}

std::string HardwareProfileWord(std::string_view reply) {
  const std::vector<std::string> fields = SplitWords(reply);
  // The word is the sixth of at least seven: "a b c d e f g" gives "f". A shorter reply, or a word
  // with other characters, gives an empty string.
  if (fields.size() < 7 || !IsValidDeviceWord(fields[5])) return {};
  return fields[5];
}

bool MiMiniAuth(MiConnection &connection, std::string_view password) {
  // The password travels inside one request line: a line break or NUL would make it more than one.
  if (password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  auto narrow = ToDeviceText(password);
  // The limit applies to the converted text, since that is what is sent.
  if (!narrow || narrow->size() > kMaxPassword) return false;
  std::string request = "MI_MINI_AUTH " + *narrow + "\n";
  const bool accepted = connection.Exchange(request, kAck0);
  explicit_bzero(request.data(), request.size());
  // The token is a by-product: without a profile word or a token the held one stays as it was, and
  // the result still says that the password was accepted.
  if (accepted) {
    const std::string word = MiGetHardwareProfile(connection);
    if (!word.empty()) {
      const std::string token = BuildStartToken(*narrow, word);
      if (!token.empty()) SetHeldStartToken(token);
    }
  }
  // The wipe waits until here because BuildStartToken still needs the password.
  explicit_bzero(narrow->data(), narrow->size());
  return accepted;
}

bool MiStartService(MiConnection &connection, std::string_view password) {
  // The start request goes out only after the password was accepted, and on the same connection.
  return MiMiniAuth(connection, password) && connection.Exchange("MI_SVC_START\n", kAck0);
}

bool MiHello(const std::string &address) { return OneExchange(address, "MI_HELLO\n", kAck0); }
bool MiServiceRunning(const std::string &address) { return OneExchange(address, "MI_SVC_STATUS\n", kAck1); }

bool MiFactoryState(const std::string &address) {
  const bool factory = OneExchange(address, "MI_FIRST_BOOT\n", kAck1);
  // A no, or a device that does not answer, leaves the flag as it was; only SetFactoryFlag(false)
  // clears it.
  if (factory) SetFactoryFlag(true);
  return factory;
}

bool MiAuthenticate(const std::string &address, std::string_view password) {
  auto connection = MiConnect(address);
  return connection && MiMiniAuth(*connection, password);
}

bool MiStartAndProfile(const std::string &address, std::string_view password, std::string *word) {
  auto connection = MiConnect(address);
  if (!connection || !MiStartService(*connection, password)) return false;
  // The word may be empty although the function returns true, as the service has been started by
  // then.
  if (word != nullptr) *word = MiGetHardwareProfile(*connection);
  return true;
}

bool FactoryFlag() { return g_factory.load(); }
void SetFactoryFlag(bool value) { g_factory.store(value); }

bool AapCheck(const std::string &address) {
  const NetworkTimeouts limits = GetNetworkTimeouts();
  int fd = ConnectTcp(address, kHsmPort, limits.connect);
  if (fd < 0) return false;
  SetTimeout(fd, SO_SNDTIMEO, limits.aapcheck);
  bool network_hsm = false;
  // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE, so SigpipeHeld is not needed
  // here.
  if (send(fd, "aapcheck", 8, MSG_NOSIGNAL) == 8) {
    SetTimeout(fd, SO_RCVTIMEO, limits.aapcheck);
    char buf[256];
    ssize_t n;
    do {
      n = recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // Only an orderly close in answer to the probe counts as yes. Any data, a reset or a time-out
    // means no.
    network_hsm = n == 0;
  }
  close(fd);
  return network_hsm;
}

int FindDevices(std::vector<HSM_SERVER_INFO> *devices) {
  // Cleared first, so a failed search leaves an empty list and not an earlier result.
  devices->clear();
  HSM_SERVER_INFO *found = nullptr;
  uint32_t count = 0;
  const int code = DFindHSM(1, QX_FIND_FILTER_TYPE_ALL, &found, &count, 0);
  if (code == 0 && found != nullptr) devices->assign(found, found + count);
  // The library allocated the array, so it goes back through DFree once copied, and also when the
  // search returned an error along with it.
  if (found != nullptr) DFree(found);
  return code;
}

}  // namespace fennik
