// TEMPORARY: see pending_shared.h.
#include "pending_shared.h"

#include <cstdio>
#include <cstdlib>

#include "console_io.h"
namespace kelcon {
// Small versions of the console's shared prompts, pickers and key queries. The readers take a line
// through ReadInputLine or ReadPassword and answer with a return code, the key queries open a
// named key, read its parameters and close it within the same call, and OutputBuffer sends bytes
// to a local file or to the screen. Some pickers give one fixed answer. Results leave through the
// caller's pointers, and nothing is kept between calls.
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
  // Indexed by the menu number less one: option 3 gives ids[2], which is 7, and option 4 gives
  // ids[3], which is 4, the SHA-256 id in kHashKnownAnswers.
  static const uint32_t ids[] = {1, 2, 7, 4, 5, 6, 8, 9, 10, 11};
  if (v < 1 || v > 10) return false;
  *alg_id = ids[v - 1];
  return true;
}
// Prints nothing on failure, unlike GetKeyInfo, so the caller reports the code.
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
#include <cstring>
#include "qelvo_common/hex.h"
namespace kelcon {
void AskExportable(uint32_t* flags) {
  if (AskYesNo("Exportable (y/[n]):") == 1) *flags |= 1;
}
void PrintKeySummary(HKEYCTX, const char* name) { std::printf("Key %s\n\n", name); }
// print_type matters only on screen: 2 prints characters, other values two hex digits a byte, and
// 3 also ends the line. A file gets the bytes unchanged.
int OutputBuffer(const char* prompt, const uint8_t* data, uint32_t length, int print_type) {
  char path[256] = {};
  if (ReadInputLine(prompt ? prompt : "Output File (local) (ENTER to dump on screen) : ", path, sizeof path) == 0) {
    return WriteLocalFile(path, data, length, "wb");
  }
  std::printf("\n");
  for (uint32_t i = 0; i < length; ++i) std::printf(print_type == 2 ? "%c" : "%02X", data[i]);
  if (print_type == 3) std::printf("\n");
  return 0;
}
int OutputBufferDefault(const uint8_t* data, uint32_t length, int print_type) {
  return OutputBuffer(nullptr, data, length, print_type);
}
int ReadHexBytes(const char* prompt, uint8_t* out, size_t n) {
  char text[512] = {};
  if (ReadInputLine(prompt, text, 2 * n + 2) != 0) return 1;
  if (std::strlen(text) % 2 == 0) qelvo::HexStringToBytes(text, out);
  return 0;
}
// Returns 0 on a match, 1 when the first entry is empty and 3 when the entries differ; dest is
// written only on a match.
int ReadPasswordConfirmed(char* dest, const char* prompt, size_t size, size_t) {
  char a[129] = {}, b[129] = {};
  std::printf("%s", prompt);
  if (ReadPassword(a, sizeof a) == 0) return 1;
  std::printf("\nConfirm password: ");
  ReadPassword(b, sizeof b);
  if (std::strcmp(a, b) != 0) return 3;
  std::snprintf(dest, size, "%s", a);
  return 0;
}
bool ChooseRsaKeySize(uint32_t* alg_id) { *alg_id = 6; return true; }
int ChooseEccCurve(uint32_t* alg_id) { *alg_id = 30; return 0; }
int32_t PrintCertCaSerial(const uint8_t* cert, uint32_t length) {
  P2C_SPB_CERT_INFO info{};
  int32_t rv = DCert2CertInfo(cert, length, 1, &info, 0);
  if (rv == 0) std::printf("CA: %s, SN: %s\n", info.cert_type, info.serial);
  DFree(info.public_key);
  return rv;
}
int32_t GetKeyInfo(HSESSIONCTX session, const char* name, uint32_t* alg_id, uint32_t* temporary, uint32_t* read_lock,
                   uint32_t* encrypted, uint32_t* blocked) {
  HKEYCTX key = nullptr;
  int32_t rv = DGetUserKey(session, name, 0, &key);
  uint32_t* outs[] = {alg_id, temporary, read_lock, encrypted, blocked};
  uint32_t params[] = {DKP_ALGID, DKP_TEMPORARY_KEY, DKP_READ_LOCK, DKP_ENCRYPTED, DKP_BLOCKED};
  // A null output pointer skips its parameter. The first error ends the loop, so the outputs after
  // it keep the caller's values.
  for (int i = 0; rv == 0 && i < 5; ++i) {
    if (outs[i] == nullptr) continue;
    uint32_t len = 4;
    rv = DGetKeyParam(key, params[i], outs[i], &len, 0);
  }
  if (rv != 0) PrintLibError("Error accessing key.", rv);
  if (key != nullptr) DDestroyKey(&key, 0);
  return rv;
}
const char* AlgIdToName(uint32_t) { return "x509"; }
}  // namespace kelcon
