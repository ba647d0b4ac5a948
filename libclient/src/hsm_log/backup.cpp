// Backup and restore: DBackupData moves the HSM's whole backup image between the HSM and a local file,
// DBackupObject one object's backup blob between the HSM and the caller's buffer. The PIN protects both;
// the HSM uses it and the library only carries it (never into the log).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "alg/firmware.h"
#include "conn/call.h"
#include "conn/connection.h"
#include "export_helpers.h"
#include "hsm_log/pieces.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr size_t kMinPin = 8, kMaxPin = 32;
constexpr uint32_t kPinField = 32;                 // requests 13, 14 and 58
constexpr uint32_t kObjectIdField = 50, kObjectPinField = 33;  // requests 59 and 60
constexpr uint32_t kImageHeader = 8;               // sent alone at the start of a restore
constexpr uint64_t kLargeFile = 0x7FFFFFFF;        // from this size on, request 58
constexpr uint32_t kKeepNetworkBit = 0x80000000u;
constexpr const char *kLargeFileFirmware = "3.9.0.2";

int32_t CheckPin(const SESSION_CTX *session, const char *pin) {
  const size_t n = strnlen(pin, kMaxPin + 1);
  if (n < kMinPin || n > kMaxPin) {
    QLOG_ERROR(session, "Invalid pin length (must be between 8 and 32 chars).", D_INVALID_PIN_LEN, nullptr);
    return D_INVALID_PIN_LEN;
  }
  return D_SUCCESS;
}

// Leaves the session unusable: its connection carries the unread rest of a reply, or a request the HSM
// still waits on.
void AbandonConnection(SESSION_CTX *session) {
  MarkSessionFailed(session);
  CloseConnection(session);
}

// The temporary file of a backup is "<target>.backup-XXXXXX" beside the target (mode 0600, as mkostemp
// makes it), locked (flock) by the process writing it for as long as it writes. One left by a process that was
// killed is locked by nobody: each backup removes those of its folder, whatever their target, so that a
// killed backup to a name nobody backs up to again leaves nothing behind either. Only a regular file of this
// user with one link, no permission beyond 0600 and a name of exactly that form is taken for one.
constexpr const char *kTempInfix = ".backup-";
constexpr size_t kTempSuffix = 6;  // the characters mkostemp fills in

bool TempName(const std::string &name) {
  const size_t infix = strlen(kTempInfix);
  if (name.size() <= infix + kTempSuffix) return false;
  const size_t at = name.size() - kTempSuffix - infix;
  if (name.compare(at, infix, kTempInfix) != 0) return false;
  for (size_t i = name.size() - kTempSuffix; i < name.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

void RemoveStaleTemps(SESSION_CTX *session, const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = dirfd(d);
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (!TempName(name)) continue;
    const int fd = openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Only what a backup of this user left, and no live backup holds.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
        (st.st_mode & 07777 & ~(S_IRUSR | S_IWUSR)) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (unlinkat(dfd, name.c_str(), 0) == 0) {
        QLOG_DEBUG(session, "Removed a stale backup file.", "path=\"%s/%s\"", dir.c_str(), name.c_str());
      }
    }
    close(fd);
  }
  closedir(d);
}

