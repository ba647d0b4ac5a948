// SLPv2 messages that the client sends and reads (RFC 2608): the service request (SrvRqst) and the
// service reply (SrvRply). Replies arrive from anyone on the network: the decoder checks every
// length against the bytes it was given and never reads past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelvo::slp {

constexpr uint8_t kSlpVersion = 2;
constexpr uint8_t kFnSrvRqst = 1;
constexpr uint8_t kFnSrvRply = 2;

// Header flags (the 16-bit flags word).
constexpr uint16_t kFlagOverflow = 0x8000;
constexpr uint16_t kFlagFresh = 0x4000;
constexpr uint16_t kFlagRequestMcast = 0x2000;

// Fixed part of the header: version, function, length(3), flags(2), next extension offset(3),
// XID(2), language tag length(2).
constexpr size_t kHeaderFixedLen = 14;
// Largest message the 24-bit length field can carry.
constexpr size_t kMaxMessageLen = 0xFFFFFF;

struct SrvRqst {
  uint16_t xid = 0;
  bool multicast = false;  // sets REQUEST-MCAST
  std::string lang = "en";
  std::string prlist;       // previous responders, comma-separated addresses
  std::string service_type; // e.g. "service:hsm.vokl:ip"
  std::string scopes;       // comma-separated scope list
  std::string predicate;    // LDAPv3 filter; empty for none
  std::string spi;          // SLP SPI; empty for none
};

// Encodes the request. Returns false (and leaves `out` empty) when a field does not fit its 16-bit
// length.
bool EncodeSrvRqst(const SrvRqst &rq, std::vector<uint8_t> *out);

struct UrlEntry {
  uint16_t lifetime = 0;
  std::string url;
};

struct SrvRply {
  uint16_t xid = 0;
  uint16_t flags = 0;
  std::string lang;
  uint16_t error_code = 0;
  std::vector<UrlEntry> urls;
  // URL entries refused because their URL holds a NUL or another control character.
  size_t dropped_urls = 0;
  bool overflow() const { return (flags & kFlagOverflow) != 0; }
};

enum class DecodeStatus {
  kOk,
  kTooShort,        // fewer bytes than the fixed header
  kBadVersion,      // not SLPv2
  kWrongFunction,   // not a SrvRply
  kBadLength,       // header length does not match the bytes received
  kBadLangTag,      // language tag runs past the message
  kBadExtension,    // next-extension offset points outside the message or into the header
  kTruncated,       // a field runs past the end of the message
  kBadAuthBlock,    // an authentication block's own lengths do not hold together
  kTrailingBytes,   // bytes left over after the last URL entry
};

const char *DecodeStatusName(DecodeStatus s);

// Decodes one SrvRply datagram. On anything but kOk `out` holds nothing useful.
// A reply whose OVERFLOW flag is set may have been cut short by its sender: the URL entries that
// arrived whole are kept and the count in the reply is not insisted upon.
DecodeStatus DecodeSrvRply(const uint8_t *data, size_t len, SrvRply *out);

// Reads only the function id and the XID of an SLPv2 header; false when the bytes cannot be one.
bool PeekHeader(const uint8_t *data, size_t len, uint8_t *function, uint16_t *xid);

}  // namespace qelvo::slp
