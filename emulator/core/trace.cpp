/*
 * Formats a printf-style line, cut to 1023 characters, and writes it with a prefix to standard
 * error, but only while an atomic flag is on.
 */
#include "core/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace hsmemu {

namespace {
std::atomic<bool> g_verbose{false};
}

void SetVerbose(bool on) { g_verbose.store(on); }
bool Verbose() { return g_verbose.load(std::memory_order_relaxed); }

void Trace(const char* format, ...) {
  if (!Verbose()) return;
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  std::fprintf(stderr, "hsm-emulator: %s\n", line);
}

}  // namespace hsmemu
