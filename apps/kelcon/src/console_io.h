// Console input and output: questions and answers, library errors, local files and byte sizes.
//
// ENTER alone means "no answer": the caller cancels or takes its default. End of input counts as ENTER,
// so a console driven by a script that runs out of answers ends instead of asking for ever. Prompts are
// printed without a new line; errors go to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qelvo_common/new_file.h"

namespace kelcon {

inline constexpr const char* kCancelledText = "Operation cancelled!";
inline constexpr const char* kFileOpenErrorText = "Error opening the file.";

// Line input (4096-byte line buffer). 1 for an empty line or end of input (destination untouched),
// 0 otherwise; the line is cut to size - 1 characters.
int ReadInputLine(const char* prompt, char* dest, size_t size);
// As ReadInputLine, but a line longer than `size` characters gives 2 and copies nothing; a line of
// exactly `size` characters fills the destination (callers make it one byte longer).
int ReadInputLineLimited(const char* prompt, char* dest, size_t size);

// ReadPassword's result for Ctrl+C: the question was cancelled (the destination is left empty).
inline constexpr int kPasswordCancelled = -1;
// Reads a password without echo, showing one '*' per character; BS and DEL erase, ENTER (or end of
// input) ends it, Ctrl+C cancels it; other control characters are ignored, never stored. Keeps at most
// size - 1 characters and terminates them; returns the number kept, or kPasswordCancelled. Callers treat
// kPasswordCancelled as a cancelled question: nothing typed is sent anywhere.
int ReadPassword(char* dest, size_t size);
// New password with confirmation: 0 done, 1 cancelled, 3 confirmation differs, 4 too long.
int ReadNewPassword(char* dest, size_t size);

// Yes/no questions: 1 yes (y, Y, s, S), 0 no (n, N), 2 ENTER alone (or end of input).
int AskYesNo(const char* question);
int AskYesNoDefault(const char* question, int default_answer);
// As AskYesNoDefault, with the default shown: "question ([y]/n): " or "question (y/[n]): ".
int AskYesNoWithHint(const char* question, int default_answer);
// As AskYesNo with the caller's two letters (either case); 2 for ENTER alone.
int AskLetterChoice(const char* question, char letter_for_1, char letter_for_0);
int AskLetterChoiceDefault(const char* question, char letter_for_1, char letter_for_0, int default_answer);

// A number between minimum and maximum (both included): 0 in range, 5 otherwise (*number then holds
// the number read, when there was one).
int ReadOptionNumber(int minimum, int maximum, int* number);

// "\n<text> <library message> (<code>)\n" on standard error.
void PrintLibError(const char* text, int32_t code);
// The end of an item: rv's error under `error` (and rv returned), or "\n<success>\n" and 0.
int32_t ReportOutcome(int32_t rv, const char* error, const char* success);
// The library's message for a code, in a buffer that the next call overwrites.
const char* GetLibErrorText(int32_t code);

// Reads a whole file into a block from DAlloc (release with DFree). 0, or 1 when the file cannot be
// opened or read, is larger than 4 GiB, or the memory cannot be had.
int ReadLocalFile(const char* path, uint8_t** data, uint32_t* length);
// Asks for a path and reads that file: 0, or 1 (cancelled or unreadable, with the message printed).
int AskAndReadLocalFile(const char* prompt, uint8_t** data, uint32_t* length);
// 1 when the path may be written (it does not exist, or the user agrees to overwrite it), 0 otherwise.
int ConfirmOverwrite(const char* path);
// Writes the block to an open file and flushes it: 0 written, 1 no file or a short write.
int WriteToStream(FILE* file, const void* data, size_t length);
// Writes a local file: mode "wb" (or none) replaces the file whole or not at all (a temporary file in
// the same folder, then a rename); other modes ("ab") add to the file itself, never through a link.
// `secret` files get mode 0600. 0 written, 1 failure.
int WriteLocalFile(const char* path, const void* data, size_t length, const char* mode = nullptr, bool secret = false);

// Local files written whole (qelvo_common/new_file.h): a temporary file in the same folder replaces the
// file only when Commit succeeds, so a failed or abandoned write leaves no half file behind.
using qelvo::StagedFile;
// The mode of a local file: kept to its owner when it holds HSM data (keys, backups, logs).
inline mode_t LocalFileMode(bool secret) { return secret ? 0600 : qelvo::kUsualFileMode; }

// "%.2f byte|bytes|KB|MB|GB" into `dest` (at least 32 bytes); returns dest.
char* FormatByteSize(double bytes, char* dest);
// 1 when the text is empty or all hexadecimal digits, else 0.
int IsHexText(const char* text);
// The value of at most four decimal digits; 0 for a longer text.
int ParseFourDigits(const char* text);
// Days of a month (1-12) of a Gregorian year.
int DaysInMonth(int year, int month);
// 0-11 for "jan" ... "dec" (any case; the text is lower-cased in place), -1 otherwise.
int MonthFromName(char* text);

// File transfers with the library's DReadFile and DWriteFile. The context is a FileTransfer whose file
// the caller opened; the callbacks close it at the end of the data, and CloseTransferFile closes it
// whatever happened (a transfer that failed, or an empty object, never reaches its end).
struct FileTransfer {
  FILE* file = nullptr;
  bool failed = false;  // a read or write of the local file failed, or the file was shorter than announced
  // Bytes announced to DWriteFile: the source never hands out more, and a file that ends before them
  // is a failure (the file may change size between its measure and its upload).
  uint64_t remaining = UINT64_MAX;
};
int32_t ReadLocalFileChunk(uint8_t* buffer, uint32_t* count, void* context, int32_t* is_final);
int32_t WriteLocalFileChunk(const uint8_t* data, int32_t count, void* context, int32_t is_last);
int32_t PrintFileChunkHex(const uint8_t* data, int32_t count, void* context, int32_t is_last);
// Closes the transfer's file if still open; 0, or 1 when a write or the close failed.
int CloseTransferFile(FileTransfer* transfer);

// Overwrites a secret in memory in a way the compiler keeps.
void WipeMemory(void* data, size_t length);

}  // namespace kelcon
