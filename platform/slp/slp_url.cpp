/*
 * Splits a service URL from left to right, moving one position through type, host, optional port
 * and remainder, and fills *out only at the end, so a refused URL leaves it with default values.
 */
#include "slp/slp_url.h"

#include <cstring>

namespace qelvo::slp {

bool ParseSrvUrl(const char *url, SrvUrl *out) {
  *out = SrvUrl{};
  if (url == nullptr) return false;
  const std::string s(url);
  const size_t sep = s.find("://");
  if (sep == std::string::npos || sep == 0) return false;

  SrvUrl u;
  u.service_type = s.substr(0, sep);
  size_t p = sep + 3;

  if (p < s.size() && s[p] == '[') {
    const size_t close = s.find(']', p);
    if (close == std::string::npos) return false;
    u.host = s.substr(p + 1, close - p - 1);
    p = close + 1;
    // After the closing bracket only a port, a part or the end may follow.
    if (p < s.size() && s[p] != ':' && s[p] != '/') return false;
  } else {
    // Without brackets the host stops at the first colon, so a bare IPv6 address is not read
    // whole: "://::1" yields an empty host and is refused.
    const size_t stop = s.find_first_of(":/", p);
    u.host = s.substr(p, stop == std::string::npos ? std::string::npos : stop - p);
    p = stop == std::string::npos ? s.size() : stop;
  }
  if (u.host.empty() || u.host.find(' ') != std::string::npos) return false;

  if (p < s.size() && s[p] == ':') {
    ++p;
    long port = 0;
    size_t digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
      // check. Leading zeros count too: "00427" passes, "000427" does not.
      if (++digits > 5) return false;
      port = port * 10 + (s[p] - '0');
      ++p;
    }
    if (digits == 0 || port < 1 || port > 65535) return false;
    if (p < s.size() && s[p] != '/') return false;
    u.port = static_cast<int>(port);
  }
  if (p < s.size()) u.part = s.substr(p + 1);  // s[p] is the "/"
  *out = std::move(u);
  return true;
}

}  // namespace qelvo::slp
