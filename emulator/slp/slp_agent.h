// An SLP service agent: answers service requests for the HSM services it announces, by unicast on its own
// UDP port and, when asked, by multicast on 239.255.255.253 (same port) on one interface. It serves on a
// thread of its own.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "slp/slp_agent_codec.h"

namespace hsmemu::slp {

class SlpAgent {
 public:
  struct Config {
    std::string address = "127.0.0.1";  // unicast address; also the address the agent looks for in PRLists
    int port = 0;                       // 0: a free port
    std::string scopes = "DEFAULT";
    size_t max_datagram = 65000;        // replies beyond this are cut and flagged OVERFLOW
  };

  struct Stats {
    uint64_t requests = 0;   // well-formed service requests heard
    uint64_t replies = 0;    // replies sent
    uint64_t silenced = 0;   // requests left unanswered because the agent was in the PRList
    uint64_t malformed = 0;  // datagrams that were not a well-formed request
    uint64_t overflowed = 0; // replies cut to fit max_datagram
    uint16_t last_xid = 0;
    std::string last_prlist;
    std::string last_type;
    std::string last_scopes;
  };

  SlpAgent() = default;
  ~SlpAgent();
  SlpAgent(const SlpAgent&) = delete;
  SlpAgent& operator=(const SlpAgent&) = delete;

  // Binds the sockets and starts serving; throws std::runtime_error when it cannot.
  void Start(const Config& config);
  void Stop();
  int port() const { return port_; }

  // Joins (or leaves) the SLP multicast group on the interface with this IPv4 address.
  void SetMulticast(bool on, const std::string& interface_address = "127.0.0.1");
  bool multicast() const;

  void Announce(Announced a);
  void Clear();
  size_t Count() const;
  void SetMaxDatagram(size_t n);
  void SetScopes(const std::string& scopes);
  Stats stats() const;

 private:
  void Serve();
  void Answer(const uint8_t* data, size_t len, const sockaddr_in& from);

  Config config_;
  int unicast_fd_ = -1;
  int multicast_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  std::vector<Announced> announced_;
  bool joined_ = false;
  std::string joined_interface_;
  Stats stats_;
};

}  // namespace hsmemu::slp
