// Object search: C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal over the HSM's metadata search.
//
// The template becomes a metadata query; the HSM streams the set of every object that matches and each
// one becomes an object handle. By default every result (at most 512) is fetched at the start and the
// search ends at once. In large-list mode (KORVAL_PKCS11_LARGE_FIND_LIST) each C_FindObjects reads what
// it returns; that search runs on an HSM session of its own, opened for it and closed at the final, so
// whatever the application does on its session between the calls (reading attributes, signing) never
// meets the result stream.
//
// A template asking for public keys also finds the key pairs that match it and shows their public
// halves, unless a public key with the same CKA_ID was found as an object of its own.
#include "attributes.h"
#include "entry.h"
#include "object.h"

#include <algorithm>

using namespace qelvop11;

namespace {

constexpr size_t kDefaultLimit = 512;
constexpr const char *kNotInitialised = "PKCS#11 is not initialized.";
constexpr const char *kNoSession = "Invalid session address.";

// The template with CKA_PRIVATE and CKA_VALUE left out (non-private objects support: every object is
// private to the HSM, and the value's digest would miss objects the application sees as public).
std::vector<CK_ATTRIBUTE> FilterSearchTemplate(std::span<const CK_ATTRIBUTE> attributes) {
  std::vector<CK_ATTRIBUTE> out;
  for (const CK_ATTRIBUTE &a : attributes) {
    if (a.type != CKA_PRIVATE && a.type != CKA_VALUE) out.push_back(a);
  }
  return out;
}

std::string IdOf(HOBJMETACTX meta) {
  std::optional<std::string> text = MetaText(meta, OBJ_META_CKA_ID);
  std::string bytes;
  if (!text || !HexString2P11Buff(*text, bytes)) return {};
  return bytes;
}

bool Contains(const std::vector<std::string> &list, const std::string &value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The private key a public key object names (HSM_ASSOCIATE), in the form the search shows names in: an
// object of another user carries the owner's name before its own.
std::string PrivateKeyOf(HOBJMETACTX meta) {
  std::optional<std::string> named = MetaText(meta, OBJ_META_HSM_ASSOCIATE);
  if (!named || named->empty()) return {};
  std::string name = named->substr(0, named->find('\0'));
  std::optional<std::string> own = MetaText(meta, OBJ_META_HSM_OBJ_ID);
  size_t slash = own ? own->find('/') : std::string::npos;
  if (slash != std::string::npos && name.find('/') == std::string::npos) name = own->substr(0, slash + 1) + name;
  return name;
}

// What ties a key to the other half of its pair: its CKA_ID, its RSA modulus and, for a public key
// object, the private key it names (for a private key, its own name).
std::vector<std::string> TiesOf(HOBJMETACTX meta, bool view) {
  std::vector<std::string> ties;
  if (std::string id = IdOf(meta); !id.empty()) ties.push_back("id:" + id);
  if (std::optional<std::string> modulus = MetaText(meta, OBJ_META_CKA_MODULUS); modulus && !modulus->empty()) {
    ties.push_back("modulus:" + *modulus);
  }
  std::string pair;
  if (view) {
    pair = MetaText(meta, OBJ_META_HSM_OBJ_ID).value_or("");
  } else {
    pair = PrivateKeyOf(meta);
  }
  if (!pair.empty()) ties.push_back("pair:" + pair);
  return ties;
}

// A result as a handle, unless the provider's own filters drop it: the CKA_TOKEN asked for (session
// objects the provider made are token objects to the HSM), and public halves whose key pair has a
// public key object of its own among the results (the same CKA_ID or modulus, or a public key that
// names the private key).
void TakeResult(CK_SESSION_HANDLE session, FindState &find, MetaPtr meta, bool view, std::vector<CK_OBJECT_HANDLE> &out) {
  std::optional<uint32_t> object_class = MetaNumber(meta.get(), OBJ_META_CKA_CLASS);
  if (view || object_class == CKO_PUBLIC_KEY) {
    for (std::string &tie : TiesOf(meta.get(), view)) {
      if (view && Contains(find.public_ties, tie)) return;
      if (!view) find.public_ties.push_back(std::move(tie));
    }
  }
  CK_OBJECT_HANDLE handle = 0;
  if (HandleForMetadata(session, std::move(meta), view, std::nullopt, &handle) != CKR_OK) {
    Log(kLogError, "C_FindObjects", "Failed create p11 handle from object metadata.");
    return;
  }
  std::shared_ptr<P11Object> object = FindObject(handle);
  if (!object || (find.token && object->token != *find.token)) return;
  out.push_back(handle);
}

// Ends the running query's search on the HSM, draining what it still sends. The library's code.
int32_t FindObjMetadataEnd(FindState &find) {
  constexpr const char *kTag = "FindObjMetadataEnd";
  LogEntry(kTag, "phSearch: %p", static_cast<void *>(&find.search));
  int32_t code = DFindObjMetadataEnd(&find.search, 0);
  if (code != 0) LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "Failed to end search.");
  return code;
}

// Reads up to `max` results of the running search into handles; the search ends when the HSM has sent
// them all. The library's code.
int32_t ReadResults(CK_SESSION_HANDLE session, FindState &find, size_t max, std::vector<CK_OBJECT_HANDLE> &out) {
  constexpr const char *kTag = "FindObjMetadataCont";
  std::vector<HOBJMETACTX> batch(max);
  uint32_t count = 0;
  LogEntry(kTag, "hSearch: %p  pphOutObjs: %p pdwOutObjsLen: %u dwOutObjsMax: %u", static_cast<void *>(find.search),
           static_cast<void *>(batch.data()), 0u, static_cast<unsigned>(max));
  int32_t code = DFindObjMetadataCont(find.search, batch.data(), static_cast<uint32_t>(max), &count, 0);
  LogResult(kTag, "Returned itens count: %u", static_cast<unsigned>(count));
  for (uint32_t i = 0; i < count; ++i) TakeResult(session, find, MetaPtr(batch[i]), find.views, out);
  if (code != 0) return LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "Failed to continue search."), code;
  if (count < max) FindObjMetadataEnd(find);
  return 0;
}

