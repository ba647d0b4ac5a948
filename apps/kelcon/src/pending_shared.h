// TEMPORARY: stand-ins for the shared readers that land on main with the Keys/Objects family; removed at
// that merge.
#pragma once
#include <cstdint>
#include <ctime>
namespace kelcon {
int ReadDecimal(const char* prompt, int32_t* value);
const char* PartitionPermissionsText(uint32_t mask);
int ParseDateFilter(const char* text, struct tm* date, int mode);
}  // namespace kelcon
