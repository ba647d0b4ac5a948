// Every reply shape the HSM sends. Each call writes one or more complete replies (header and body) to the
// session's connection and returns false when the connection failed (the handler should then return).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace hsmemu {

class Session;

namespace wire {
inline constexpr int32_t kIdOk = 0;
inline constexpr int32_t kIdError = -1;
inline constexpr int32_t kIdClose = -2;
inline constexpr int32_t kIdLogRecord = -3;
inline constexpr int32_t kIdNotify = -4;
inline constexpr int32_t kIdChallengeCmac = -5;
inline constexpr int32_t kIdValue = -13;
inline constexpr int32_t kIdChallengeSha3 = -15;
inline constexpr int32_t kOpLogin = 17;
inline constexpr int32_t kLengthEndOfList = 0x7FFFFFFF;
inline constexpr int32_t kLengthMoreFragments = 0x40000000;
inline constexpr uint32_t kHelloMagic = 0x48454C4F;
inline constexpr uint16_t kHelloVersion = 1;
}  // namespace wire

class ReplyWriter {
 public:
  explicit ReplyWriter(Session& s) : session_(s) {}

  bool Ok() { return Raw(wire::kIdOk, 0, {}); }                                   // {0, 0}
  bool Ok(std::span<const uint8_t> payload);                                      // {0, n} + payload
  bool OkText(std::string_view text);                                             // {0, n} + text bytes
  bool Error(int32_t code);                                                       // {-1, 0x80000000 | code}
  bool Value(int32_t value) { return Raw(wire::kIdValue, value, {}); }            // {-13, value}
  bool EndOfList(int32_t id = 0) { return Raw(id, wire::kLengthEndOfList, {}); }  // {id, 0x7FFFFFFF}
  // The payload in pieces of at most fragment_size bytes: every piece but the last carries the length bit
  // 0x40000000. An empty payload is one {id, 0} reply.
  bool Fragmented(int32_t id, std::span<const uint8_t> payload, size_t fragment_size);
  bool Notify(std::span<const uint8_t> payload) { return Raw(wire::kIdNotify, Len(payload), payload); }
  // One record of the log stream: {-3, n} with the text and a terminating NUL (the client turns the last
  // byte into a NUL, so nothing of the text is lost).
  bool LogRecord(std::string_view text);
  // Any header with any body; the length word is sent as given.
  bool Raw(int32_t id, int32_t length_word, std::span<const uint8_t> body);

  int replies_sent() const { return replies_; }
  int32_t last_error() const { return last_error_; }  // the code of the last Error() sent, else 0

 private:
  static int32_t Len(std::span<const uint8_t> p) { return static_cast<int32_t>(p.size()); }
  Session& session_;
  int replies_ = 0;
  int32_t last_error_ = 0;
};

}  // namespace hsmemu