// Creates and locks the temporary file of a backup to `path`: the descriptor, or -1.
int CreateTemp(const std::string &path, std::string *temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *temp = path + kTempInfix + std::string(kTempSuffix, 'X');
    const int fd = mkostemp(temp->data(), O_CLOEXEC);  // mode 0600: the image is secret material
    if (fd < 0) return -1;
    struct stat st {};
    // Another backup's clean-up may have taken it between its creation and the lock: then a new one.
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

// The image goes into a temporary file beside the target, which replaces the target only once the whole
// image has arrived: a failed backup leaves no partial file, and an earlier file of that name stays.
int32_t BackupToFile(SESSION_CTX *session, const char *path, const char *pin) {
  RemoveStaleTemps(session, path);
  std::string temp;
  const int fd = CreateTemp(path, &temp);
  if (fd < 0) {
    QLOG_ERROR(session, "Can't open backup file.", D_OPEN_FILE_FAILED, "errno=%d", errno);
    return D_OPEN_FILE_FAILED;
  }
  auto discard = [&](int32_t rv) {
    unlink(temp.c_str());
    close(fd);
    return rv;
  };
  Request req(Op::kBackup);
  req.body.TextField(pin, kPinField);
  req.SetLenWord(static_cast<int32_t>(kPinField));
  // The image is written out as it arrives and never held whole: it may be as long as the length word.
  req.max_reply = INT32_MAX;
  Stream stream(session);
  Reply head;
  int32_t rv = stream.Open(req);
  if (rv == D_SUCCESS) rv = stream.NextHeader(&head);
  if (rv != D_SUCCESS) return discard(rv);
  // A reply of another kind leaves bytes of unknown meaning on the connection.
  if (head.id() != kIdOk) {
    QLOG_ERROR(session, "Invalid response.", D_INVALID_RESPONSE, "server_header_id=%d payload_len=%d", head.id(),
               head.len_word());
    AbandonConnection(session);
    return discard(D_INVALID_RESPONSE);
  }
  rv = ReceivePiecesToFile(stream, fd, head.size());
  if (rv == D_FILE_ACCESS_ERROR) AbandonConnection(session);
  if (rv != D_SUCCESS) {
    QLOG_ERROR(session, "Can't receive data.", rv, nullptr);
    return discard(rv);
  }
  stream.Done();
  if (fsync(fd) != 0 || rename(temp.c_str(), path) != 0) {
    QLOG_ERROR(session, "Can't write backup file.", D_FILE_ACCESS_ERROR, "errno=%d", errno);
    return discard(D_FILE_ACCESS_ERROR);
  }
  if (close(fd) != 0) {
    QLOG_ERROR(session, "Can't write backup file.", D_FILE_ACCESS_ERROR, "errno=%d", errno);
    return D_FILE_ACCESS_ERROR;
  }
  QLOG_DEBUG(session, "Backup from server.", "backup_len=%u path=\"%s\"", head.size(), path);
  return D_SUCCESS;
}

// The request that starts a restore: 14 for files below 2 GiB, 58 (newer firmware) for larger ones.
int32_t BuildRestoreRequest(SESSION_CTX *session, const char *pin, uint64_t size, bool keep_network, Request *req) {
  req->body.TextField(pin, kPinField);
  if (size < kLargeFile) {
    req->body.U32(static_cast<uint32_t>(size) | (keep_network ? kKeepNetworkBit : 0));
    req->op = Op::kRestore;
    req->SetLenWord(static_cast<int32_t>(size));
    return D_SUCCESS;
  }
  int32_t code = 0;
  if (!IsHsmFirmwareAtLeast(session, ParseVersionNumber(kLargeFileFirmware), &code)) {
    if (code != D_SUCCESS) {
      QLOG_ERROR(session, "Failed to recover server version. Server version must be 3.9.0.2 and above.", code, nullptr);
      return code;
    }
    QLOG_ERROR(session, "Invalid server version. Server version must be 3.9.0.2 and above.",
               D_INVALID_SERVER_VERSION, nullptr);
    return D_INVALID_SERVER_VERSION;
  }
  req->body.U8(0).U8(keep_network ? 1 : 0).U64(size);
  req->op = Op::kRestoreLarge;
  req->SetLenWord(0);
  return D_SUCCESS;
}

int32_t RestoreFromFile(SESSION_CTX *session, const char *path, const char *pin, bool keep_network) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    QLOG_ERROR(session, "Can't open file.", D_OPEN_FILE_FAILED, "errno=%d", errno);
    if (fd >= 0) close(fd);
    return D_OPEN_FILE_FAILED;
  }
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { close(fd); }
  } closer{fd};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint8_t header[kImageHeader];
  // The header is read before anything is sent, so that a file too short for it costs no request.
  if (size < kImageHeader || pread(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    QLOG_ERROR(session, "Invalid file size.", D_INVALID_FILE_SIZE, "file_size=%llu", static_cast<unsigned long long>(size));
    return D_INVALID_FILE_SIZE;
  }
  Request req(Op::kRestore);
  int32_t rv = BuildRestoreRequest(session, pin, size, keep_network, &req);
  if (rv != D_SUCCESS) return rv;
  // The request with the image's first 8 bytes; once the HSM has taken them, the rest. Exactly the size
  // announced is sent: a file that grew since would otherwise run into the next request.
  rv = SendFilePieces(session, req, false, fd, 0, kImageHeader);
  if (rv == D_SUCCESS) rv = SendFilePieces(session, req, true, fd, kImageHeader, size - kImageHeader);
  if (rv == D_FILE_ACCESS_ERROR) AbandonConnection(session);
  if (rv != D_SUCCESS) return rv;
  QLOG_DEBUG(session, "Restoring backup. Restored.", "file_size=%llu path=\"%s\"", static_cast<unsigned long long>(size),
             path);
  return D_SUCCESS;
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DBackupData(HSESSIONCTX session, const char *path, const char *pin, uint32_t direction) {
  ExportScope scope(QLOG_SITE, session, "session_ptr=%p path=\"%s\" pin=%s direction=%u", static_cast<void *>(session),
                    Printable(path), pin ? "true" : "NULL", direction);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, path && pin); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckPin(session, pin); rv != D_SUCCESS) return scope.Exit(rv);
  switch (direction) {
    case D_BACKUP_TO_FILE: return scope.Exit(BackupToFile(session, path, pin));
    case D_RESTORE_FROM_FILE: return scope.Exit(RestoreFromFile(session, path, pin, false));
    case D_RESTORE_KEEP_NETWORK: return scope.Exit(RestoreFromFile(session, path, pin, true));
    default:
      QLOG_ERROR(session, "Invalid direction.", D_INVALID_TYPE, "direction=%u", direction);
      return scope.Exit(D_INVALID_TYPE);
  }
}

