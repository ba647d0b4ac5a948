// The provider's handles. An HCRYPTPROV, HCRYPTKEY or HCRYPTHASH is a number of the provider's own, never
// given out twice, that names a context, a client-library key or a client-library hash. While an entry point
// runs, it holds every handle it was given (HeldHandles): what they name is not freed before the call ends,
// whichever thread releases them meanwhile, and a handle released before the call began reads as none, so
// that the call refuses it. Releasing a handle waits for the calls that hold it to end; no call starts to use
// it from then on.
//
//   extern "C" BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, ...) {
//     HeldHandles held(hProv, {{HandleKind::kKey, hKey}, {HandleKind::kHash, hHash}});
//     return Guarded("CPEncrypt", [&] { ... AsKey(hKey) ... });
//   }
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace qelvocsp {

enum class HandleKind : uint8_t { kContext, kKey, kHash };

// A new handle for `object`.
uintptr_t RegisterHandle(HandleKind kind, void *object);

// What a handle that the calling entry point holds names; null for one it does not hold (0, never given out,
// of another kind, or released before the call began, or by this call).
void *HeldObject(HandleKind kind, uintptr_t handle);

// Takes a handle out of use for its release, from within an entry point that holds it: no call holds it from
// now on, and this waits for those that do to end. Gives what it names for the caller to free, then
// ForgetHandle, or to keep after all (a release that failed), then ReviveHandle. Null when the handle is not
// held here or another release took it first.
void *RetireHandle(HandleKind kind, uintptr_t handle);
void ForgetHandle(HandleKind kind, uintptr_t handle);
void ReviveHandle(HandleKind kind, uintptr_t handle);

// The handles of one entry point, held for as long as it lives. The context handle comes first; a handle of
// 0, or one that is not live, is not held.
class HeldHandles {
 public:
  explicit HeldHandles(uintptr_t context, std::initializer_list<std::pair<HandleKind, uintptr_t>> others = {});
  ~HeldHandles();
  HeldHandles(const HeldHandles &) = delete;
  HeldHandles &operator=(const HeldHandles &) = delete;

 private:
  friend void *HeldObject(HandleKind, uintptr_t);
  friend void *RetireHandle(HandleKind, uintptr_t);
  std::vector<std::pair<HandleKind, uintptr_t>> held_;
  HeldHandles *outer_;  // the holding of a call further up this thread, if any
};

}  // namespace qelvocsp
