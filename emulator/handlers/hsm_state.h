// What the information record (request 503) shows of other requests' state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hsmemu {

class Emulator;

// The HSM's clock in seconds since 1970, UTC: the host's time moved by the last date set with request 511.
int64_t HsmNow(Emulator& emu);
// The fingerprint of the HSM's master key: SHA-1 over "<name>|<serial>" (20 bytes). Backups carry it, and
// only an instance with the same master key restores them.
std::string MasterKeyFingerprint(Emulator& emu);
// Dotted text of an IPv4 address in network byte order, and the 4 bytes of a dotted text as they travel
// (0 for a text that is no address).
std::string DottedIpv4(uint32_t wire);
uint32_t WireIpv4(const std::string& dotted);

// The replication block of the information record (IPv4 addresses in network byte order).
struct ReplicationInfo {
  std::vector<uint32_t> nodes;  // the node list: request 518 adds and removes
  std::string domain;           // the joined replication domain ("": none)
  uint32_t bound_interface = 0, manager_pulse = 0, recovery_pulse = 0;
  uint64_t sync_point = 0;
  uint16_t sync_counter = 0;
  uint64_t pending_id = 0;  // 0: no pending transaction
  int64_t pending_time = 0;
  uint64_t pending_type = 0;
  uint32_t pending_state = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pending_nodes;  // address and flag
};
ReplicationInfo ReplicationSnapshot(Emulator& emu);

}  // namespace hsmemu
