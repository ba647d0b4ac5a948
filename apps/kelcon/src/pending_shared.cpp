// TEMPORARY: see pending_shared.h.
#include "pending_shared.h"

#include <cstdlib>

#include "console_io.h"
namespace kelcon {
int ReadDecimal(const char* prompt, int32_t* value) {
  char text[32] = {};
  if (ReadInputLine(prompt, text, sizeof text) != 0) return 1;
  *value = std::atoi(text);
  return 0;
}
const char* PartitionPermissionsText(uint32_t) { return "None"; }
int ParseDateFilter(const char*, struct tm*, int) { return -1; }
}  // namespace kelcon
