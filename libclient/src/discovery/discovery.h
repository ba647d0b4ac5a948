// HSM discovery over SLP: the search behind DFindHSM and what tests may change in it.
#pragma once

#include <cstdint>

#include "qelvolib.h"
#include "slp/slp_client.h"

namespace qelvo {

// Most HSMs one search keeps.
constexpr uint32_t kSlpServerListMax = 160;

// State of one search, handed to the SLP callback.
struct SlpSearchState {
  HSM_SERVER_INFO *servers;  // work array of kSlpServerListMax records, zeroed
  uint32_t capacity;
  uint32_t count;            // records kept
  int32_t last_code;         // 0, D_SLP_PARSE_ERROR or D_SLP_TOO_MANY_SERVERS_ERROR
  uint32_t service_type;
  uint32_t filter;
};

// The search itself: checks the type and the filter, runs SLP and hands back a DAlloc block.
int32_t GetOnlineSLPHSM(uint32_t service_type, uint32_t filter, HSM_SERVER_INFO **out, uint32_t *count);

// The SLP URL callback: keeps the servers that the search's filter admits.
bool HSMSLPListCallback(slp::Handle *slp, const char *srvurl, uint16_t lifetime, slp::Error errcode,
                        void *cookie);

// True when `filter` admits a server of `service_type` with this model and name.
bool SlpFilterAdmits(uint32_t service_type, uint32_t filter, const char *model, const char *name);

// Tests only: what SLP handles opened by the library use in place of the real clock, poll and name
// look-up (an empty member keeps the default: the library's clock and resolver seams, ::poll), and
// the UDP port of multicast requests (0: the standard 427).
void SetSlpTestHooks(const slp::Hooks &hooks, uint16_t multicast_port);

}  // namespace qelvo
