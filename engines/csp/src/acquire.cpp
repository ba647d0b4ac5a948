// CPAcquireContext and CPReleaseContext: the container logic (open, new, delete, verify-only, the default
// container) and the context's connection.
#include "capi/crypt_api.h"
#include "context.h"
#include "entry.h"
#include "places/places.h"
#include "qelvocsp/config_bag.h"
#include "qelvocsp/csp_log.h"
#include "qelvocsp/text_field.h"
#include "qelvolib.h"

#include <cinttypes>
#include <cstring>

namespace qelvocsp {
namespace {

// Opens, creates or deletes a container according to the selection flags and turns the outcome
// into a provider handle. An acquisition prepares settings and log, settles the container name,
// connects to the HSM, and only then acts on the container table; a new context takes over the
// connection and is registered last, so a failure on the way leaves no handle behind. Release
// takes the context out of the register and destroys it. The context lock covers the first steps
// and each change of the table made here; it is a plain std::mutex, so code that holds it must not
// call back into these parts.
constexpr DWORD kVerifyBits = 0xF0000000;  // CRYPT_VERIFYCONTEXT counts as set when any of bits 28-31 is

// The settings, the log and the client library, under the context lock. False when the settings are not
// loaded (nothing is logged then: there is no log yet).
bool FirstSteps(CConfigBag **settings) {
  // Read and written only under the context lock, so the settings are logged and the library
  // started by one thread. It is set after both steps have run.
  static bool first_call_done = false;
  std::lock_guard<std::mutex> lock(context_lock());
  CConfigBag &bag = config_bag_instance();
  if (!bag.loaded()) return false;
  // The default log's folders are the provider's own; a log path of the user's choosing must exist.
  if (bag.debug != kLogOff && bag.log_path == default_csp_log_path()) {
    std::string folder = bag.log_path;
    folder.resize(folder.rfind('/'));
    qelvo::places::MakeFolders(folder);
  }
  // Runs at each acquisition; once a file is open it changes only the level. The result is not
  // checked, so an acquisition goes on without a log file.
  log_open(bag.log_path, bag.debug);
  if (!first_call_done) {
    bag.Log();
    DInitialize(0);  // once per process; the provider never finalises the library
    first_call_done = true;
  }
  *settings = &bag;
  return true;
}

// The key-removal step of CRYPT_DELETEKEYSET: an absent key counts as removed.
bool RemoveKey(CHsm &hsm, const std::string &name) {
  static const char *const kWho = "CPAcquireContext";
  // A container may lack one or both keys; an empty name means there is nothing to ask the HSM
  // for.
  if (name.empty()) return true;
  HKEYCTX key = nullptr;
  int rc = hsm.GetUserKey(name.c_str(), &key);
  if (rc == kObjectAbsent) return true;
  if (rc != 0) {
    log_write(kLogError, "[%s] Unable to access key %s", kWho, name.c_str());
    return false;
  }
  log_write(kLogDebug, "[%s] HSM key to remove: %s", kWho, name.c_str());
  rc = hsm.DestroyKey(&key, 32);
  // The key may have vanished between the lookup and this call, for instance through another
  // client; that counts as success too.
  if (rc == 0 || rc == kObjectAbsent) return true;
  log_write(kLogError, "[%s] Unable to remove key %s", kWho, name.c_str());
  return false;
}

// Leaves *phProv at 0 on each failure past the null check. Connection and context are held in
// unique_ptrs, so the early returns free them without further steps.
BOOL AcquireContext(HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags) {
  static const char *const kWho = "CPAcquireContext";
  static const char *const kFalse = "[CPAcquireContext] Return: FALSE. ";
  if (phProv == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phProv = 0;
  CConfigBag *settings = nullptr;
  if (!FirstSteps(&settings)) {
    SetLastError(NTE_FAIL);
    return FALSE;
  }
  const bool verify = (dwFlags & kVerifyBits) != 0;
  log_write(kLogDebug, "[%s] Container:'%s' Flags:%lu  CSP Version:%s", kWho, szContainer != nullptr ? szContainer : "",
            static_cast<unsigned long>(dwFlags), provider_version_text());
  log_write(kLogDebug,
            "[%s] Flags: CRYPT_NEWKEYSET:%d CRYPT_DELETEKEYSET:%d CRYPT_VERIFYCONTEXT:%d CRYPT_MACHINE_KEYSET:%d "
            "CRYPT_SILENT:%d",
            kWho, (dwFlags & CRYPT_NEWKEYSET) != 0, (dwFlags & CRYPT_DELETEKEYSET) != 0, verify,
            (dwFlags & CRYPT_MACHINE_KEYSET) != 0, (dwFlags & CRYPT_SILENT) != 0);

  // A verify-only context belongs to no named container. The check stands before the connection,
  // so this error costs no HSM traffic.
  if (szContainer != nullptr && verify) {
    report_result("[CPAcquireContext] ", NTE_BAD_FLAGS);
    return FALSE;
  }
  std::string container = szContainer != nullptr ? szContainer : kDefaultContainer;
  // The first look takes no context lock; the second, under it, keeps two threads from both adding
  // the default container. This happens whatever the selection flags are.
  if (szContainer == nullptr && !settings->find_container(kDefaultContainer, AT_SIGNATURE, nullptr, nullptr)) {
    std::lock_guard<std::mutex> lock(context_lock());
    if (!settings->find_container(kDefaultContainer, AT_SIGNATURE, nullptr, nullptr)) {
      settings->add_container(kDefaultContainer, nullptr, AT_SIGNATURE);  // a failure shows as "not found" below
    }
  }

  auto hsm = std::make_unique<CHsm>(*settings);
  // The connection comes before the selection is examined, so with the HSM out of reach even a
  // missing container or bad flags end in NTE_FAIL.
  if (!hsm_connect(*hsm)) {
    report_result("[CPAcquireContext] ", NTE_FAIL);
    return FALSE;
  }
  auto ctx = std::make_unique<ProviderContext>();

  // Drops the flags that only describe the context, leaving the operation: CRYPT_NEWKEYSET with
  // CRYPT_SILENT, 0x48, becomes 0x08. New and delete together, 0x18, match no case and are refused
  // as bad flags.
  const DWORD selection = dwFlags & ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT | kVerifyBits);
  // The lookup goes by name; the key spec only chooses which key name would be returned, and none
  // is asked for here.
  const bool exists = settings->find_container(container.c_str(), AT_SIGNATURE, nullptr, nullptr);
  switch (selection) {
    case 0:
      if (!exists) {
        log_write(kLogError, "[%s] Container not found: %s", kWho, container.c_str());
        report_result(kFalse, NTE_BAD_KEYSET);
        return FALSE;
      }
      break;
    case CRYPT_NEWKEYSET: {
      if (!container_name_fits(container.c_str())) {
        log_write(kLogError, "[%s] Container name longer than %u characters: %s", kWho,
                  static_cast<unsigned>(kMaxContainerName), container.c_str());
        report_result(kFalse, NTE_BAD_KEYSET_PARAM);
        return FALSE;
      }
      if (exists) {
        log_write(kLogError, "[%s] Container already exists: %s", kWho, container.c_str());
        // A null name with CRYPT_NEWKEYSET normally ends here with NTE_BAD_FLAGS, since the
        // default container was added above if it was missing.
        report_result(kFalse, container == kDefaultContainer ? NTE_BAD_FLAGS : NTE_EXISTS);
        return FALSE;
      }
      bool added;
      {
        std::lock_guard<std::mutex> lock(context_lock());
        // The change is applied to the file as it is now, so it can fail although "exists" was
        // false, when another process has added the same name meanwhile. That shows as NTE_FAIL,
        // not NTE_EXISTS.
        added = settings->add_container(container.c_str(), nullptr, AT_SIGNATURE);
      }
      if (!added) {
        log_write(kLogError, "[%s] Unable to create container %s", kWho, container.c_str());
        report_result(kFalse, NTE_FAIL);
        return FALSE;
      }
      log_write(kLogDebug, "[%s] Container %s created!", kWho, container.c_str());
      break;
    }
    case CRYPT_DELETEKEYSET: {
      std::string sig, exch;
      // One lookup returns one key name, hence two calls on the same container.
      if (!settings->find_container(container.c_str(), AT_SIGNATURE, nullptr, &sig) ||
          !settings->find_container(container.c_str(), AT_KEYEXCHANGE, nullptr, &exch)) {
        log_write(kLogDebug, "[%s] container %s not found", kWho, container.c_str());
        report_result(kFalse, NTE_BAD_KEYSET_PARAM);
        return FALSE;
      }
      log_write(kLogDebug, "[%s] del container %s - ksig:'%s', kexc:'%s'", kWho, container.c_str(), sig.c_str(),
                exch.c_str());
      // Keys go before the table entry. If the HSM refuses, the entry still holds both names and
      // the deletion can be repeated; a key already removed then counts as absent.
      if (!RemoveKey(*hsm, sig) || !RemoveKey(*hsm, exch)) {
        report_result("[CPAcquireContext] Return: FALSE.", NTE_FAIL);
        return FALSE;
      }
      // The HSM is no longer needed, so the connection is dropped before the lock is taken and the
      // settings file rewritten.
      ctx.reset();
      hsm.reset();
      bool removed;
      {
        std::lock_guard<std::mutex> lock(context_lock());
        removed = settings->remove_container(container.c_str());
      }
      if (!removed) {
        log_write(kLogError, "[%s] Unable to remove container %s.", kWho, container.c_str());
        report_result(kFalse, NTE_FAIL);
        return FALSE;
      }
      log_write(kLogDebug, "[%s] Return: TRUE. Container %s removed", kWho, container.c_str());
      // Success without a handle: *phProv stays 0 and there is nothing to release.
      SetLastError(0);
      return TRUE;
    }
    default:
      log_write(kLogDebug, "[%s] %s, bad flags.", kWho, container.c_str());
      report_result("[CPAcquireContext] Return: FALSE.", NTE_BAD_FLAGS);
      return FALSE;
  }

  ctx->verify_only = verify ? 1 : 0;
  ctx->silent = (dwFlags & CRYPT_SILENT) != 0;
  ctx->machine_keyset = (dwFlags & CRYPT_MACHINE_KEYSET) != 0;
  CopyText(ctx->container, container.c_str());
  CopyText(ctx->user, settings->usr);
  // Ownership of the connection passes to the context, which registration then takes over; neither
  // local pointer may be used after that.
  ctx->hsm = std::move(hsm);
  *phProv = register_context(std::move(ctx));
  log_write(kLogDebug, "[%s] Return: TRUE. hProv = 0x%016" PRIXPTR, kWho, static_cast<uintptr_t>(*phProv));
  SetLastError(0);
  return TRUE;
}

BOOL ReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  if (!check_context("CPReleaseContext", hProv, dwFlags)) return FALSE;
  // Taking the context out of the register first means that of two racing releases only one gets
  // it; the other finds null and reports NTE_BAD_UID.
  std::unique_ptr<ProviderContext> ctx = unregister_context(hProv);
  if (!ctx) return fail_with("CPReleaseContext", NTE_BAD_UID);
  ctx.reset();  // stops the keep-alive thread and closes the session
  log_write(kLogDebug, "[%s] CSP context was released", "CPReleaseContext");
  // Checked after the release on purpose of order: with nonzero flags the call returns FALSE, yet
  // the context is gone and the handle must not be used again.
  if (dwFlags != 0) {
    report_result("[CPReleaseContext] Return: FALSE. CPReleaseContext", NTE_BAD_FLAGS);
    return FALSE;
  }
  log_flush();
  report_result("[CPReleaseContext] Return: TRUE.", 0);
  return TRUE;
}

}  // namespace
}  // namespace qelvocsp

using qelvocsp::Guarded;

extern "C" BOOL CPAcquireContext(HCRYPTPROV *phProv, LPCSTR szContainer, DWORD dwFlags, PVTableProvStruc) {
  return Guarded("CPAcquireContext", [&] { return qelvocsp::AcquireContext(phProv, szContainer, dwFlags); });
}

extern "C" BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return Guarded("CPReleaseContext", hProv, {}, [&] { return qelvocsp::ReleaseContext(hProv, dwFlags); });
}
