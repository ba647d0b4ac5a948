// The portable device's management line protocol (TLS on port 3344), the "aapcheck" probe that tells a
// network HSM on port 4433, and device discovery.
//
// The device's certificate is verified against the installation setting `portable_trust_anchor` (a PEM
// file); TLS 1.2 is the lowest version unless `portable_tls_min` says 1.0 or 1.1. A connection gives up
// after 5 seconds, a reply after 15. None of these operations logs or shows anything: failures are false
// or empty results that the callers turn into their own messages.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qelvolib.h"

typedef struct ssl_st SSL;

namespace fennik {

inline constexpr int kManagementPort = 3344;
inline constexpr int kHsmPort = 4433;

// How long the network waits (tests shorten them).
struct NetworkTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds reply{15000};
  std::chrono::milliseconds aapcheck{5000};
};
NetworkTimeouts GetNetworkTimeouts();
void SetNetworkTimeouts(const NetworkTimeouts &timeouts);

// `InitNetworkClient`: the TLS client context and the client library, once per process (a failure is
// tried again at the next call). 0, or -1 when the context cannot be made, or the library's code.
int InitNetworkClient();
// `EndNetworkClient`: releases what InitNetworkClient made (the context, its start of the library); the
// next InitNetworkClient makes them afresh, from the installation settings of that moment.
void EndNetworkClient();

// One conversation with one device. Made by MiConnect; its end (`MiClose`) sends MI_CLOSE, shuts TLS
// down and closes the socket.
class MiConnection {
 public:
  ~MiConnection();
  MiConnection(const MiConnection &) = delete;
  MiConnection &operator=(const MiConnection &) = delete;

  const std::string &address() const { return address_; }

  // `MiExchange`: writes the request once and reads one reply (at most 4095 bytes, within the reply
  // time-out); true when the reply is exactly `expected`.
  bool Exchange(std::string_view request, std::string_view expected);
  // One request and the text of its one reply ("" when none came).
  std::string Ask(std::string_view request);

 private:
  friend std::unique_ptr<MiConnection> MiConnect(const std::string &address);
  MiConnection() = default;
  std::string address_;
  int fd_ = -1;
  SSL *ssl_ = nullptr;
};

// `MiConnect`: a conversation with the device at a dotted IPv4 address (port 3344), or null.
std::unique_ptr<MiConnection> MiConnect(const std::string &address);
// `MiClose`.
inline void MiClose(std::unique_ptr<MiConnection> connection) { connection.reset(); }

// The identifier word W as this program accepts it: [A-Za-z0-9_-], 1 to 42 characters; anything else
// is taken as no word (it names files and settings keys).
bool IsValidDeviceWord(std::string_view word);

// `MiMiniAuth`: presents (in factory state: registers) the initialisation password. A password holding
// CR, LF or NUL, longer than 42 characters or with a character a device cannot carry is refused and
// nothing is sent. When accepted, the device's word is read and the start token of password and word
// becomes the held start token.
bool MiMiniAuth(MiConnection &connection, std::string_view password);
// `MiStartService`: MiMiniAuth, then MI_SVC_START.
bool MiStartService(MiConnection &connection, std::string_view password);
// `MiGetHardwareProfile`: HardwareProfileWord of MI_HW_PROFILE's answer.
std::string MiGetHardwareProfile(MiConnection &connection);

// How replies are read: the text of the bytes a read gave (up to the first NUL), and the word in
// MI_HW_PROFILE's answer (its sixth blank-separated field when it has at least seven and that field is a
// valid word; "" otherwise).
std::string ReplyText(const char *bytes, size_t length);
std::string HardwareProfileWord(std::string_view reply);

// One-connection operations (a failed connection is false).
bool MiHello(const std::string &address);
bool MiServiceRunning(const std::string &address);
bool MiFactoryState(const std::string &address);  // true also sets the process-wide factory flag
bool MiAuthenticate(const std::string &address, std::string_view password);
// MiStartService; when it worked and `word` is given, MiGetHardwareProfile into it.
bool MiStartAndProfile(const std::string &address, std::string_view password, std::string *word);

// The process-wide factory flag: a device in factory state was met in this run.
bool FactoryFlag();
void SetFactoryFlag(bool value);

// `AapCheck`: true when the peer on port 4433 behaves as a network HSM (it closes the connection,
// without a word, after 8 bytes that are not a hello).
bool AapCheck(const std::string &address);

// `FindDevices`: the devices announced on the local network (service type 1, every model); the
// library's code.
int FindDevices(std::vector<HSM_SERVER_INFO> *devices);

}  // namespace fennik
