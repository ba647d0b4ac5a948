// File helpers of the assistant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fennik {

// `WriteBufferToFile`: appends the bytes to the file (made with mode 0600 when missing; a link or anything
// but a regular file at the path is refused); 0, or -1 with the log line "Nao possivel salvar dados no
// arquivo [%s]" when it cannot be opened.
int WriteBufferToFile(const std::string &path, const void *bytes, size_t length);

// The bytes as the whole new content of the file (temporary file and rename, mode 0600); 0, or -1 with
// the log line of `WriteBufferToFile` when the file cannot be written (it then keeps its old content).
int ReplaceFileContent(const std::string &path, const void *bytes, size_t length);

// `WriteTempFile`: a new file "fennik<n><suffix>" (n from RandomInRange(1000)) in the roaming
// ZuberaNetworks folder, made exclusively (mode 0600: another name is drawn when one exists) and
// holding the bytes; its path, or an empty text when none could be made.
std::string WriteTempFile(const void *bytes, size_t length, std::string_view suffix);

// `QueryFileSize`: the size of a regular file, -1 when there is none (nothing is made).
int64_t QueryFileSize(const std::string &path);

// `ReadFileToBuffer`: reads a whole file into `buffer`, whose room is `length`; on success `length`
// becomes the file size. 0; -1 no path or no room; -2 room smaller than the file (or no file; `length`
// unchanged); -4 the file does not open for reading; -3 no buffer.
int ReadFileToBuffer(const std::string &path, void *buffer, size_t &length);

// `GetCertificateFilePath`: "<roaming>/ZuberaNetworks/<name>.cer" for a device object name, with every
// "/" and "\" of the name made "_" so that the file stays in that folder; an empty text for an empty
// name, a name holding NUL, or no roaming folder.
std::string GetCertificateFilePath(std::string_view object_name);

// The temporary-file list: certificate files written for the user to look at, deleted together when
// the options page goes.
void RememberTempFile(const std::string &path);
void DeleteTempFiles();

}  // namespace fennik
