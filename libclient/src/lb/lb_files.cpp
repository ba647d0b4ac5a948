// Load-balance list files: "host port" pairs separated by white space, at most 16 pairs per file.
//
// Words are read with bounded widths: a host word over 127 characters, a missing or non-numeric port,
// or a 17th pair rejects the file.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lb/lb.h"
#include "lb/lb_internal.h"
#include "lifecycle.h"
#include "log.h"
#include "seams.h"
#include "settings.h"

namespace qelvo {
namespace {

constexpr size_t kMaxListText = 2048;
constexpr size_t kMaxHostWord = 127;
constexpr size_t kMaxPortWord = 16;

std::atomic<int64_t> g_last_read_ms{0};

enum class Word { kNone, kOk, kTooLong };

// Reads the next white-space-separated word of at most `max` characters into `out` (NUL-terminated,
// max + 1 bytes). A longer word is reported as soon as its length passes `max`, without reading on (the
// file is rejected then, and a file without an end such as a device must not keep the reading going).
// A NUL byte ends nothing: it makes the word invalid the same way.
Word ReadWord(FILE *f, char *out, size_t max) {
  int c;
  do {
    c = fgetc(f);
  } while (c != EOF && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'));
  if (c == EOF) return Word::kNone;
  size_t n = 0;
  for (; c != EOF && !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'); c = fgetc(f)) {
    if (n == max || c == '\0') {
      out[n] = '\0';
      return Word::kTooLong;
    }
    out[n++] = static_cast<char>(c);
  }
  out[n] = '\0';
  return Word::kOk;
}

// A decimal integer (optional sign) filling the whole word and fitting 32 bits.
bool ParsePort(const char *word, int32_t *port) {
  errno = 0;
  char *end = nullptr;
  long v = strtol(word, &end, 10);
  if (end == word || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *port = static_cast<int32_t>(v);
  return true;
}

// Reads one file into `list`. False (logged) when the file cannot be opened or holds a bad entry.
bool ReadListFile(const std::string &path, size_t set_index, std::vector<LB_SERVER_ENTRY> *list) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) {
    QLOG_ERROR(nullptr, "Can't open Load balance list file.", D_INVALID_PARAM,
               "load_balance_set_count=%d load_balance_file_path=%s", static_cast<int>(set_index), path.c_str());
    return false;
  }
  bool ok = true;
  for (;;) {
    char host[kMaxHostWord + 1];
    char port_word[kMaxPortWord + 1];
    Word hw = ReadWord(f, host, kMaxHostWord);
    if (hw == Word::kNone) break;
    if (list->size() == LB_MAX_SERVERS) {
      QLOG_ERROR(nullptr, "Too many server entries in load balance list.", D_INVALID_PARAM,
                 "load_balance_file_path=%s", path.c_str());
      ok = false;
      break;
    }
    LB_SERVER_ENTRY e{};
    int32_t port = 0;
    Word pw = hw == Word::kOk ? ReadWord(f, port_word, kMaxPortWord) : Word::kNone;
    if (hw != Word::kOk || pw != Word::kOk || !ParsePort(port_word, &port)) {
      QLOG_ERROR(nullptr, "Invalid server information.", D_INVALID_PARAM, "load_balance_file_path=%s index=%d",
                 path.c_str(), static_cast<int>(list->size()));
      ok = false;
      break;
    }
    memcpy(e.host, host, strlen(host) + 1);
    e.port = port;
    QLOG_DEBUG(nullptr, nullptr, "server_address=\"%s\" port_number=%d index=%d", e.host, e.port,
               static_cast<int>(list->size()));
    if (!CheckLoadBalanceEntry(e)) {
      QLOG_ERROR(nullptr, "Invalid server information.", D_INVALID_PARAM, "load_balance_file_path=%s index=%d",
                 path.c_str(), static_cast<int>(list->size()));
      ok = false;
      break;
    }
    list->push_back(e);
  }
  fclose(f);
  return ok;
}

}  // namespace

int64_t LbLastReadMs() { return g_last_read_ms.load(); }
void LbSetLastReadMs(int64_t ms) { g_last_read_ms.store(ms); }

bool ReadLoadBalancingLists(const std::string &files, LbListSet *lists) {
  g_last_read_ms.store(seams::NowMs());
  if (!lists) {
    QLOG_ERROR(nullptr, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return false;
  }
  lists->clear();
  if (files.size() > kMaxListText) {
    QLOG_ERROR(nullptr, "Load balance list path is too long.", D_INVALID_PARAM, "path_len=%zu", files.size());
    return false;
  }
  size_t pos = 0;
  while (pos <= files.size() && lists->size() < LB_MAX_LISTS) {
    size_t end = files.find(';', pos);
    if (end == std::string::npos) end = files.size();
    std::string part = files.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    std::vector<LB_SERVER_ENTRY> list;
    if (!ReadListFile(part, lists->size(), &list)) return false;
    lists->push_back(std::move(list));
  }
  return true;
}

bool StartLoadBalancingSystem(const std::string &files) {
  QLOG_ENTRY(nullptr, "load_balance_list_path=\"%s\"", files.c_str());
  LbListSet lists;
  if (!ReadLoadBalancingLists(files, &lists)) {
    QLOG_ERROR(nullptr, "Can't read Load balance list file(s).", D_INVALID_PARAM, "load_balance_file_path=%s",
               files.c_str());
    return false;
  }
  if (!SetLoadBalancingLists(std::move(lists))) {
    QLOG_ERROR(nullptr, "Can't set hsm lists into load balance system.", D_INVALID_PARAM,
               "load_balance_file_path=%s", files.c_str());
    return false;
  }
  return true;
}

void LoadBalanceStart(const std::string &list_files) { StartLoadBalancingSystem(list_files); }

void LoadBalanceStop() {
  std::lock_guard lock(CacheLock());
  StopLoadBalancingSystemLocked();
  PublishListsLocked();
}

}  // namespace qelvo
