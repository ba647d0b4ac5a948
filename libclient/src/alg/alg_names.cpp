// Algorithm names for log fields.
#include <cstring>

#include "log.h"
#include "qelvo_alg.h"

namespace qelvo {
namespace {

char *CopyName(const char *name, char *buf) {
  if (name == nullptr) {
    buf[0] = '\0';
  } else {
    std::memcpy(buf, name, std::strlen(name) + 1);  // every name fits ALG_NAME_MAX
  }
  return buf;
}

}  // namespace

// With the log below `level` there is no search: the name would not be written anywhere.
char *HashAlgName(int32_t alg_id, char *buf, int level) {
  if (buf == nullptr || !LogEnabled(level)) return buf;
  return CopyName(FindHashAlgName(static_cast<uint32_t>(alg_id)), buf);
}

char *KeyAlgName(int32_t alg_id, char *buf, int level) {
  if (buf == nullptr || !LogEnabled(level)) return buf;
  return CopyName(FindKeyAlgName(static_cast<uint32_t>(alg_id)), buf);
}

}  // namespace qelvo
