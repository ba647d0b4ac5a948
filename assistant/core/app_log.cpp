/*
 * Builds the assistant's log lines and appends them to one file that is opened and closed again
 * for each line, so no handle is shared between threads. WriteAppLog expands the caller's format
 * first, then under the lock takes the time, has FormatLogLine build the line and hands it to
 * AppendLine. StartAppLog and StopAppLog write their own lines through the same path.
 */
#include "core/app_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "places/places.h"
#include "core/util/text.h"
#include "qelvo_common/log_file.h"

namespace fennik {
namespace {

std::mutex &LogLock() {
  static std::mutex *lock = new std::mutex;  // never destroyed: threads may log during exit
  return *lock;
}

const char *LevelText(uint32_t level) {
  switch (level) {
    case kErro: return "Erro";
    case kAtencao: return "Atencao";
    case kInfo: return "Info";
    case kDesconhecido: return "Desconhecido";
    default: return "";
  }
}

bool AppendLine(const std::string &line) {
  FILE *f = qelvo::OpenLogFile(AppLogPath().c_str());
  if (f == nullptr) return false;
  // Writing to the descriptor skips stdio's buffer, so the line goes out in a single call; a
  // partial write counts as failure.
  ssize_t n = write(fileno(f), line.data(), line.size());
  fclose(f);
  return n == static_cast<ssize_t>(line.size());
}

}  // namespace

std::string AppLogPath() {
  std::string folder = qelvo::places::ZuberaFolder(qelvo::places::Folder::kAppData);
  return folder.empty() ? folder : folder + "/assistentefennik.log";
}

std::string FormatLogLine(uint32_t level, const std::string &message, const struct tm &when, unsigned long thread_id) {
  char prefix[128];
  // tm_mon counts from 0 and tm_year from 1900, so March 2024 arrives as 2 and 124.
  snprintf(prefix, sizeof prefix, "%02d/%02d/%04d %02d:%02d:%02d [%lx] [%s] ", when.tm_mday, when.tm_mon + 1,
           when.tm_year + 1900, when.tm_hour, when.tm_min, when.tm_sec, thread_id, LevelText(level));
  std::string line = WideToNarrow(prefix) + WideToNarrow(message);
  // The cut leaves room for CR LF: at most 4093 bytes of prefix and message.
  if (line.size() > kMaxLogLine - 2) line.resize(kMaxLogLine - 2);
  return line + "\r\n";
}

bool WriteAppLog(uint32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up a va_list, so it works on a copy and the real formatting keeps the original.
  va_copy(copy, args);
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  if (needed > 0) vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);

  std::lock_guard<std::mutex> guard(LogLock());
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return AppendLine(FormatLogLine(level, message, local, static_cast<unsigned long>(syscall(SYS_gettid))));
}

bool StartAppLog() {
  {
    // The block releases the lock before WriteAppLog takes it again; std::mutex is not recursive,
    // so holding it would hang here.
    std::lock_guard<std::mutex> guard(LogLock());
    FILE *f = qelvo::OpenLogFile(AppLogPath().c_str());
    if (f == nullptr) return false;
    fclose(f);
  }
  WriteAppLog(kInfo, "Log iniciado");
  return true;
}

void StopAppLog() { WriteAppLog(kInfo, "Log parado"); }

}  // namespace fennik
