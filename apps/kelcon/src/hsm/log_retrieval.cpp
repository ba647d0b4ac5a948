// "Retrieve logs", "Clear logs" and "Hardware logs": the HSM's log to a local file (all of it, the last
// days, or an interval; as text or zipped on the HSM), clearing it, and the zipped hardware logs.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "hsm/log_lines.h"
#include "login.h"
#include "menu.h"
#include "qelvo_common/new_file.h"
#include "qelvo_common/zip_member.h"
#include "shared/output.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

enum class DownloadKind { kZippedLog = 1, kText = 2, kZippedHardware = 3 };

constexpr uint32_t kPiece = 1048576;
constexpr uint32_t kDotsPerPiece = 25;
constexpr uint32_t kFirstLinesBytes = 16384;
constexpr uint32_t kLastLinesBytes = 4096;
constexpr uint64_t kMaxUnzipped = 1ULL << 32;
constexpr const char* kLogParamError = "Error retrieving log param.";
constexpr const char* kReceiveError = "Error receiving logs.";

uint32_t RangeEnd(DownloadKind kind) {
  switch (kind) {
    case DownloadKind::kZippedLog: return D_LOG_RANGE_WHOLE_ZIPPED;
    case DownloadKind::kZippedHardware: return D_LOG_RANGE_HARDWARE_ZIPPED;
    case DownloadKind::kText: break;
  }
  return D_LOG_RANGE_WHOLE_TEXT;
}

// Bytes [first, first + count) of the log.
int32_t ReadLogRange(HSESSIONCTX session, uint32_t first, uint32_t count, std::string* out) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  int32_t rv = DGetStatLog(session, first, count, &len, &data);
  if (rv == 0 && data != nullptr) out->assign(reinterpret_cast<char*>(data), len);
  DFree(data);
  return rv;
}

bool FileIsEmpty(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && st.st_size == 0;
}

// The temporary files of one retrieval, beside the chosen file, made new by the retrieval itself: a name
// where something already is (what an interrupted run left, or a link someone planted in a shared folder)
// is cleared first when it may be, and is never written through. Both are removed when the retrieval
// ends, whatever happened. They hold the HSM's log: only their owner reads them.
struct TemporaryFiles {
  std::string text, zip;
  int text_fd = -1, zip_fd = -1;
  explicit TemporaryFiles(const std::string& target) : text(target + ".kelcon.tmp"), zip(target + ".kelcon.tmp.zip") {}
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;
  ~TemporaryFiles() {
    for (auto [fd, name] : {std::pair{text_fd, &text}, std::pair{zip_fd, &zip}}) {
      if (fd < 0) continue;
      close(fd);
      unlink(name->c_str());
    }
  }
  // Makes the file at `name`; false when it cannot be made.
  static bool Make(const std::string& name, int* fd) {
    unlink(name.c_str());
    *fd = qelvo::CreateNewFile(name, 0600, O_RDWR);
    return *fd >= 0;
  }
  // Makes both, or prints "Error opening the file." with the name that could not be made.
  bool MakeBoth() {
    for (auto [name, fd] : {std::pair{&text, &text_fd}, std::pair{&zip, &zip_fd}}) {
      if (!Make(*name, fd)) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s [%s]\n", kFileOpenErrorText, name->c_str());
        return false;
      }
    }
    return true;
  }
};

// A stdio stream of its own over a temporary file (1 MiB buffer); null when it cannot be had.
FILE* StreamOver(int fd) {
  int own = fd >= 0 ? dup(fd) : -1;
  FILE* file = own >= 0 ? fdopen(own, "w+b") : nullptr;
  if (file == nullptr && own >= 0) close(own);
  return file;
}

// The result of a download: the library's code, and whether the session can still be used.
struct Download {
  int32_t rv = 0;
  bool local_failure = false;  // the local file could not be written
  bool session_broken = false; // the stream stopped half-way: the connection is out of step
};

