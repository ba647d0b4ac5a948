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
namespace kelcon {
bool ChooseHashAlgorithm(uint32_t* alg_id, int ec_flag);
int32_t GetObjectAlgId(void* session, const char* name, uint32_t* alg_id);
bool IsEdOrAlg354(uint32_t alg_id);
}  // namespace kelcon
