/*
 * Builds the HSM's reply shapes and sends them all through Raw, which counts each one and passes
 * it to the session.
 */
#include "core/reply.h"

#include <vector>

#include "core/session.h"

namespace hsmemu {

bool ReplyWriter::Raw(int32_t id, int32_t length_word, std::span<const uint8_t> body) {
  // Counted before sending, so a failed send is included.
  ++replies_;
  return session_.SendReply(id, length_word, body);
}

bool ReplyWriter::Ok(std::span<const uint8_t> payload) { return Raw(wire::kIdOk, Len(payload), payload); }

bool ReplyWriter::OkText(std::string_view text) {
  return Ok(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool ReplyWriter::Error(int32_t code) {
  last_error_ = code;
  return Raw(wire::kIdError, static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(code)), {});
}

bool ReplyWriter::Fragmented(int32_t id, std::span<const uint8_t> payload, size_t fragment_size) {
  if (fragment_size == 0) fragment_size = payload.size() == 0 ? 1 : payload.size();
  // Keeps the piece length below the 0x40000000 bit, which is reserved for marking that more
  // follows.
  if (fragment_size > 0x3FFFFFFF) fragment_size = 0x3FFFFFFF;
  if (payload.empty()) return Raw(id, 0, {});
  size_t off = 0;
  while (off < payload.size()) {
    size_t n = std::min(fragment_size, payload.size() - off);
    bool last = off + n == payload.size();
    // Ten bytes in pieces of four go out as lengths 4 and 4 with the bit set, then 2 without it.
    int32_t len = static_cast<int32_t>(n) | (last ? 0 : wire::kLengthMoreFragments);
    if (!Raw(id, len, payload.subspan(off, n))) return false;
    off += n;
  }
  return true;
}

bool ReplyWriter::LogRecord(std::string_view text) {
  std::vector<uint8_t> body(text.begin(), text.end());
  body.push_back(0);
  return Raw(wire::kIdLogRecord, static_cast<int32_t>(body.size()), body);
}

}  // namespace hsmemu
