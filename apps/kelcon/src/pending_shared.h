// TEMPORARY: stand-ins for the shared readers that land on main with the Keys/Objects family; removed at
// that merge.
#pragma once
#include <cstdint>
#include <ctime>
namespace kelcon {
// Declares the prompts, pickers and key queries that the console's test handlers call. Most
// readers return 0 for success and the bool pickers return true, so the two kinds of result must
// not be tested alike. Outputs are written through the caller's pointers.
int ReadDecimal(const char* prompt, int32_t* value);
const char* PartitionPermissionsText(uint32_t mask);
int ParseDateFilter(const char* text, struct tm* date, int mode);
}  // namespace kelcon
namespace kelcon {
bool ChooseHashAlgorithm(uint32_t* alg_id, int ec_flag);
// `session` is an HSESSIONCTX passed as a plain pointer.
int32_t GetObjectAlgId(void* session, const char* name, uint32_t* alg_id);
bool IsEdOrAlg354(uint32_t alg_id);
}  // namespace kelcon
#include "qelvolib.h"
namespace kelcon {
void AskExportable(uint32_t* flags);
void PrintKeySummary(HKEYCTX key, const char* name);
int OutputBuffer(const char* prompt, const uint8_t* data, uint32_t length, int print_type);
int OutputBufferDefault(const uint8_t* data, uint32_t length, int print_type);
int ReadHexBytes(const char* prompt, uint8_t* out, size_t n);
// 0 on success; 1 and 3 are separate failures.
int ReadPasswordConfirmed(char* dest, const char* prompt, size_t size, size_t min_len);
bool ChooseRsaKeySize(uint32_t* alg_id);
int ChooseEccCurve(uint32_t* alg_id);
int32_t PrintCertCaSerial(const uint8_t* cert, uint32_t length);
// Any output pointer may be null when that value is not wanted.
int32_t GetKeyInfo(HSESSIONCTX session, const char* name, uint32_t* alg_id, uint32_t* temporary, uint32_t* read_lock,
                   uint32_t* encrypted, uint32_t* blocked);
const char* AlgIdToName(uint32_t alg_id);
}  // namespace kelcon
