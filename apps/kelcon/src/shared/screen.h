// Small pieces every key and object screen uses: its head, the cancel message, object names that are
// refused when too long (never cut into another object's name), and the pause for ENTER.
#pragma once

#include <cstddef>

#include "menu.h"

namespace kelcon {

// ClearScreenAndHeader with the item's header, then its title line.
void PrintScreenHead(const MenuItem* item);

// "Operation cancelled!" on standard error ("\n%s\n"); returns 1, the result of a cancelled action.
int PrintCancelled();

// Reads an object name of at most size - 1 characters. 0 read; 1 empty answer or end of input
// ("Operation cancelled!" printed); 2 too long (refused with a message, nothing else happens).
int ReadObjectName(const char* prompt, char* dest, size_t size);
// The message of a name longer than `max_chars` (standard error).
void PrintNameTooLong(size_t max_chars);

// Local paths: at most kLocalPathSize - 1 characters.
inline constexpr size_t kLocalPathSize = 4096;
// Reads a local path into `dest` (kLocalPathSize bytes). 0 read; 1 empty answer or end of input (nothing
// printed: ENTER means something else at some prompts); 2 too long (refused with a message, never cut
// into the path of another file).
int ReadLocalPath(const char* prompt, char* dest);

// Discards typed-ahead input, prints "Press ENTER key to continue..." and waits for ENTER.
void WaitForEnter();

}  // namespace kelcon
