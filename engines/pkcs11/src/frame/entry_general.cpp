// Library start and end, library information and the function list.
#include "entry.h"
#include "provider.h"

#include <cstring>

using namespace qelvop11;

// Runs entirely under init_mutex, so two threads cannot both find the provider uninitialised and
// start it twice. Each failure leaves it uninitialised, and the application may call again.
extern "C" CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  constexpr const char *kTag = "C_Initialize";
  return Guarded(kTag, [&] {
    Provider &p = Provider::Get();
    std::lock_guard lock(p.init_mutex);
    if (p.IsInitialised()) return LogReturn(kTag, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // A child after fork inherits the parent's records: drop them unused, since their connections and TLS
    // state belong to the parent.
    p.handles.Clear();

    // The log settings are applied before the first LogEntry, so the trace of this call already
    // goes to the configured file. Without a configured path the current settings stay.
    EnvReader env = ProcessEnv();
    LogSettings log = ReadLogSettings(env);
    if (log.path) SetLogConfig(*log.path, log.level, log.flush);

    LogEntry(kTag, "pInitArgs: %p", pInitArgs);
    LogCaller(kTag);
    if (pInitArgs != nullptr) {
      auto *args = static_cast<CK_C_INITIALIZE_ARGS *>(pInitArgs);
      Log(kLogTrace, kTag, "CreateMutex : %p", reinterpret_cast<void *>(args->CreateMutex));
      Log(kLogTrace, kTag, "DestroyMutex: %p", reinterpret_cast<void *>(args->DestroyMutex));
      Log(kLogTrace, kTag, "LockMutex   : %p", reinterpret_cast<void *>(args->LockMutex));
      Log(kLogTrace, kTag, "UnlockMutex : %p", reinterpret_cast<void *>(args->UnlockMutex));
      Log(kLogTrace, kTag, "flags       : %lu", args->flags);
      Log(kLogTrace, kTag, "pReserved   : %p", args->pReserved);
      // The standard's own refusals: a reserved pointer, and mutex functions given only in part.
      const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                        (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
      // `given` counts the mutex functions present: 0 or 4 goes on, while 3 of 4 is refused. This
      // comes before DInitialize, so there is nothing to undo.
      if (args->pReserved != nullptr || (given != 0 && given != 4)) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    }

    int32_t code = DInitialize(0);
    if (code != 0) {
      LogLibError(kTag, code, "DInitialize failed.");
      return LogReturn(kTag, CKR_GENERAL_ERROR);
    }
    ConfigResult config = ReadProviderConfig(env);
    if (!config.ok) {
      // A provider without the settings it needs stays uninitialised, so no caller mistakes it for ready.
      config.config.credentials.Wipe();
      // Balances the DInitialize above, which has already succeeded at this point.
      DFinalize();
      return LogReturn(kTag, CKR_GENERAL_ERROR);
    }
    // The provider keeps its own masked copy, so the clear one is wiped at once, before the rest
    // of the configuration is moved.
    p.SetCredentials(config.config.credentials);
    config.config.credentials.Wipe();
    p.config = std::move(config.config);
    p.SetLoggedIn(false);
    // Must stay last: other entry points test this mark without init_mutex, and must not see it
    // before the credentials and configuration are in place.
    p.MarkInitialised(true);
    return LogReturn(kTag, CKR_OK);
  });
}

// Undoes C_Initialize under the same mutex. A non-null pReserved is refused before anything is
// closed, so the provider then stays usable.
extern "C" CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  constexpr const char *kTag = "C_Finalize";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "Reserved: %p", pReserved);
    Provider &p = Provider::Get();
    std::lock_guard lock(p.init_mutex);
    if (CK_RV rv = p.CheckInit(); rv != CKR_OK) return LogReturn(kTag, rv);
    if (pReserved != nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    // Sessions are closed while the table still lists them and the client library is still up;
    // Clear and DFinalize would take both away.
    CloseAllSessionRecords();
    p.handles.Clear();
    Credentials empty;
    // Storing empty credentials overwrites the masked password kept since C_Initialize or a login.
    p.SetCredentials(empty);
    p.SetLoggedIn(false);
    p.MarkInitialised(false);
    DFinalize();
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  constexpr const char *kTag = "C_GetInfo";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "pInfo: %p", static_cast<void *>(pInfo));
    if (CK_RV rv = EnterProvider(kTag); rv != CKR_OK) return rv;
    if (pInfo == nullptr) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = kCryptokiVersion;
    // The field is 32 bytes wide, so this 15-character text is followed by 17 blanks and no
    // terminator.
    PadText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Zubera networks");
    pInfo->flags = 0;
    PadText(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Zubera HSM");
    pInfo->libraryVersion = kLibraryVersion;
    Log(kLogTrace, kTag, "libraryVersion.major = %lu", static_cast<unsigned long>(pInfo->libraryVersion.major));
    Log(kLogTrace, kTag, "libraryVersion.minor = %lu", static_cast<unsigned long>(pInfo->libraryVersion.minor));
    Log(kLogTrace, kTag, "cryptokiVersion.major = %lu", static_cast<unsigned long>(pInfo->cryptokiVersion.major));
    Log(kLogTrace, kTag, "cryptokiVersion.minor = %lu", static_cast<unsigned long>(pInfo->cryptokiVersion.minor));
    return LogReturn(kTag, CKR_OK);
  });
}
