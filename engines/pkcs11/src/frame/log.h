// The provider's own log file, apart from the client library's: one line per event, under the name of
// the function that writes it. Formats are literals; values (labels, paths, user names) are arguments and
// are never read as formats. Secrets (PINs, passwords) are never logged.
#pragma once

#include "cryptoki.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qelvop11 {

inline constexpr int kLogError = 0;
inline constexpr int kLogTrace = 3;
inline constexpr int kLogDump = 4;
inline constexpr int kLogOff = 1000;

// Stores the log settings (the path is cut to 511 characters). An open file is closed, so the next line
// opens the file of the new path. Before any setting the level is 0 and the path empty: error lines then go
// to "_<pid>" in the current folder.
void SetLogConfig(std::string path, int level, bool flush);

// True when a line of `level` would be written.
bool LogEnabled(int level);

// The file name a configured path gives in process `pid`: "_<pid>" before the last "." of the path, or
// at its end when it has none (so an empty path gives "_<pid>").
std::string LogFileName(std::string_view path, pid_t pid);

// One line: "[date time] [thread] L [tag]<pad to 50><indent><prefix><message><suffix>". Returns the
// number of characters written, 0 when the level filters it out, -1 when the file cannot be opened.
int LogLine(int level, std::string_view tag, std::string_view indent, std::string_view prefix,
            std::string_view message, std::string_view suffix = {});

// Printf-style helpers. `Log` writes an inner line (indented; at level 0 after "Error: "), `LogEntry` a
// function's first line, `LogReturn` its last line, part of the trace ("Return: <rv> [<name>] ..."),
// `LogLibError` a failed library call at level 0 ("Error: <code> [<name>][<message>] ..."), and
// `LogLibErrorRv` the same with the answer it gives ("Error: <code> [<name>][<message>] <rv> [<name>] ...").
void Log(int level, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
void LogEntry(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));
CK_RV LogReturn(const char *tag, CK_RV rv, const char *format = nullptr, ...) __attribute__((format(printf, 3, 4)));
void LogLibError(const char *tag, int32_t code, const char *format, ...) __attribute__((format(printf, 3, 4)));
CK_RV LogLibErrorRv(const char *tag, int32_t code, CK_RV rv, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The last line of a routine whose result is no return value ("Return: <message>", part of the trace).
void LogResult(const char *tag, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "DUMP <label> (p: <pointer>, len: <n> hexlen: <2n+1>): <hex>" at level 4, for buffers that may be shown
// (signatures); never for PINs, key values or a wrapped key's clear bytes. Nothing for an empty buffer.
void LogDump(const char *tag, const char *label, const void *data, size_t len);

// "Caller:'<path of the program>' PID:[<pid>]" at level 3.
void LogCaller(const char *tag);

}  // namespace qelvop11
