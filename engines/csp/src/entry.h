// Where C meets C++: every CP* entry point runs its body through Guarded, so that no exception leaves the
// provider; one that reaches the edge is reported as the Part's failure of the entry point. An entry point
// that is given handles names them, so that they are held while its body runs (handles.h).
//
//   extern "C" BOOL CPGenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE *pbBuffer) {
//     return Guarded("CPGenRandom", hProv, {}, [&] { return GenRandom(hProv, cbLen, pbBuffer); });
//   }
#pragma once

#include "handles.h"
#include "qelvocsp/capi.h"
#include "report.h"

#include <initializer_list>
#include <new>
#include <utility>

namespace qelvocsp {

template <typename Body>
BOOL Guarded(const char *function, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return fail_with(function, ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    return fail_with(function, NTE_FAIL);
  }
}

template <typename Body>
BOOL Guarded(const char *function, HCRYPTPROV context, std::initializer_list<std::pair<HandleKind, uintptr_t>> others,
             Body body) noexcept {
  return Guarded(function, [&] {
    HeldHandles held(context, others);
    return body();
  });
}

}  // namespace qelvocsp