// Starts the first query left on `hsm`; it leaves the list once it runs.
int32_t StartQuery(FindState &find, HSESSIONCTX hsm) {
  constexpr const char *kTag = "FindObjMetadataInit";
  LogEntry(kTag, "pSession: %p  hSearchMetadata: %p", static_cast<void *>(hsm),
           static_cast<void *>(find.queries.front().meta.get()));
  find.views = find.queries.front().public_views;
  int32_t code = DFindObjMetadataInit(hsm, find.queries.front().meta.get(), &find.search, 0);
  if (code == 0) find.queries.erase(find.queries.begin());
  return code;
}

// The queries of a template: the template itself and, when it asks for public keys, the key pairs
// that match the rest of it. An attribute the metadata does not keep matches nothing: no query.
CK_RV BuildQueries(std::span<const CK_ATTRIBUTE> attributes, FindState &find) {
  std::vector<CK_ATTRIBUTE> sent;
  bool public_keys = false;
  for (const CK_ATTRIBUTE &a : attributes) {
    if (a.type == CKA_TOKEN) {
      bool token = false;
      if (TemplateBool(a, &token) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
      find.token = token;
      continue;
    }
    if (a.type != CKA_VALUE && Attr2MetadataOption(a.type) == 0) {
      Log(kLogTrace, "C_FindObjectsInit", "No object keeps attribute %s (%lu): nothing matches.",
          GetP11AttributeName(a.type), a.type);
      return CKR_OK;
    }
    if (a.type == CKA_CLASS) {
      CK_ULONG object_class = 0;
      if (TemplateUlong(a, &object_class) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
      public_keys = object_class == CKO_PUBLIC_KEY;
    }
    sent.push_back(a);
  }
  MetaPtr meta = NewMetadata();
  if (!meta) {
    Log(kLogError, "C_FindObjectsInit", "Failed to create search parameters handle.");
    return CKR_GENERAL_ERROR;
  }
  if (CK_RV rv = P11Attributes2HSMObjMetadata(sent, meta.get()); rv != CKR_OK) return rv;
  find.queries.push_back({std::move(meta), false});
  if (public_keys) {
    MetaPtr pairs = NewMetadata();
    if (!pairs) return CKR_HOST_MEMORY;
    if (CK_RV rv = P11Attributes2HSMObjMetadata(sent, pairs.get()); rv != CKR_OK) return rv;
    const CK_ULONG private_class = CKO_PRIVATE_KEY;
    if (CK_RV rv = SetObjMetadata(pairs.get(), OBJ_META_CKA_CLASS, &private_class, sizeof private_class); rv != CKR_OK) {
      return rv;
    }
    find.queries.push_back({std::move(pairs), true});
  }
  return CKR_OK;
}

// Default mode: every query run to its end on the session's own HSM session, at most 512 results.
CK_RV FetchAll(CK_SESSION_HANDLE handle, P11Session &session) {
  FindState &find = session.find;
  while (!find.queries.empty() && find.results.size() < kDefaultLimit) {
    int32_t code = StartQuery(find, session.hsm);
    if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSession(session) == 0) {
      code = StartQuery(find, session.hsm);
    }
    if (code != 0) return LogLibErrorRv("C_FindObjectsInit", code, CKR_GENERAL_ERROR, "Failed initialize search.");
    code = ReadResults(handle, find, kDefaultLimit - find.results.size(), find.results);
    if (code != 0) return LogLibErrorRv("C_FindObjectsInit", code, RvFromLibraryCode(code), "Failed to continue find operation.");
    // Whatever is left of this query (past the limit) is drained and dropped.
    if (find.search != nullptr && (code = FindObjMetadataEnd(find)) != 0) {
      return LogLibErrorRv("C_FindObjectsInit", code, RvFromLibraryCode(code), "Failed to end find operation.");
    }
  }
  find.queries.clear();
  return CKR_OK;
}

}  // namespace