// Streams a log range into the temporary file `fd`. A local write failure still reads the stream to its
// end, so that the console's session stays in step.
Download FetchHsmLogToFile(HSESSIONCTX session, int fd, DownloadKind kind, bool progress) {
  Download result;
  FILE* file = StreamOver(fd);
  if (file == nullptr) {
    result.rv = 1;
    result.local_failure = true;
    return result;
  }
  std::vector<char> stdio_buffer(kPiece);
  setvbuf(file, stdio_buffer.data(), _IOFBF, stdio_buffer.size());
  HSM_LOG_CTX* context = nullptr;
  result.rv = DGetHSMLogInit(session, 0, RangeEnd(kind), &context, 0);
  if (result.rv == 0) {
    std::vector<uint8_t> piece(kPiece);
    for (;;) {
      uint32_t len = kPiece;
      int32_t rv = DGetHSMLogCont(context, piece.data(), &len);
      if (rv != 0) {
        result.rv = rv;
        result.session_broken = true;
        break;
      }
      if (len == 0) break;
      if (!result.local_failure && std::fwrite(piece.data(), 1, len, file) != len) result.local_failure = true;
      if (progress) PrintProgressDot(kDotsPerPiece);
    }
    DGetHSMLogEnd(&context);
  }
  if (std::fclose(file) != 0) result.local_failure = true;
  if (result.rv == 0 && result.local_failure) result.rv = 1;
  return result;
}

// The log's lines dated on or after `days` days before today, newest first, into the temporary file `fd`.
Download DownloadRecentLogLines(HSESSIONCTX session, int days, int fd, bool progress) {
  Download result;
  time_t now = time(nullptr) - static_cast<time_t>(days) * 86400;
  struct tm threshold_tm{};
  localtime_r(&now, &threshold_tm);
  time_t threshold = CalendarDay(threshold_tm);
  FILE* file = StreamOver(fd);
  if (file == nullptr) {
    result.rv = 1;
    result.local_failure = true;
    return result;
  }
  uint32_t size = 0;
  result.rv = DGetStatLogSize(session, &size);
  if (result.rv == 0 && size != 0) {
    auto read = [&](uint64_t offset, uint32_t count, std::string* data) {
      return ReadLogRange(session, static_cast<uint32_t>(offset), count, data);
    };
    auto visit = [&](std::string_view line) {
      if (line.empty()) return true;
      struct tm when{};
      ParseLogLineTime(line, &when);
      if (CalendarDay(when) < threshold) return false;
      if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fputc('\n', file) == EOF) {
        result.local_failure = true;
        return false;
      }
      return true;
    };
    auto dot = [&] {
      if (progress) PrintProgressDot(kDotsPerPiece);
    };
    result.rv = WalkLinesBackward(size, kPiece, read, visit, dot);
  }
  if (std::fclose(file) != 0) result.local_failure = true;
  if (result.rv == 0 && result.local_failure) result.rv = 1;
  return result;
}

int ChooseLogInterval(struct tm* start, struct tm* end);

// A downloaded archive, as the HSM sent it, put in place whole.
int32_t PutArchiveInPlace(const std::string& downloaded, const std::string& target) {
  if (std::rename(downloaded.c_str(), target.c_str()) != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s [%s]\n", kFileOpenErrorText, target.c_str());
    return 1;
  }
  std::printf("\n\n%s\n", "Logs successfully retrieved.");
  return 0;
}

void PrintDates(const struct tm& first, const struct tm& last) {
  char from[32], to[32];
  std::strftime(from, sizeof from, "%Y-%b-%d", &first);
  std::strftime(to, sizeof to, "%Y-%b-%d", &last);
  std::printf("%s%s to %s\n\n", "Interval : ", from, to);
}

// Reports a failed download. A stream that stopped half-way leaves the session out of step: the console
// then ends as it does when its session is gone.
int32_t DownloadFailed(const Download& d) {
  if (d.local_failure && !d.session_broken) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s %s\n", kReceiveError, "The local file could not be written.");
    return 1;
  }
  PrintLibError(kReceiveError, d.rv);
  if (d.session_broken) return d.rv < 0 ? d.rv : -1;
  return d.rv;
}

