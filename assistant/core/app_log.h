// The assistant's log: one text file for every part of the program and for its child copies,
// "<roaming application data>/ZuberaNetworks/assistentefennik.log" (the folder is not made here).
//
// A line is "dd/mm/yyyy hh:mm:ss [thread id in hex] [level] message" and CR LF, at most 4095 bytes with
// its CR LF (a longer message is cut), stored one byte per character (Latin-1; a character above
// U+00FF keeps its low byte). Each line is one append of the whole line, so lines of several threads
// and processes never mix or get lost.
//
// The format is always a literal of the caller; text from outside the program (device replies, file
// names, server messages, user input) goes in only as an argument.
#pragma once

#include <cstdint>
#include <string>

namespace fennik {

enum LogLevel : uint32_t {
  kErro = 1,
  kAtencao = 2,
  kInfo = 4,
  kDesconhecido = 0xAAABAC,
};

inline constexpr size_t kMaxLogLine = 4095;  // bytes, CR LF included

std::string AppLogPath();

// Tries the file once (making it, mode 0600, when missing) and writes "Log iniciado"; false when the
// file cannot be opened (later lines keep trying).
bool StartAppLog();

// Formats and appends one line; false when the file cannot be opened.
bool WriteAppLog(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes "Log parado". The log's lock lives as long as the process, so a thread that logs after this
// still writes a whole line.
void StopAppLog();

// The line that WriteAppLog writes for a message at a given time and thread (for tests).
std::string FormatLogLine(uint32_t level, const std::string &message, const struct tm &when, unsigned long thread_id);

}  // namespace fennik
