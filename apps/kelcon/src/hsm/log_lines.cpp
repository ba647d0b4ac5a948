// Log lines on the console's side.
#include "hsm/log_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "console_io.h"
#include "qelvolib.h"

namespace kelcon {

namespace {

constexpr size_t kStdioBuffer = 1048576;
constexpr uint32_t kReversePiece = 32768;
// Counted in lines, not bytes: both conversions pass it to PrintProgressDot once per line written.
constexpr uint32_t kDotsPerLine = 288000;

// The value of the characters [at, at + n) of the line as ParseFourDigits reads them; characters past
// the line's end count as absent.
int Digits(std::string_view line, size_t at, size_t n) {
  // Five zeroed bytes hold at most four characters and a NUL, so n must not exceed 4. Testing at
  // against the size first keeps the subtraction from wrapping on a short line.
  char piece[5] = {};
  if (at < line.size()) std::memcpy(piece, line.data() + at, std::min(n, line.size() - at));
  return ParseFourDigits(piece);
}

bool BarAt(std::string_view line, size_t pos) { return pos < line.size() && line[pos] == '|'; }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File OpenRead(const std::string& path, std::vector<char>* buffer) {
  File f(std::fopen(path.c_str(), "rb"));
  if (f) {
    buffer->resize(kStdioBuffer);
    // The stream works in the caller's vector, which must therefore outlive it and not be resized.
    // Callers declare the vector before the File so that it is destroyed after it. setvbuf has to
    // come before the first read.
    setvbuf(f.get(), buffer->data(), _IOFBF, buffer->size());
  }
  return f;
}

// Converts one line (with or without its line feed) and writes it; 0, DLogLineFormat's code, or 1.
int32_t WriteDisplayLine(std::FILE* out, const std::string& line, std::vector<char>* scratch) {
  scratch->assign(line.size() + 16, '\0');
  if (int32_t rv = DLogLineFormat(line.c_str(), scratch->data()); rv != 0) return rv;
  size_t n = std::strlen(scratch->data());
  return std::fwrite(scratch->data(), 1, n, out) == n ? 0 : 1;
}

}  // namespace

// Tells three line forms apart by where a bar stands, at 46, at 20 or at neither, and reads fixed
// columns for each. Missing characters do not fail: the result is 0 in every case.
int ParseLogLineTime(std::string_view line, struct tm* when) {
  *when = tm{};
  if (BarAt(line, 46) && !BarAt(line, 20)) {
    when->tm_year = Digits(line, 0, 4) - 1900;
    when->tm_mon = Digits(line, 5, 2) - 1;
    when->tm_mday = Digits(line, 8, 2);
    when->tm_hour = Digits(line, 11, 2);
    when->tm_min = Digits(line, 14, 2);
    when->tm_sec = Digits(line, 17, 2);
    return 0;
  }
  size_t at;
  if (BarAt(line, 20)) {
    // tm_year counts from 1900. Two digits mean 20xx, so "25" gives 125; the three-digit form
    // already holds that count, so "125" is stored as it is. The remaining fields just shift by
    // one column.
    when->tm_year = 100 + Digits(line, 0, 2);
    at = 2;
  } else {
    when->tm_year = Digits(line, 0, 3);
    at = 3;
  }
  when->tm_mon = Digits(line, at, 2) - 1;
  when->tm_mday = Digits(line, at + 2, 2);
  when->tm_hour = Digits(line, at + 4, 2);
  when->tm_min = Digits(line, at + 6, 2);
  when->tm_sec = Digits(line, at + 8, 2);
  return 0;
}

// Reduces a moment to its midnight so that dates compare as whole days. Clearing the daylight flag
// as well keeps two times of the same day from giving different results.
time_t CalendarDay(const struct tm& when) {
  struct tm day = when;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_wday = day.tm_yday = 0;
  day.tm_isdst = 0;
  return mktime(&day);
}

// Hands over lines last to first, without their line feeds. For "a\nbb\nccc\n" in pieces of 4,
// "ccc\n" holds no whole line after its first feed, so 8 bytes are read; "ccc" and "bb" are
// visited, and the last 2 bytes to the left give "a". A visitor's false stops the walk with 0, so
// it must record its own error.
int32_t WalkLinesBackward(uint64_t size, uint32_t piece_size, const PieceReader& read, const LineVisitor& visit,
                          const std::function<void()>& on_piece) {
  if (piece_size == 0) piece_size = 1;
  uint64_t end = size;
  std::string data;
  while (end > 0) {
    uint64_t want = piece_size;
    uint64_t start;
    size_t body = 0;
    for (;;) {
      start = end > want ? end - want : 0;
      data.clear();
      if (int32_t rv = read(start, static_cast<uint32_t>(end - start), &data); rv != 0) return rv;
      if (data.size() != end - start) return 1;
      if (start == 0) break;
      // The first line may be cut: it belongs to the next piece. The piece must hold a whole line after it.
      size_t nl = data.find('\n');
      if (nl != std::string::npos && nl + 1 < data.size()) {
        body = nl + 1;
        break;
      }
      // The piece grows and is read again from the same end, so a line longer than piece_size is
      // still delivered whole.
      want *= 2;
    }
    if (on_piece) on_piece();
    size_t e = data.size();
    // The final line feed closes the last line; left in place it would yield an extra empty line.
    if (e > body && data[e - 1] == '\n') --e;
    for (;;) {
      size_t nl = e > body ? data.rfind('\n', e - 1) : std::string::npos;
      bool first = nl == std::string::npos || nl < body;
      size_t from = first ? body : nl + 1;
      if (!visit(std::string_view(data).substr(from, e - from))) return 0;
      if (first) break;
      e = nl;
    }
    if (start == 0) return 0;
    // The next piece ends just after the line feed that preceded this body, which puts the cut
    // line whole at its end.
    end = start + body;
  }
  return 0;
}

// The counter is static and shared by all conversions. It starts at 0, so the very first call
// prints a dot, and later ones follow after n calls.
void PrintProgressDot(uint32_t n) {
  static uint32_t counter = 0;
  if (n != 0 && counter % n == 0) {
    std::printf(".");
    std::fflush(stdout);
    counter = 0;
  }
  ++counter;
}

int32_t FormatLogFile(const std::string& source, const struct tm* start, const struct tm* end,
                      const std::string& target, bool progress) {
  std::vector<char> buffer;
  File in = OpenRead(source, &buffer);
  if (!in) return 1;
  StagedFile out;
  if (!out.Open(target, LocalFileMode(true)) || out.file() == nullptr) return 1;
  // Both dates are needed for filtering; with just one given, every line is converted. The range
  // includes both end days and may be given in either order.
  bool filter = start != nullptr && end != nullptr;
  time_t from = 0, to = 0;
  if (filter) {
    from = CalendarDay(*start);
    to = CalendarDay(*end);
    if (to < from) std::swap(from, to);
  }
  std::vector<char> scratch;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  int32_t rv = 0;
  while ((n = getline(&line, &capacity, in.get())) > 0) {
    std::string text(line, static_cast<size_t>(n));
    if (filter) {
      struct tm when{};
      ParseLogLineTime(text, &when);
      time_t day = CalendarDay(when);
      if (day < from || day > to) continue;
    }
    if ((rv = WriteDisplayLine(out.file(), text, &scratch)) != 0) break;
    if (progress) PrintProgressDot(kDotsPerLine);
  }
  std::free(line);
  if (rv == 0 && std::ferror(in.get())) rv = 1;
  // The target is committed only after all lines were read and written without error.
  if (rv == 0 && !out.Commit()) rv = 1;
  return rv;
}

int32_t ReverseFormatLogFile(const std::string& source, const std::string& target, bool progress) {
  std::vector<char> buffer;
  File in = OpenRead(source, &buffer);
  if (!in) return 1;
  struct stat st{};
  if (fstat(fileno(in.get()), &st) != 0) return -1;
  StagedFile out;
  if (!out.Open(target, LocalFileMode(true)) || out.file() == nullptr) return 1;
  std::vector<char> scratch;
  int32_t format_rv = 0;
  auto read = [&](uint64_t offset, uint32_t count, std::string* data) -> int32_t {
    data->resize(count);
    // pread takes its own offset and bypasses the stream's position and buffer. A short read
    // counts as failure, for example when the file shrank after its size was taken.
    if (pread(fileno(in.get()), data->data(), count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count)) {
      return -1;
    }
    return 0;
  };
  auto visit = [&](std::string_view line) {
    if (line.empty()) return true;
    format_rv = WriteDisplayLine(out.file(), std::string(line) + "\n", &scratch);
    if (progress) PrintProgressDot(kDotsPerLine);
    return format_rv == 0;
  };
  int32_t rv = WalkLinesBackward(static_cast<uint64_t>(st.st_size), kReversePiece, read, visit);
  // A failed write makes the visitor return false, which the walk reports as 0; the real code is
  // picked up here, before the commit.
  if (rv == 0) rv = format_rv;
  if (rv == 0 && !out.Commit()) rv = 1;
  return rv;
}

}  // namespace kelcon
