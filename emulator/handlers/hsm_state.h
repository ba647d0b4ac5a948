// What the information record (request 503) shows of other requests' state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hsmemu {

class Emulator;

// The HSM's clock in seconds since 1970, UTC: the host's time moved by the last date set with request 511.
int64_t HsmNow(Emulator& emu);
// The fingerprint of the HSM's master key: SHA-1 over "<name>|<serial>" (20 bytes). Backups carry it, and
// only an instance with the same master key restores them.
std::string MasterKeyFingerprint(Emulator& emu);
// Replication nodes added by request 518 (IPv4 addresses in network byte order).
std::vector<uint32_t> ReplicationNodes(Emulator& emu);

}  // namespace hsmemu