int32_t RetrieveLogs(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  uint32_t size = 0;
  int32_t rv = DGetStatLogSize(session, &size);
  if (rv != 0) {
    PrintLibError(kLogParamError, rv);
    return rv;
  }
  char readable[32];
  std::printf("%s%u %s (%s).\n", "Log size : ", size, "bytes", FormatByteSize(size, readable));
  if (size == 0) return 0;
  struct tm first{}, last{};
  rv = ReadFirstLogDate(session, &first);
  if (rv == 0) rv = ReadLastLogDate(session, &last);
  if (rv != 0) {
    PrintLibError(kLogParamError, rv);
    return rv;
  }
  first.tm_hour = first.tm_min = first.tm_sec = 0;
  last.tm_hour = last.tm_min = last.tm_sec = 0;
  PrintDates(first, last);
  if (AskYesNoDefault("Retrieve logs (y/[n]): ", 0) != 1) return PrintCancelled();

  int days = -1;  // -1: no day filter
  bool interval = false;
  struct tm start{}, end{};
  if (AskYesNoDefault("Filter interval (y/[n]): ", 0) == 1) {
    std::printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n 5 - %s\n 6 - %s\n\n", "Today", "Last 2 days", "Last 3 days",
                "Last 7 days", "Last 30 days", "Choose interval");
    int option = 0;
    if (int r = ReadOptionNumber(1, 6, &option); r != 0) {
      PrintCancelled();
      return r;
    }
    static const int kDaysBack[] = {0, 1, 2, 6, 29};
    if (option <= 5) {
      days = kDaysBack[option - 1];
    } else {
      if (ChooseLogInterval(&start, &end) != 1) {
        std::fflush(stdout);
        std::fprintf(stderr, "\n%s\n", "Invalid date format.");
        return 1;
      }
      interval = true;
    }
  }
  bool zip = false;
  if (days < 0 && IsHsmFirmwareAtLeast(session, "3.7.2.12", nullptr)) {
    zip = AskYesNoDefault("Zip log in HSM before retrieving (y/[n]): ", 0) == 1;
  }
  char path[1025] = {};
  if (ReadInputLine(zip ? "Local file to save zipped logs: " : "Local file to save logs: ", path, sizeof path) != 0) {
    return PrintCancelled();
  }
  bool unzip = zip && AskYesNoDefault("Unzip log file now (y/[n]): ", 0) == 1;
  if (ConfirmOverwrite(path) != 1) return PrintCancelled();
  const std::string target = path;
  TemporaryFiles temporary(target);
  if (!temporary.MakeBoth()) return 1;

  Download download;
  if (days >= 0) {
    download = DownloadRecentLogLines(session, days, temporary.text_fd, true);
  } else if (zip) {
    download = FetchHsmLogToFile(session, temporary.zip_fd, DownloadKind::kZippedLog, true);
  } else {
    download = FetchHsmLogToFile(session, temporary.text_fd, DownloadKind::kText, true);
  }
  if (download.rv != 0) return DownloadFailed(download);

  if (zip && !unzip) return PutArchiveInPlace(temporary.zip, target);
  if (unzip) {
    qelvo_common::ZipResult z =
        qelvo_common::ExtractZipMember(temporary.zip, "vlx_appliance.log", temporary.text, kMaxUnzipped);
    if (z != qelvo_common::ZipResult::kOk) {
      std::fflush(stdout);
      std::fprintf(stderr, "\n%s %s (%d)\n", "Error unzipping logs.", qelvo_common::ZipResultText(z), 1);
      return 1;
    }
  }
  if (FileIsEmpty(temporary.text)) {
    std::printf("\n\n%s\n", "No logs found for the requested period.");
    return 0;
  }
  if (days >= 0) {
    rv = ReverseFormatLogFile(temporary.text, target, true);
  } else if (interval) {
    bool has_start = start.tm_mday != 0, has_end = end.tm_mday != 0;
    rv = FormatLogFile(temporary.text, has_start ? &start : &first, has_end ? &end : &last, target, true);
  } else {
    rv = FormatLogFile(temporary.text, nullptr, nullptr, target, true);
  }
  if (rv != 0) {
    PrintLibError("Error formatting logs.", rv);
    return rv;
  }
  std::printf("\n\n%s\n", "Logs successfully retrieved.");
  return 0;
}

