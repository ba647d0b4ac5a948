// Shared pieces of the key, blob, hash and signature entry points.
#include "provider_state.h"

#include "capi/crypt_api.h"
#include "qelvocsp/config_bag.h"
#include "qelvocsp/csp_log.h"
#include "report.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>

namespace qelvocsp {
namespace {

// Supplies the entry points with their context, their container keys and a few values common to
// the process. Opening a key goes from container and key spec to a name in the settings, then to
// the HSM. Storing goes the other way and takes the new HSM key back if the settings cannot record
// it. The two atomics are independent: each read or write is whole, but the pair is not updated
// together.
std::atomic<uint32_t> g_mode_bits{0};
std::atomic<uint32_t> g_effective_key_length{0};

}  // namespace

// Both ways to fail are reported inside, so a caller that gets null just returns FALSE.
ProviderContext *EnterContext(const char *function, HCRYPTPROV hProv, DWORD flags) {
  if (!check_context(function, hProv, flags)) return nullptr;
  ProviderContext *ctx = find_context(hProv);
  if (ctx == nullptr) fail_with(function, NTE_BAD_UID);
  return ctx;
}

std::string NewKeyName(const ProviderContext &ctx) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  char suffix[16];
  // At 5 seconds exactly the clock gives 5000000000 ns, 0x12A05F200; the low 32 bits make the
  // suffix 2A05F200. Eight digits and the NUL fit in the 16 bytes.
  std::snprintf(suffix, sizeof suffix, "%08X", static_cast<unsigned>(ns & 0xFFFFFFFFu));
  return std::string(ctx.user) + "/CSP" + suffix;
}

BOOL OpenContainerKey(ProviderContext &ctx, DWORD key_spec, HKEYCTX *key) {
  static const char *const kWho = "CPGetUserKey";
  *key = nullptr;
  log_write(kLogDebug, "[%s] KeySpec:%u", kWho, key_spec);
  // Checks run from cheap to costly: key spec, kind of context, settings, and the HSM last.
  if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) {
    report_result("[CPGetUserKey] Return: FALSE. ", NTE_BAD_KEY);
    return FALSE;
  }
  if (ctx.verify_only) {
    report_result("[CPGetUserKey] Return: FALSE. ", NTE_PERM);
    return FALSE;
  }
  std::string name;
  // An entry with an empty name counts as no key, so the HSM is never asked for a nameless one.
  if (!config_bag_instance().find_container(ctx.container, key_spec, nullptr, &name) || name.empty()) {
    log_write(kLogDebug, "[%s] KeyId not found.", kWho);
    report_result("[CPGetUserKey] Return: FALSE. ", NTE_NO_KEY);
    return FALSE;
  }
  log_write(kLogDebug, "[%s] KeyId: %s", kWho, name.c_str());
  int rc = ctx.hsm->GetUserKey(name.c_str(), key);
  if (rc != 0) {
    *key = nullptr;
    log_write(kLogError, "[%s] Key %s not found!", kWho, name.c_str());
    // The library code is translated, so a name the HSM does not know, 1010, also ends as
    // NTE_NO_KEY.
    report_result("[CPGetUserKey] Return: FALSE. ", nte_from_library(rc));
    return FALSE;
  }
  log_write(kLogDebug, "[%s] Return:%s  hKey:%016" PRIXPTR, kWho, "TRUE", reinterpret_cast<uintptr_t>(*key));
  SetLastError(0);
  return TRUE;
}

bool StoreContainerKey(ProviderContext &ctx, const char *who, const std::string &name, DWORD key_spec, HKEYCTX *key) {
  bool stored;
  {
    // The inner block limits the lock to the settings write; it is free again before the slow path
    // calls the HSM.
    std::lock_guard<std::mutex> lock(context_lock());
    stored = config_bag_instance().set_container_key(ctx.container, name.c_str(), key_spec);
  }
  if (stored) {
    log_write(kLogDebug, "[%s] KeyId %s saved on %s", who, name.c_str(), ctx.container);
    return true;
  }
  log_write(kLogError, "[%s] Write key id failed!", who);
  // The flag separates this from the calls with 0, which drop the handle only: here the HSM object
  // is to go as well. The pointer is nulled whether or not that works.
  if (ctx.hsm->DestroyKey(key, 32) == 0) {
    log_write(kLogDebug, "[%s] %s key was removed from hsm", who, name.c_str());
  } else {
    log_write(kLogError, "[%s] Unable to delete %s key from hsm", who, name.c_str());
  }
  *key = nullptr;
  return false;
}

std::unique_lock<std::mutex> SerialiseWhenThreadSafe() {
  // Never deleted, so threads still running at process exit do not meet a destroyed mutex.
  static std::mutex *lock = new std::mutex;
  // The caller must keep the returned object for as long as the lock is needed. In the other case
  // it is empty and holds nothing.
  if (config_bag_instance().thread_safe == 1) return std::unique_lock<std::mutex>(*lock);
  return std::unique_lock<std::mutex>();
}

uint32_t mode_bits() { return g_mode_bits.load(); }
void set_mode_bits(uint32_t value) { g_mode_bits.store(value); }
uint32_t effective_key_length() { return g_effective_key_length.load(); }
void set_effective_key_length(uint32_t value) { g_effective_key_length.store(value); }

void ReverseBytes(uint8_t *data, size_t len) {
  // Zero or one byte needs no work, so data is not touched then.
  if (len > 1) std::reverse(data, data + len);
}

}  // namespace qelvocsp
