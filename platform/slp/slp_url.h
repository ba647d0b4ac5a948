// Service URLs of SLP (RFC 2609): "service:<type>://<host>[:<port>][/<part>]".
#pragma once

#include <string>

namespace qelvo::slp {

struct SrvUrl {
  std::string service_type;  // everything before "://", e.g. "service:hsm.vokl:ip"
  std::string host;          // without the brackets of an IPv6 literal
  int port = 0;              // 0 when the URL names none
  std::string part;          // what follows the "/" after host and port, without that "/"
};

// Splits a service URL. False when it has no "://", an empty type or host, an unclosed IPv6
// bracket, or a port that is not 1 to 65535 written in decimal digits.
bool ParseSrvUrl(const char *url, SrvUrl *out);

}  // namespace qelvo::slp
