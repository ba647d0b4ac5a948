// A small SLPv2 user agent (RFC 2608): finds the services of one type and hands their URLs to a
// callback. Requests go by multicast to 239.255.255.253 (with multicast convergence: the request is
// repeated with the list of those who already answered until no one new answers or the time-out
// ends), or by unicast to configured agents. No threads: everything runs on the caller's thread.
//
// Settings, read from the environment when a handle opens:
//   HSM_SLP_SCOPES      scope list sent with every request (default "DEFAULT")
//   HSM_SLP_TARGETS     ";"-separated "host[:port]" list of agents asked by unicast (port 427 when
//                       not given); when set, no multicast is sent
//   HSM_SLP_INTERFACE   IPv4 address (or name) of the interface multicast requests leave by
//   HSM_SLP_TIMEOUT_MS  how long one search waits for answers, in milliseconds (default 3000)
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "slp/slp_url.h"

namespace qelvo::slp {

// Result codes; the values are those of the SLP programming interface (RFC 2614).
enum Error : int {
  kLastCall = 1,
  kOk = 0,
  kLanguageNotSupported = -1,
  kParseError = -2,
  kNotImplemented = -17,
  kNetworkInitFailed = -20,
  kMemoryAllocFailed = -21,
  kParameterBad = -22,
  kNetworkError = -23,
  kHandleInUse = -25,
};

constexpr uint16_t kSlpPort = 427;
constexpr const char *kSlpMulticastGroup = "239.255.255.253";
constexpr const char *kDefaultScopes = "DEFAULT";
constexpr uint32_t kDefaultTimeoutMs = 3000;
constexpr uint32_t kMaxTimeoutMs = 600000;
constexpr size_t kMaxTargets = 64;
// Multicast requests are kept within this size; the list of previous responders stops growing there.
constexpr size_t kMaxMulticastRequest = 1400;
// First wait before a request is repeated; each later wait is twice the one before.
constexpr uint32_t kFirstRetryMs = 500;
// Bounds on what one search remembers, whatever the network sends.
constexpr size_t kMaxDistinctUrls = 4096;
constexpr size_t kMaxUrlBytes = 4u << 20;

struct Config {
  std::string scopes = kDefaultScopes;
  std::vector<sockaddr_in> targets;  // unicast agents; empty: multicast
  bool has_interface = false;        // multicast interface chosen
  in_addr interface_addr{};          // by address...
  int interface_index = 0;           // ...or by index (when named)
  uint32_t timeout_ms = kDefaultTimeoutMs;
  uint16_t multicast_port = kSlpPort;  // tests move it off 427
};

// What the client needs of the world; tests replace any of them. Empty members use the real thing.
struct Hooks {
  std::function<int64_t()> now_ms;                            // monotonic milliseconds
  std::function<int(pollfd *, nfds_t, int)> poll;             // ::poll
  std::function<int(const char *, const char *, const addrinfo *, addrinfo **)> resolve;  // getaddrinfo
  std::function<uint16_t()> next_xid;                         // XID of a new search
};

using EnvFn = std::function<const char *(const char *)>;

// Reads the HSM_SLP_* settings through `env` (getenv when empty). kOk, or kParameterBad with a
// description of the faulty setting in `problem`.
Error ReadConfig(const EnvFn &env, const Hooks &hooks, Config *out, std::string *problem);

class Handle;

// Opens a handle: reads the settings from the environment. `lang` is the language tag of every
// request ("en"); asynchronous handles are not offered (kNotImplemented).
Error Open(const char *lang, bool is_async, Handle **out, std::string *problem = nullptr,
           const Hooks &hooks = Hooks{});
// Opens a handle with settings given by the caller.
Error OpenWithConfig(const char *lang, const Config &config, const Hooks &hooks, Handle **out);
void Close(Handle *h);
const Config &GetConfig(const Handle *h);

// Called once per distinct URL found (err kOk), then once more with err kLastCall and an empty URL.
// A failed search calls it with the failure's code instead of kLastCall. Returning false stops the
// search at once; the callback is then not called again.
using SrvUrlCallback = bool (*)(Handle *h, const char *url, uint16_t lifetime, Error err, void *cookie);

// Finds the services of `service_type` ("service:" is put in front when missing) in `scope_list`
// (empty: the configured scopes) matching the LDAPv3 `filter` (empty: all). Returns kOk when the
// search ran, even when no one answered; kParameterBad for bad arguments; kHandleInUse when called
// from inside a callback of the same handle; kNetworkInitFailed when no socket could be set up;
// kNetworkError when no request could be sent.
Error FindSrvs(Handle *h, const char *service_type, const char *scope_list, const char *filter,
               SrvUrlCallback callback, void *cookie);

// What the last FindSrvs on the handle met, for the caller's log.
struct SearchReport {
  size_t requests_sent = 0;
  size_t replies = 0;            // replies accepted (right XID, decoded)
  size_t bad_replies = 0;        // datagrams refused by the decoder
  size_t foreign_replies = 0;    // SLPv2 messages of another search or of another kind
  size_t error_replies = 0;      // replies carrying an SLP error code
  size_t overflowed_replies = 0; // replies whose sender cut them short
  size_t dropped_urls = 0;       // URLs refused (control characters, beyond the search's bounds)
  size_t duplicate_urls = 0;
};
const SearchReport &LastSearchReport(const Handle *h);

}  // namespace qelvo::slp
