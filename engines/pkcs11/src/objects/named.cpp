// Named HSM objects and their metadata.
#include "named.h"

#include "log.h"
#include "provider.h"

#include <cstdio>
#include <cstring>
#include <functional>

namespace qelvop11 {
namespace {

// Creates HSM objects under random names and keeps their metadata in step with the HSM. Each maker
// wraps one library call in a lambda and gives it to WithNewName, which draws a candidate from
// GenerateRndObjName and passes it in. WithReconnect covers the random-number and metadata calls;
// the creating calls themselves are not repeated after a lost connection. The lambdas read
// session.hsm at the moment of the call, so a repeat uses whatever context the session holds by
// then.
constexpr int kAttempts = 3;

// A library call made again once on a new HSM session when the first one met a dropped connection.
int32_t WithReconnect(P11Session &session, const std::function<int32_t()> &call) {
  int32_t code = call();
  // Just a negative code leads to a session check and a second call; a positive one goes straight
  // back. If the check fails, the first code is returned, and the second call's result is final
  // whatever it is.
  if (code < 0 && Provider::Get().config.auto_reconnect && CheckHsmSession(session) == 0) code = call();
  return code;
}

// Runs `make` with up to three new names; on success *name holds the one used.
int32_t WithNewName(const char *tag, P11Session &session, std::string *name,
                    const std::function<int32_t(const std::string &)> &make) {
  int32_t code = -9999;  // no name could be made: reported as a lost connection, as the HSM gave none
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string candidate;
    // A failed draw uses up one attempt and the loop goes on, whereas a failed `make` ends it
    // unless the name was taken.
    if (int32_t rv = GenerateRndObjName(session, &candidate); rv != 0) {
      Log(kLogError, tag, "Could not generate full key name: [%s] retry: [%d]", "", attempt);
      code = rv;
      continue;
    }
    Log(kLogTrace, tag, "Key name: [%s] retry: [%d]", candidate.c_str(), attempt);
    code = make(candidate);
    // The name is handed over on success alone, so *name keeps its old value on the failing paths.
    if (code == 0) {
      *name = std::move(candidate);
      return 0;
    }
    if (code != D_ERR_OBJ_ALREADY_EXISTS) break;
  }
  return code;
}

// A read position over bytes owned by the caller of WriteNamedFile. offset never passes
// data.size(), so the subtraction in SupplyTemplateValue cannot wrap.
struct FileSource {
  std::span<const uint8_t> data;
  size_t offset = 0;
};

// DWriteFile's source: at most the offered count a call, the final flag with the last piece.
int32_t SupplyTemplateValue(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
  auto *source = static_cast<FileSource *>(context);
  const size_t left = source->data.size() - source->offset;
  // Ten bytes offered in fours go out as 4, 4 and 2, with the final flag on the third call. Eight
  // bytes end on the second call, with no empty piece after them. Empty data skips the copy, as
  // its pointer may be null, and is final at once.
  const size_t n = std::min<size_t>(left, *count);
  if (n != 0) std::memcpy(buffer, source->data.data() + source->offset, n);
  source->offset += n;
  *count = static_cast<uint32_t>(n);
  *is_final = source->offset == source->data.size() ? 1 : 0;
  return 0;
}

}  // namespace

int32_t GenerateRndObjName(P11Session &session, std::string *name) {
  LogEntry("GenerateRndObjName", "P11 Session: %p", static_cast<void *>(&session));
  uint8_t bytes[7];
  int32_t code = WithReconnect(session, [&] {
    // The null test is inside the lambda so that it is made again if WithReconnect calls a second
    // time.
    return session.hsm == nullptr ? D_INVALID_CONTEXT : DGetRandom(session.hsm, bytes, sizeof bytes);
  });
  if (code != 0) {
    LogLibError("GenerateRndObjName", code, "DGetRandom failed.");
    return code;
  }
  char text[2 * sizeof bytes + 1];
  // Each step writes two digits and a terminator, which the next step overwrites: bytes 0a ff give
  // "0a", then "0aff". The last terminator falls on text[14], the extra byte of the buffer.
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  *name = text;
  return 0;
}

