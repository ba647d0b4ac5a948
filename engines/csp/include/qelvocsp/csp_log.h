// The provider's log: one per process, off (level 1000) until `log_open`. The agent compiles the same log
// with its copy of the settings object and never opens a file, so there it stays off.
//
//   qelvocsp::log_open("/home/u/.local/state/ZuberaNetworks/log/QX_HsmCsp.log", 2);  // QX_HsmCsp_<pid>.log
//   qelvocsp::log_write(qelvocsp::kLogDebug, "[%s] attempt on hsm...", "CHsm::Connect");
//
// Lines: "[dd/mm/yyyy hh:mm:ss] [tid] L message\n", L being E (error), I (information) or D (debug). Texts
// from outside reach a line only as arguments of the caller's literal format; the finished line is written
// as it stands, in one write. Errors and information are written at log levels 0 and 1, everything at 2,
// nothing at 1000.
#pragma once

#include <cstdint>
#include <string>

namespace qelvocsp {

inline constexpr int kLogError = 0;
inline constexpr int kLogInfo = 1;
inline constexpr int kLogDebug = 2;
inline constexpr int kLogOff = 1000;

// A line holds at most this many bytes with its line feed and a NUL; longer messages are cut.
inline constexpr size_t kLogLineSize = 4112;

// Sets the level (anything but 0, 1, 2 is 1000). Unless the level is 1000 and while no file is open, opens
// `path` with "_<pid>" put before the last "." of its file name (or at its end when the name has none) for
// appending, mode 0600. A second call with a file open changes only the level. False when a file should
// have been opened and could not be.
bool log_open(const std::string &path, int level);
// Formats and writes one line; false only when the line should go to the file and none is open.
bool log_write(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_flush();
// Closes the file and turns the log off.
void log_close();
// "caller: '<executable>' pid: [<pid>]" at level 1.
void log_caller();

int log_level();

// The text of a CryptoAPI value as the log writes it after its prefix ("Bad Key."), "Unknown error." for
// values without a text of their own.
const char *result_text(uint32_t code);
// The file name log_open uses for `path` in process `pid` ("" for an empty path).
std::string log_file_name(const std::string &path, long pid);

}  // namespace qelvocsp
