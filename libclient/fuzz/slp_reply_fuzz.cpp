// Fuzzes what the library does with an SLP service reply from the network: the reply decoder, the
// service URL parser, and the discovery callback that turns URLs into HSM_SERVER_INFO records.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "discovery/discovery.h"
#include "slp/slp_url.h"
#include "slp/slp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qelvo::slp::SrvRply reply;
  if (qelvo::slp::DecodeSrvRply(data, size, &reply) != qelvo::slp::DecodeStatus::kOk) return 0;

  static HSM_SERVER_INFO servers[qelvo::kSlpServerListMax];
  memset(servers, 0, sizeof servers);
  const uint32_t type = 1 + (size % 2);
  qelvo::SlpSearchState st{servers, qelvo::kSlpServerListMax, 0, 0, type, size % 3 ? 0x1Fu : 0x40000001u};
  for (const auto &e : reply.urls) {
    qelvo::slp::SrvUrl url;
    if (qelvo::slp::ParseSrvUrl(e.url.c_str(), &url) && url.port > 65535) __builtin_trap();
    qelvo::HSMSLPListCallback(nullptr, e.url.c_str(), e.lifetime, qelvo::slp::kOk, &st);
  }
  for (uint32_t i = 0; i < st.count; ++i) {
    // Every text field stays terminated inside its record.
    if (!memchr(servers[i].address, 0, sizeof servers[i].address) || !memchr(servers[i].name, 0, sizeof servers[i].name) ||
        !memchr(servers[i].model, 0, sizeof servers[i].model)) {
      __builtin_trap();
    }
  }
  return 0;
}
