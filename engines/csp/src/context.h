// Provider contexts (the HCRYPTPROV behind each acquisition) and the provider's process-wide state.
//
//   ProviderContext *ctx = find_context(hProv);   // null for a handle that is not a live context
//   std::lock_guard<std::mutex> serial(thread_safety_lock(ctx));  // hash creation, signing, verifying
#pragma once

#include "chsm.h"
#include "qelvocsp/capi.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qelvocsp {

inline constexpr const char *kProviderName = "Zubera HSM Cryptographic Provider";
inline constexpr const char *kDefaultContainer = "default_container";

struct ProviderContext {
  int32_t verify_only = 0;
  int32_t silent = 0;
  int32_t machine_keyset = 0;
  int32_t container_position = 0;  // PP_ENUMCONTAINERS
  char container[256] = {};
  std::unique_ptr<CHsm> hsm;
  uint8_t alg_position = 0;        // PP_ENUMALGS and PP_ENUMALGS_EX
  char user[33] = {};              // the settings' usr at acquisition: prefix of new key names
};

// The context of a handle the entry point holds (handles.h), or null (a handle never given out, or already
// released).
ProviderContext *find_context(HCRYPTPROV hProv);
HCRYPTPROV register_context(std::unique_ptr<ProviderContext> ctx);
// Takes the context out of use, once the other calls that hold it have ended; null when it is not live.
std::unique_ptr<ProviderContext> unregister_context(HCRYPTPROV hProv);

// The context lock: first settings check, first-call work, default container, container table changes.
std::mutex &context_lock();

// The provider's own version, kept apart from the suite's: as text and as PP_VERSION's number (a byte per component).
const char *provider_version_text();
DWORD provider_version_number();

// Process-wide provider parameters, each read and written under a lock of its own.
std::string smartcard_reader();
void set_smartcard_reader(const char *text);
void smartcard_guid(BYTE out[16]);
void set_smartcard_guid(const BYTE in[16]);

}  // namespace qelvocsp