extern "C" CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  constexpr const char *kTag = "C_FindObjectsInit";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu Template: %p Count: %lu", hSession, static_cast<void *>(pTemplate), ulCount);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kAny, s, kNotInitialised, kNoSession); rv != CKR_OK) {
      return rv;
    }
    if (pTemplate == nullptr && ulCount != 0) return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    // A search still open is ended: the new one takes its place.
    EndFind(s->find);
    std::span<const CK_ATTRIBUTE> attributes(pTemplate, ulCount);
    std::vector<CK_ATTRIBUTE> filtered;
    Provider &p = Provider::Get();
    if (p.config.non_private_objects) {
      Log(kLogTrace, kTag, "Non-Private Objects enabled. Cleaning up unwanted attributes.");
      filtered = FilterSearchTemplate(attributes);
      attributes = filtered;
    }
    FindState &find = s->find;
    find.active = true;
    // Nothing is visible before a login.
    if (s->hsm == nullptr) {
      Log(kLogTrace, kTag, "Invalid session handle.");
      return LogReturn(kTag, CKR_OK);
    }
    if (CK_RV rv = BuildQueries(attributes, find); rv != CKR_OK) {
      Log(kLogError, kTag, "Failed to populate search parameters list.");
      EndFind(find);
      return LogReturn(kTag, rv);
    }
    if (!p.config.large_find_list) {
      CK_RV rv = FetchAll(hSession, *s);
      if (rv != CKR_OK) EndFind(find);
      return LogReturn(kTag, rv);
    }
    if (find.queries.empty()) return LogReturn(kTag, CKR_OK);
    Credentials credentials = p.CopyCredentials();
    int32_t code = OpenHsmSession(credentials, &find.hsm);
    credentials.Wipe();
    if (code == 0) code = StartQuery(find, find.hsm);
    if (code != 0) {
      EndFind(find);
      return LogReturn(kTag, LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "Failed initialize search."));
    }
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                               CK_ULONG_PTR pulObjectCount) {
  constexpr const char *kTag = "C_FindObjects";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu  phObject %p  ulMaxObjectCount: %lu", hSession, static_cast<void *>(phObject),
             ulMaxObjectCount);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kAny, s, kNotInitialised, kNoSession); rv != CKR_OK) {
      return rv;
    }
    if ((phObject == nullptr && ulMaxObjectCount != 0) || pulObjectCount == nullptr) {
      return LogReturn(kTag, CKR_ARGUMENTS_BAD);
    }
    FindState &find = s->find;
    if (!find.active) return LogReturn(kTag, CKR_OPERATION_NOT_INITIALIZED);
    std::vector<CK_OBJECT_HANDLE> handles;
    if (find.hsm == nullptr) {
      const size_t n = std::min<size_t>(ulMaxObjectCount, find.results.size() - find.next);
      handles.assign(find.results.begin() + static_cast<std::ptrdiff_t>(find.next),
                     find.results.begin() + static_cast<std::ptrdiff_t>(find.next + n));
      find.next += n;
    } else {
      while (handles.size() < ulMaxObjectCount) {
        if (find.search == nullptr) {
          if (find.queries.empty()) break;
          if (int32_t code = StartQuery(find, find.hsm); code != 0) {
            return LogReturn(kTag, LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "Failed to continue find operation."));
          }
        }
        int32_t code = ReadResults(hSession, find, ulMaxObjectCount - handles.size(), handles);
        if (code != 0) {
          return LogReturn(kTag, LogLibErrorRv(kTag, code, RvFromLibraryCode(code), "Failed to continue find operation."));
        }
      }
    }
    std::copy(handles.begin(), handles.end(), phObject);
    *pulObjectCount = handles.size();
    return LogReturn(kTag, CKR_OK, "Returned itens count: %lu", *pulObjectCount);
  });
}

extern "C" CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  constexpr const char *kTag = "C_FindObjectsFinal";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "hSession: %lu", hSession);
    SessionGuard s;
    if (CK_RV rv = EnterSession(kTag, hSession, SessionNeed::kAny, s, kNotInitialised, kNoSession); rv != CKR_OK) {
      return rv;
    }
    if (s->find.search == nullptr) Log(kLogTrace, kTag, "NUll search handle.");
    EndFind(s->find);
    return LogReturn(kTag, CKR_OK);
  });
}