int32_t ClearLogs(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  uint32_t size = 0;
  int32_t rv = DGetStatLogSize(session, &size);
  if (rv != 0) {
    PrintLibError(kLogParamError, rv);
  } else {
    char readable[32];
    std::printf("%s %u %s (%s).\n\n", "Log size :", size, "bytes", FormatByteSize(size, readable));
  }
  const char* box[] = {"Warning", "\n", "If the logs are cleared you will not be able to recover them later.", ""};
  PrintTitleBox('*', box);
  if (AskYesNoDefault("Confirm clearing logs (y/[n]): ", 0) != 1) return PrintCancelled();
  rv = DTruncateLog(session);
  return ReportOutcome(rv, "Error clearing logs.", "Logs successfully cleared.");
}

int32_t RetrieveHardwareLogs(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  if (AskYesNoDefault("Retrieve logs (y/[n]): ", 0) != 1) return PrintCancelled();
  char path[1025] = {};
  if (ReadInputLine("Local file to save zipped logs: ", path, sizeof path) != 0) return PrintCancelled();
  // Downloaded beside the file and put in place whole once it has all arrived.
  std::string target = path;
  TemporaryFiles temporary(target);
  if (!TemporaryFiles::Make(temporary.zip, &temporary.zip_fd)) {
    Download none;
    none.rv = 1;
    none.local_failure = true;
    return DownloadFailed(none);
  }
  Download download = FetchHsmLogToFile(session, temporary.zip_fd, DownloadKind::kZippedHardware, true);
  if (download.rv != 0) return DownloadFailed(download);
  return PutArchiveInPlace(temporary.zip, target);
}

// The start and end dates of "Choose interval": 1 when both answers are usable (an empty answer leaves its
// date unset, all fields zero).
int ChooseLogInterval(struct tm* start, struct tm* end) {
  *start = tm{};
  *end = tm{};
  char text[1025] = {};
  if (ReadInputLine("Start date (YYYY/MM/DD or ENTER to none) : ", text, sizeof text) == 0 &&
      ParseDateFilter(text, start, kDateStart) != 0) {
    return 0;
  }
  std::memset(text, 0, sizeof text);
  if (ReadInputLine("End date (YYYY/MM/DD or ENTER to none) : ", text, sizeof text) == 0 &&
      ParseDateFilter(text, end, kDateEnd) != 0) {
    return 0;
  }
  return 1;
}

}  // namespace

int32_t ReadFirstLogDate(HSESSIONCTX session, struct tm* when) {
  *when = tm{};
  uint32_t size = 0;
  int32_t rv = DGetStatLogSize(session, &size);
  if (rv != 0 || size == 0) return rv;
  std::string head;
  rv = ReadLogRange(session, 0, size < kFirstLinesBytes ? size : kFirstLinesBytes, &head);
  if (rv == 0) ParseLogLineTime(head, when);
  return rv;
}

int32_t ReadLastLogDate(HSESSIONCTX session, struct tm* when) {
  *when = tm{};
  uint32_t size = 0;
  int32_t rv = DGetStatLogSize(session, &size);
  if (rv != 0 || size == 0) return rv;
  uint32_t first = size > kLastLinesBytes ? size - kLastLinesBytes : 0;
  std::string tail;
  rv = ReadLogRange(session, first, size - first, &tail);
  if (rv != 0) return rv;
  size_t end = tail.rfind('\n');
  if (end == std::string::npos) return 0;
  size_t begin = end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
  if (begin == std::string::npos) {
    // A line that starts at the piece's first byte may be cut, unless the piece is the whole log.
    if (first != 0) return 0;
    begin = 0;
  } else {
    ++begin;
  }
  ParseLogLineTime(std::string_view(tail).substr(begin, end - begin), when);
  return 0;
}

REGISTER_CONSOLE_HANDLER("hsm.retrieve_logs", RetrieveLogs);
REGISTER_CONSOLE_HANDLER("hsm.clear_logs", ClearLogs);
REGISTER_CONSOLE_HANDLER("hsm.hardware_logs", RetrieveHardwareLogs);

}  // namespace kelcon