int32_t GenerateNamedKey(P11Session &session, uint32_t alg_id, uint32_t flags, HKEYCTX *key, std::string *name) {
  LogEntry("GenerateNamedKey", "P11 Session: %p AlgId: %lu Flags: %lu hKey: %p KeyName: %p", static_cast<void *>(&session),
           static_cast<unsigned long>(alg_id), static_cast<unsigned long>(flags), static_cast<void *>(key),
           static_cast<void *>(name));
  // session.hsm needs no null test here: GenerateRndObjName fails for a session without a context,
  // and WithNewName calls the lambda only after a name was drawn.
  return WithNewName("GenerateNamedKey", session, name, [&](const std::string &candidate) {
    return DGenerateKey(session.hsm, candidate.c_str(), alg_id, flags, key);
  });
}

int32_t ImportNamedKey(P11Session &session, HKEYCTX kek, uint32_t blob_type, uint32_t alg_id, uint32_t flags,
                       std::span<const uint8_t> blob, HKEYCTX *key, std::string *name) {
  LogEntry("ImportNamedKey",
           "P11 Session: %lu KEKEY: %p BlobType: %lu AlgId: %lu Flags: %lu WrappedKey: %p WrappedKeyLen: %lu Key: %p "
           "KeyName: %p",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&session)), static_cast<void *>(kek),
           static_cast<unsigned long>(blob_type), static_cast<unsigned long>(alg_id), static_cast<unsigned long>(flags),
           static_cast<const void *>(blob.data()), static_cast<unsigned long>(blob.size()), static_cast<void *>(key),
           static_cast<void *>(name));
  // The library takes a 32-bit length, and the cast below would silently cut a larger one:
  // 0x100000005 would become 5.
  if (blob.size() > 0xFFFFFFFFu) return D_INVALID_DATA_LENGTH;
  return WithNewName("ImportNamedKey", session, name, [&](const std::string &candidate) {
    return DImportKey(session.hsm, candidate.c_str(), kek, blob_type, alg_id, flags, blob.data(),
                      static_cast<uint32_t>(blob.size()), key);
  });
}

int32_t WriteNamedFile(P11Session &session, std::span<const uint8_t> data, std::string *name) {
  if (data.size() > 0xFFFFFFFFu) return D_INVALID_DATA_LENGTH;
  return WithNewName("C_CreateObject", session, name, [&](const std::string &candidate) {
    Log(kLogTrace, "C_CreateObject", "Saving object %s", candidate.c_str());
    // Made anew for each candidate: if a taken name is reported after some data was read, the next
    // attempt must start from offset 0 again.
    FileSource source{data, 0};
    return DWriteFile(session.hsm, candidate.c_str(), static_cast<uint32_t>(data.size()), SupplyTemplateValue,
                      &source);
  });
}

int32_t UpdateKeyMetadata(P11Session &session, const std::string &name, MetaPtr &meta) {
  constexpr const char *kTag = "UpdateKeyMetadata";
  LogEntry(kTag, "P11 Session: %p ObjectName: %s ObjMeta: %p", static_cast<void *>(&session), name.c_str(),
           static_cast<void *>(meta.get()));
  MetaPtr empty;
  if (!meta) {
    // Nothing to store: the stored set is still read back.
    empty = NewMetadata();
    if (!empty) return D_MEMORY_ALLOC;
  }
  // A borrowed pointer; `meta` or `empty` still owns the set, and both outlive the update call.
  HOBJMETACTX in = meta ? meta.get() : empty.get();
  int32_t code = WithReconnect(session, [&] {
    return DManageObjMetadata(session.hsm, MNG_OBJ_META_UPDATE, name.c_str(), in, nullptr, 0);
  });
  if (code != 0) {
    LogLibError(kTag, code, "Failed to update object metadata. Object name: %s", name.c_str());
    return code;
  }
  HOBJMETACTX stored = nullptr;
  code = WithReconnect(session, [&] {
    return DManageObjMetadata(session.hsm, MNG_OBJ_META_READ, name.c_str(), nullptr, &stored, 0);
  });
  // The update has already been stored at this point. On a failed read the caller gets the error
  // and `meta` keeps the set it came with.
  if (code != 0) {
    LogLibError(kTag, code, "Failed to retrieve object metadata. Object name: %s", name.c_str());
    return code;
  }
  // Frees the set that `in` may point to, so it has to follow the update. `meta` owns the set read
  // back from here on.
  meta.reset(stored);
  return 0;
}

}  // namespace qelvop11
