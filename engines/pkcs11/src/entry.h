// Where Cryptoki meets C++: every C_* function runs its body through Guarded, so no exception ever
// crosses into the application (out of memory becomes CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR).
#pragma once

#include "cryptoki.h"
#include "log.h"

#include <new>

namespace qelvop11 {

template <class Body>
CK_RV Guarded(const char *tag, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return LogReturn(tag, CKR_HOST_MEMORY);
  } catch (...) {
    return LogReturn(tag, CKR_GENERAL_ERROR);
  }
}

}  // namespace qelvop11