extern "C" DAPI int32_t DBackupObject(HSESSIONCTX session, uint32_t operation, const char *object_id, const char *pin,
                                      uint8_t *data, uint32_t *data_len, uint32_t reserved) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p operation=%u object_id=\"%s\" pin=%s data_ptr=%p data_len=%d reserved=%u",
                    static_cast<void *>(session), operation, Printable(object_id), pin ? "true" : "NULL",
                    static_cast<void *>(data), data_len ? static_cast<int32_t>(*data_len) : -1, reserved);
  if (int32_t rv = CheckSessionState(session); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckNotNull(session, object_id && pin && data_len); rv != D_SUCCESS) return scope.Exit(rv);
  if (int32_t rv = CheckPin(session, pin); rv != D_SUCCESS) return scope.Exit(rv);
  const size_t id_len = strnlen(object_id, kObjectIdField);
  if (id_len == 0 || id_len >= kObjectIdField) {
    QLOG_ERROR(session, "Invalid object ID.", D_INVALID_PARAM, "key_id_len=%zu max_key_id_len=%u", id_len,
               kObjectIdField - 1);
    return scope.Exit(D_INVALID_PARAM);
  }
  if (operation != D_BACKUP_OBJECT && operation != D_RESTORE_OBJECT) {
    QLOG_ERROR(session, "Invalid OP type.", D_INVALID_TYPE, "operation=%u", operation);
    return scope.Exit(D_INVALID_TYPE);
  }
  if (operation == D_BACKUP_OBJECT) {
    Request req(Op::kObjectBackup);
    req.body.TextField(object_id, kObjectIdField).TextField(pin, kObjectPinField);
    req.fail_msg = "Can't receive data.";
    Reply reply;
    int32_t rv = Call(session, req, &reply);
    if (rv == D_SUCCESS) rv = CheckOkReply(session, reply);
    if (rv != D_SUCCESS) return scope.Exit(rv);
    const uint32_t n = reply.size();
    if (n == 0) return scope.Exit(D_SUCCESS);  // an empty answer leaves the length as it was
    if (*data_len < n) {
      QLOG_ERROR(session, "Insufficient output buffer.", D_MORE_DATA, "data_len=%u blob_len=%u", *data_len, n);
      return scope.Exit(D_MORE_DATA);  // the length is left as it was
    }
    if (data) memcpy(data, reply.data(), n);
    *data_len = n;
    return scope.Exit(D_SUCCESS);
  }
  if (data == nullptr) {
    QLOG_ERROR(session, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  const uint32_t fields = kObjectIdField + kObjectPinField;
  if (*data_len > static_cast<uint32_t>(INT32_MAX) - fields) {
    QLOG_ERROR(session, "Invalid data length.", D_INVALID_DATA_LENGTH, "data_len=%u", *data_len);
    return scope.Exit(D_INVALID_DATA_LENGTH);
  }
  // The blob follows the request's fields on the wire as it is, without a copy.
  Request req(Op::kObjectRestore);
  req.body.TextField(object_id, kObjectIdField).TextField(pin, kObjectPinField);
  req.SetLenWord(static_cast<int32_t>(fields + *data_len));
  Stream stream(session);
  int32_t rv = stream.Open(req);
  if (rv == D_SUCCESS && *data_len > 0) rv = stream.SendRaw(data, *data_len);
  Reply reply;
  if (rv == D_SUCCESS) rv = stream.Next(&reply);
  if (rv != D_SUCCESS) return scope.Exit(rv);
  stream.Done();
  if (int32_t bad = CheckOkReply(session, reply); bad != D_SUCCESS) return scope.Exit(bad);
  return scope.Exit(D_SUCCESS);
}
