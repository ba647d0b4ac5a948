// The service agent's side of SLPv2 (RFC 2608): reading service requests and writing service replies.
// Kept apart from the client library's SLP code on purpose, so that a misreading on one side shows up as a
// failing test instead of being shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hsmemu::slp {

inline constexpr uint8_t kVersion2 = 2;
inline constexpr uint8_t kFunctionSrvRqst = 1;
inline constexpr uint8_t kFunctionSrvRply = 2;
inline constexpr uint16_t kOverflowBit = 0x8000;
inline constexpr uint16_t kRequestMcastBit = 0x2000;

// SLP error codes an agent may answer with.
inline constexpr uint16_t kErrParse = 2;
inline constexpr uint16_t kErrScopeNotSupported = 4;

struct ServiceRequest {
  uint8_t function = 0;
  uint16_t flags = 0;
  uint16_t xid = 0;
  std::string lang;
  std::string prlist;
  std::string service_type;
  std::string scopes;
  std::string predicate;
  std::string spi;
  bool multicast() const { return (flags & kRequestMcastBit) != 0; }
};

// Reads a service request. Returns nullopt, with the reason in *why, when the datagram is not a well-formed
// SLPv2 SrvRqst.
std::optional<ServiceRequest> ReadServiceRequest(std::span<const uint8_t> datagram, std::string* why);

struct Announced {
  std::string service_type;  // "service:hsm.vokl:ip"
  std::string url;           // sent byte for byte, well-formed or not
  uint16_t lifetime = 65535;
};

// Writes a service reply carrying as many of `urls` as fit in `max_size` bytes; when some do not fit, the
// OVERFLOW flag is set and *overflowed becomes true. An error reply (error != 0) carries no URL entries.
std::vector<uint8_t> WriteServiceReply(uint16_t xid, const std::string& lang, uint16_t error,
                                       const std::vector<const Announced*>& urls, size_t max_size,
                                       bool* overflowed);

// Does a request for `requested` cover a service registered as `registered`? Types compare without case
// and with or without the "service:" prefix; an abstract type ("hsm.vokl") covers its concrete types
// ("hsm.vokl:ip").
bool TypeCovers(const std::string& requested, const std::string& registered);

// Do two comma-separated scope lists share a scope (compared without case)?
bool ScopesShare(const std::string& a, const std::string& b);

// Is `address` one of the comma-separated entries of a previous-responder list?
bool ListedAsResponder(const std::string& prlist, const std::string& address);

}  // namespace hsmemu::slp
