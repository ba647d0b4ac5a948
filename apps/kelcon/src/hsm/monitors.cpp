// The HSM monitors: log events as they happen, open sessions and resource use, refreshed until Ctrl+C.
// Ctrl+C is caught only while a refreshing monitor runs, by a handler that does nothing but set a flag;
// the monitor looks at it between refreshes. In the events monitor Ctrl+C keeps its default and ends the
// program (the terminal is in its ordinary mode there, so nothing needs restoring).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "menu.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

constexpr const char* kStatsError = "Error showing statistics.";

std::atomic<int> cancel_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the Ctrl+C flag is written from a signal handler");
struct sigaction previous_interrupt;
bool handler_installed = false;

void ConsoleCtrlHandler(int) { cancel_requested.store(1); }

void EnableCtrlCCancel() {
  if (handler_installed) return;
  struct sigaction action{};
  action.sa_handler = ConsoleCtrlHandler;
  // A Ctrl+C during a request must not break the request: interrupted calls resume.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  cancel_requested.store(0);
  if (sigaction(SIGINT, &action, &previous_interrupt) == 0) handler_installed = true;
}

void DisableCtrlCCancel() {
  if (!handler_installed) return;
  sigaction(SIGINT, &previous_interrupt, nullptr);
  handler_installed = false;
}

int IsCancelRequested() { return cancel_requested.exchange(0) != 0 ? 1 : 0; }

// Waits the given time; a Ctrl+C ends the wait early (the monitor then stops at once).
void SleepMs(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (cancel_requested.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Events -------------------------------------------------------------------------------------------

void PrintLogEventLine(const char* line, void*, int32_t is_final) {
  if (is_final) return;
  std::string text(line);
  std::vector<char> out(text.size() + 16 > 3072 ? text.size() + 16 : 3072, '\0');
  if (DLogLineFormat(text.c_str(), out.data()) == 0) {
    std::string shown(out.data());
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    std::printf("%s\n", shown.c_str());
  } else {
    std::printf("Log line discarded. Could not be parsed.\n");
  }
  std::fflush(stdout);
}

int32_t MonitorEventsItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  DisableCtrlCCancel();
  signal(SIGINT, SIG_DFL);
  std::printf("%s\n\n", "Press Control+C to exit...");
  std::fflush(stdout);
  return DGetLogEvents(session, PrintLogEventLine, nullptr);
}

// ---- Sessions -----------------------------------------------------------------------------------------

struct SessionListContext {
  int count = 0;
  int64_t now = 0;
};

void PrintUserSessionEntry(uint32_t start_time, const char* text, void* context, int32_t is_final) {
  if (is_final) return;
  auto* list = static_cast<SessionListContext*>(context);
  // The HSM's text: user, ", id: ", the number, ", tls: ", y or n, ", ", the client address.
  char user[17] = {};
  int id = -1;
  char tls = 'z';
  char address[32] = {};
  std::sscanf(text, "%16[^,], id: %d, tls: %c, %31s", user, &id, &tls, address);
  double seconds = difftime(static_cast<time_t>(list->now), static_cast<time_t>(start_time));
  std::printf("%17s  %-3d  %-2c %8.f  %s\n", address, id, tls, seconds, user);
  ++list->count;
}

int32_t MonitorSessionsItem(HSESSIONCTX session, MenuItem* item) {
  for (;;) {
    PrintScreenHead(item);
    EnableCtrlCCancel();
    std::printf("%s\n\n", "Press Control+C to cancel");
    std::printf("%-18s %-3s %-3s %-9s %s\n", "          IP", "id", "tls", "duration", "user");
    std::printf("%s\n", std::string(77, '-').c_str());
    SessionListContext list;
    uint64_t now = 0;
    uint32_t len = sizeof now;
    int32_t final_flag = 0;
    int32_t rv = DGetHsmInfo(session, &final_flag, HI_CURRENT_DATE, reinterpret_cast<uint8_t*>(&now), &len, 0);
    list.now = static_cast<int64_t>(now);
    if (rv == 0) rv = DListUserSessions(session, PrintUserSessionEntry, &list);
    if (rv != 0) {
      PrintLibError(kStatsError, rv);
      DisableCtrlCCancel();
      std::printf("\n");
      return rv;
    }
    std::printf("\n%s: %02d\n", "Total", list.count);
    std::fflush(stdout);
    SleepMs(3000);
    if (IsCancelRequested()) {
      DisableCtrlCCancel();
      std::printf("\n");
      return 0;
    }
  }
}

// ---- Resources ----------------------------------------------------------------------------------------

int Percent(uint32_t used, uint32_t total) {
  return total == 0 ? 0 : static_cast<int>(static_cast<double>(used) / total * 100);
}

int32_t MonitorResourcesItem(HSESSIONCTX session, MenuItem* item) {
  EnableCtrlCCancel();
  for (;;) {
    PrintScreenHead(item);
    std::printf("%s\n\n", "Press Control+C to cancel");
    uint32_t sessions = 0, cpu = 0, unit = 0, mem_total = 0, mem_used = 0, swap_total = 0, swap_used = 0;
    int32_t rv = DGetStatInfo(session, &sessions, &cpu, &unit, &mem_total, &mem_used, &swap_total, &swap_used);
    if (rv != 0) {
      PrintLibError(kStatsError, rv);
      DisableCtrlCCancel();
      std::printf("\n");
      return rv;
    }
    if (swap_total != 0) {
      std::printf("%-18s %-21s %-21s %-13s\n", "Sessions", "CPU (%)", "Memory (%)", "Swap (%)");
      std::printf("%-18u %-21u %-21d %-13d\n", sessions, cpu, Percent(mem_used, mem_total),
                  Percent(swap_used, swap_total));
    } else {
      std::printf("%-18s %-21s %-21s\n", "Sessions", "CPU (%)", "Memory (%)");
      std::printf("%-18u %-21u %-21d\n", sessions, cpu, Percent(mem_used, mem_total));
    }
    std::fflush(stdout);
    SleepMs(1000);
    if (IsCancelRequested()) {
      DisableCtrlCCancel();
      std::printf("\n");
      return 0;
    }
  }
}

}  // namespace

REGISTER_CONSOLE_HANDLER("hsm.monitor_events", MonitorEventsItem);
REGISTER_CONSOLE_HANDLER("hsm.monitor_sessions", MonitorSessionsItem);
REGISTER_CONSOLE_HANDLER("hsm.monitor_resources", MonitorResourcesItem);

}  // namespace kelcon
