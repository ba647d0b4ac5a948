// The HSM_SLP_* settings.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "slp/slp_client.h"

namespace qelvo::slp {
namespace {

// Only spaces and tabs are stripped, so a line break at either end stays. Text made of nothing
// else comes back empty, which ReadConfig treats like an unset variable.
std::string Trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Takes plain digits only: a sign, an inner blank or an empty text is refused, and *out is written
// on success alone. Leading zeros are allowed but count towards the ten characters, so "0080"
// gives 80.
bool ParseDecimal(const std::string &s, unsigned long max, unsigned long *out) {
  if (s.empty() || s.size() > 10) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Scope names may not hold the characters that RFC 2608 reserves; "," separates them.
bool ValidScopes(const std::string &s) {
  if (s.empty() || s.size() > 1024) return false;
  for (unsigned char c : s) {
    // The comma is not in this set, so a list such as "a,b" is checked as one text. Bytes from
    // 0x80 up pass, which lets UTF-8 names through.
    if (c < 0x20 || c == 0x7F || std::strchr("()\\!<=>~;*+", c) != nullptr) return false;
  }
  return true;
}

bool ResolveTarget(const std::string &host, uint16_t port, const Hooks &hooks, sockaddr_in *out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  // A dotted IPv4 address is taken as it stands; only other text goes on to the resolver.
  if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  const int rc = hooks.resolve ? hooks.resolve(host.c_str(), nullptr, &hints, &res)
                               : getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) return false;
  bool ok = false;
  for (addrinfo *a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      // The first IPv4 result wins. Only the address is copied, so the port set above survives.
      out->sin_addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
      ok = true;
      break;
    }
  }
  // The list is released here whichever resolver made it, so hooks.resolve must hand back one that
  // freeaddrinfo can free.
  freeaddrinfo(res);
  return ok;
}

bool ParseTargets(const std::string &text, const Hooks &hooks, std::vector<sockaddr_in> *out,
                  std::string *problem) {
  size_t start = 0;
  // Each round moves start past the separator, and the last one moves it past the end. For "a;b"
  // start goes 0, 2, 4, and 4 is beyond the size of 3.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = Trim(text.substr(start, end - start));
    start = end + 1;
    // Empty items are skipped before the limit is checked, so "a;;b;" counts as two targets.
    if (item.empty()) continue;
    if (out->size() == kMaxTargets) {
      *problem = "HSM_SLP_TARGETS: more than " + std::to_string(kMaxTargets) + " targets";
      return false;
    }
    std::string host = item;
    unsigned long port = kSlpPort;
    // The last colon splits off the port. For "::1" that leaves ":" as host and 1 as port, and the
    // colon still in the host gets the item refused below.
    const size_t colon = item.rfind(':');
    if (colon != std::string::npos) {
      host = item.substr(0, colon);
      if (!ParseDecimal(item.substr(colon + 1), 65535, &port) || port == 0) {
        *problem = "HSM_SLP_TARGETS: bad port in \"" + item + "\"";
        return false;
      }
    }
    if (host.empty() || host.find(':') != std::string::npos) {
      *problem = "HSM_SLP_TARGETS: bad host in \"" + item + "\"";
      return false;
    }
    sockaddr_in sa;
    if (!ResolveTarget(host, static_cast<uint16_t>(port), hooks, &sa)) {
      *problem = "HSM_SLP_TARGETS: cannot resolve \"" + host + "\"";
      return false;
    }
    out->push_back(sa);
  }
  return true;
}

}  // namespace

// Settings are gathered in a local Config and moved to *out only when all of them hold, so a
// failure leaves the caller's Config as it was. Reading stops at the first bad setting, which is
// the one that *problem describes. An unset or blank variable keeps the default from Config.
Error ReadConfig(const EnvFn &env, const Hooks &hooks, Config *out, std::string *problem) {
  auto get = [&](const char *name) -> std::string {
    const char *v = env ? env(name) : std::getenv(name);
    return v ? Trim(v) : std::string();
  };
  std::string dummy;
  if (problem == nullptr) problem = &dummy;
  problem->clear();
  Config c;

  const std::string scopes = get("HSM_SLP_SCOPES");
  if (!scopes.empty()) {
    if (!ValidScopes(scopes)) {
      *problem = "HSM_SLP_SCOPES: not a valid scope list";
      return kParameterBad;
    }
    c.scopes = scopes;
  }

  const std::string targets = get("HSM_SLP_TARGETS");
  if (!targets.empty() && !ParseTargets(targets, hooks, &c.targets, problem)) return kParameterBad;

  const std::string iface = get("HSM_SLP_INTERFACE");
  if (!iface.empty()) {
    c.has_interface = true;
    if (inet_pton(AF_INET, iface.c_str(), &c.interface_addr) != 1) {
      // An address is tried first and a name second. IF_NAMESIZE counts the closing NUL, so a name
      // must be shorter than it; if_nametoindex answers 0 for an unknown name, the same value used
      // here for one that is too long.
      const unsigned idx = iface.size() < IF_NAMESIZE ? if_nametoindex(iface.c_str()) : 0;
      if (idx == 0) {
        *problem = "HSM_SLP_INTERFACE: \"" + iface + "\" is neither an IPv4 address nor an interface";
        return kParameterBad;
      }
      c.interface_index = static_cast<int>(idx);
    }
  }

  const std::string timeout = get("HSM_SLP_TIMEOUT_MS");
  if (!timeout.empty()) {
    unsigned long ms;
    // ParseDecimal checks only the upper bound, so zero needs its own test.
    if (!ParseDecimal(timeout, kMaxTimeoutMs, &ms) || ms == 0) {
      *problem = "HSM_SLP_TIMEOUT_MS: must be 1 to " + std::to_string(kMaxTimeoutMs);
      return kParameterBad;
    }
    c.timeout_ms = static_cast<uint32_t>(ms);
  }
  *out = std::move(c);
  return kOk;
}

}  // namespace qelvo::slp
