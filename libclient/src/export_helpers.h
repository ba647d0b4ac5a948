// The common shape of the library's exports: argument and handle checks, the output-buffer pattern,
// the list-callback pattern, the library allocator and small text routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "log.h"
#include "qelvolib.h"

namespace qelvo {

// Library heap. SecureFree overwrites the whole allocated block with 0xFF before releasing it.
void *MemAlloc(size_t size);
void SecureFree(void *ptr);
// Overwrites the whole allocated block behind `ptr` (its usable size) with 0xFF without freeing it.
void FillReleased(void *ptr);
// Overwrites `len` bytes with zeros in a way the compiler keeps (secrets on the stack or in records).
void Wipe(void *ptr, size_t len);

// Output-buffer pattern: null `out` stores the size and returns 0; a length below the size stores the
// size and returns D_MORE_DATA ("Buffer too small."); otherwise copies and stores the size.
int32_t CopyOut(const SESSION_CTX *session, const void *src, uint32_t size, void *out, uint32_t *out_len);

// Handle and argument checks, logged the common way. Each returns 0 or the failure's code.
int32_t CheckSessionHandle(const SESSION_CTX *session);
int32_t CheckNotNull(const SESSION_CTX *session, bool all_present);

// The C library's decimal conversion (leading integer, 0 for non-numeric text), clamped to 32 bits.
int32_t ParseIntSetting(const char *text);

// Upper-case hex text of `count` bytes into `out` (2 * count + 1 bytes, NUL-terminated).
void BytesToHex(const uint8_t *bytes, size_t count, char *out);
// Pairs of hex digits (either case) into bytes; false for odd length or a non-hex character.
// `out` must hold strlen(hex) / 2 bytes.
bool HexStringToBytes(const char *hex, uint8_t *out);
// Formats into a 32-byte zeroed buffer (at most 31 characters) and copies exactly `n` bytes of it
// into `field` (n <= 32).
void FormatShortText(char *field, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Runs a function when the scope ends: list exports use it for the last callback call (final flag 1),
// which is made after failures too.
template <typename Fn>
class AtScopeExit {
 public:
  explicit AtScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~AtScopeExit() {
    if (armed_) fn_();
  }
  void Dismiss() { armed_ = false; }
  AtScopeExit(const AtScopeExit &) = delete;
  AtScopeExit &operator=(const AtScopeExit &) = delete;

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace qelvo
