// Readers of the key and object screens: numbers, hexadecimal byte strings, a password with its
// confirmation and the "Exportable" question.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelcon {

// A decimal number (leading digits; 0 when none): 0 read, 1 empty answer (the value is left as it was).
int ReadDecimal(const char* prompt, int32_t* value);
// A hexadecimal number (an optional "0x"): 0 read, 1 empty answer; the value is left as it was when no
// hexadecimal digit was typed.
int ReadHexNumber(const char* prompt, uint32_t* value);

// Exactly `count` bytes typed as 2 * count hexadecimal digits (either case). Any other length or a
// character that is not a hexadecimal digit is refused with a message and asked again, so that a
// mistyped key never becomes a shorter or zero-filled one. 0 read, 1 empty answer or end of input
// (`bytes` untouched). The typed text is wiped.
int ReadHexBytes(const char* prompt, uint8_t* bytes, size_t count);
// As ReadHexBytes for 1 to *count bytes (an even number of digits): *count becomes the number of bytes
// read and *text_length the number of digits typed.
int ReadHexBytesVar(const char* prompt, uint8_t* bytes, size_t* count, size_t* text_length);

// Results of ReadPasswordConfirmed.
inline constexpr int kPasswordDone = 0;
inline constexpr int kPasswordEmpty = 1;
inline constexpr int kPasswordInterrupted = 2;  // Ctrl+C at one of the two prompts
inline constexpr int kPasswordDiffers = 3;
inline constexpr int kPasswordTooLong = 4;
// Prints `prompt`, reads a password of at most 128 characters without echo (an entry shorter than
// `minimum` is asked again), then "Confirm password: ". The password goes to `dest` (`size` bytes, NUL
// included). Nothing stays in memory but `dest`.
int ReadPasswordConfirmed(char* dest, const char* prompt, size_t size, size_t minimum);

// "Exportable (y/[n]):"; yes adds the exportable attribute (0x1) to *flags.
void AskExportable(uint32_t* flags);

}  // namespace kelcon
