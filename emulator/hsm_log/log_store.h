// The HSM's log: one text of lines, each ended by a line feed, fed by every request the emulator serves and
// by the HSM's own events, read by size and byte range (requests 501 and 502), cleared (505) and followed
// (500: each new line is pushed to the open log streams).
//
// Stored layouts (positions count from 0):
//   requests  "YYYMMDDhhmmss" + field(8) + '|' + field(8) + field(8) + '|' + text   ('|' at 21 and 38)
//   events    "YYYMMDDhhmmss" + field(8) + '|' + text                            ('|' at 21)
// YYY is the year minus 1900 (three digits); times are the HSM's clock in UTC.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace hsmemu {
class Emulator;
}

namespace hsmemu::hsmlog {

class LogStore {
 public:
  // Appends one line (a line feed is added) and hands it to the followers. When the text grows past its
  // bound, whole lines drop off its front.
  void Append(std::string line);
  uint64_t Size() const;
  // Bytes [first, end) of the text, cut at its end.
  std::string Range(uint64_t first, uint64_t end) const;
  void Clear();
  void SetLimit(uint64_t bytes);

  // Followers: the sequence number of the next line to come, and the lines from a sequence number on
  // (waiting up to timeout_ms for one). Lines older than the follower window are skipped.
  uint64_t NextSequence() const;
  std::vector<std::string> LinesFrom(uint64_t* sequence, int timeout_ms, const bool* wake_flag);
  void Wake();  // wakes waiting followers (stream end, stop)

  std::mutex& mutex() const { return mutex_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  uint64_t limit_ = 16u << 20;
  std::deque<std::string> recent_;  // the newest lines, for followers
  uint64_t first_sequence_ = 0;     // sequence number of recent_.front()
};

LogStore& Log(Emulator& emu);

// A line in the request layout: the session's id, the request's opcode, the user and the result.
std::string RequestLine(int64_t when, uint32_t session_id, int32_t opcode, const std::string& user, int32_t result);
// A line in the event layout.
std::string EventLine(int64_t when, const std::string& text);
// Adds an event line at the HSM's present time.
void LogEvent(Emulator& emu, const std::string& text);

}  // namespace hsmemu::hsmlog
