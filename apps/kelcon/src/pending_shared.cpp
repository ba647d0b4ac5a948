// TEMPORARY: see pending_shared.h.
#include "pending_shared.h"

#include <cstdio>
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
#include "qelvolib.h"
namespace kelcon {
bool ChooseHashAlgorithm(uint32_t* alg_id, int) {
  int v = 0;
  std::printf("Hash :\n 1 - MD5\n 4 - SHA-256\nOption : ");
  if (ReadOptionNumber(1, 10, &v) != 0) return false;
  static const uint32_t ids[] = {1, 2, 7, 4, 5, 6, 8, 9, 10, 11};
  if (v < 1 || v > 10) return false;
  *alg_id = ids[v - 1];
  return true;
}
int32_t GetObjectAlgId(void* session, const char* name, uint32_t* alg_id) {
  HKEYCTX key = nullptr;
  int32_t rv = DGetUserKey(static_cast<HSESSIONCTX>(session), name, 0, &key);
  if (rv != 0) return rv;
  uint32_t len = 4;
  rv = DGetKeyParam(key, DKP_ALGID, alg_id, &len, 0);
  DDestroyKey(&key, 0);
  return rv;
}
bool IsEdOrAlg354(uint32_t alg_id) { return alg_id == 201 || alg_id == 202 || alg_id == 354; }
}  // namespace kelcon
