// Owning pointers for the client library's object-metadata handles.
#pragma once

#include "cryptoki.h"

#include <memory>

namespace qelvop11 {

struct MetaDeleter {
  void operator()(OBJ_META_CTX *meta) const { DDestroyObjMetadata(&meta, 0); }
};
using MetaPtr = std::unique_ptr<OBJ_META_CTX, MetaDeleter>;

// A new empty set, or null when the library cannot make one.
inline MetaPtr NewMetadata() {
  HOBJMETACTX meta = nullptr;
  if (DCreateObjMetadata(&meta, 0) != 0) return nullptr;
  return MetaPtr(meta);
}

// A copy of a set (through its JSON text), or null.
MetaPtr CopyMetadata(HOBJMETACTX source);

}  // namespace qelvop11
