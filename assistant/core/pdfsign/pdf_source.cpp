/*
 * Finds where a PDF's last end marker lies and gives the PDF library only the bytes up to there,
 * through a block-buffered input device. Open() fixes the descriptor, the size and the end offset
 * found by FindDocumentEnd(); Load() then wraps them in a device bounded at that offset. Device
 * and source share ownership of the descriptor, so a document loaded for update can still read
 * after the PdfSource is gone. Load() throws unless an Open() has succeeded.
 */
#include "core/pdfsign/pdf_source.h"

#include <fcntl.h>
#include <podofo/podofo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "qelvo_common/http_client.h"

namespace fennik::pdfsign {
namespace {

using namespace PoDoFo;

constexpr std::string_view kMarker = "%%EOF";
constexpr int64_t kSearchBlock = 64 * 1024;
// What the input device reads at once: the parser hops between objects, and each hop costs a block.
constexpr int64_t kDeviceBlock = 16 * 1024;

// Returns fewer bytes than asked only when the file ends first, so callers can tell a short file
// from a read error, which is -1.
ssize_t PreadFull(int fd, char *out, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, out + done, length - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// Closes the descriptor when its last owner goes, whether that is the PdfSource or an input
// device.
struct PdfSource::File {
  int fd = -1;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

namespace {

// The bytes [0, end) of the file, read in blocks with pread: the stdio device the library would open
// asks the system for its position at every character it peeks at.
class BoundedFileDevice final : public PdfInputDevice {
 public:
  BoundedFileDevice(std::shared_ptr<const void> owner, int fd, int64_t end, const qelvo::http::CancelSource *cancel)
      : owner_(std::move(owner)), fd_(fd), end_(end), cancel_(cancel), block_(static_cast<size_t>(kDeviceBlock)) {}

  void Close() override {}
  std::streamoff Tell() const override { return pos_; }

  // Consuming past the end sets the end-of-file flag; Look() leaves it alone, so peeking at the
  // end does not change the device's state.
  int GetChar() const override {
    if (!Fill()) {
      eof_ = true;
      return EOF;
    }
    return static_cast<unsigned char>(block_[static_cast<size_t>(pos_++ - block_start_)]);
  }

  int Look() const override {
    if (!Fill()) return EOF;
    return static_cast<unsigned char>(block_[static_cast<size_t>(pos_ - block_start_)]);
  }

  // Seeking keeps the current block, so a hop inside it costs no read. A target past the end is
  // accepted, and the next read reports end of file. Seeking from the end counts from `end_`, not
  // from the file's physical length.
  void Seek(std::streamoff off, std::ios_base::seekdir dir = std::ios_base::beg) override {
    const int64_t base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? pos_ : end_;
    const int64_t target = base + off;
    if (target < 0) PODOFO_RAISE_ERROR_INFO(ePdfError_InvalidDeviceOperation, "Failed to seek to given position in the file");
    pos_ = target;
    eof_ = false;
  }

  // Reads across blocks: 20000 bytes from offset 0 of a long document take 16384 from the first
  // block and 3616 from the second. Only a read cut short by the end sets the flag.
  std::streamoff Read(char *out, std::streamsize length) override {
    std::streamsize done = 0;
    while (done < length) {
      if (!Fill()) break;
      const int64_t in_block = block_start_ + block_length_ - pos_;
      const int64_t n = std::min<int64_t>(in_block, length - done);
      std::copy_n(block_.data() + (pos_ - block_start_), n, out + done);
      pos_ += n;
      done += n;
    }
    if (done < length) eof_ = true;
    return done;
  }

  bool Eof() const override { return eof_; }
  bool Bad() const override { return false; }
  void Clear(std::ios_base::iostate) const override { eof_ = false; }

 private:
  // Makes the block hold the byte at pos_; false at the end.
  bool Fill() const {
    // The block starts wherever the last miss happened, not at a multiple of its size, so both
    // bounds are checked.
    if (pos_ >= block_start_ && pos_ < block_start_ + block_length_) return true;
    if (pos_ >= end_) return false;
    // Checked only when a new block is needed, which keeps buffered characters cheap. Throwing is
    // how a cancel gets out through the library's parser.
    if (cancel_ != nullptr && cancel_->cancelled()) PODOFO_RAISE_ERROR_INFO(ePdfError_InvalidDeviceOperation, "cancelled");
    // Capped at `end_`, so bytes after the marker are never handed to the parser.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kDeviceBlock, end_ - pos_));
    const ssize_t n = PreadFull(fd_, block_.data(), want, pos_);
    if (n <= 0) PODOFO_RAISE_ERROR_INFO(ePdfError_UnexpectedEOF, n < 0 ? "read error" : "the file became shorter");
    block_start_ = pos_;
    block_length_ = n;
    return true;
  }

  std::shared_ptr<const void> owner_;  // keeps the descriptor open
  int fd_;
  int64_t end_;
  // Not owned: it must outlive every read through this device, including those of a document kept
  // for an update.
  const qelvo::http::CancelSource *cancel_;
  mutable std::vector<char> block_;
  mutable int64_t block_start_ = 0, block_length_ = 0;
  mutable int64_t pos_ = 0;
  mutable bool eof_ = false;
};

}  // namespace

// An empty file gives an empty window, skips the loop and returns -1.
int64_t FindDocumentEnd(int fd, int64_t size) {
  const int64_t window = std::min(size, kMarkerSearchBytes);
  const int64_t base = size - window;
  std::string tail(static_cast<size_t>(window), '\0');  // the file's bytes [base, size)
  // Blocks from the end backwards; each search takes the start of the block after it too, for a marker
  // that straddles the two.
  for (int64_t searched = window; searched > 0;) {
    // `searched` is the start of the part already examined, as an offset in the window and not in
    // the file.
    const int64_t from = std::max<int64_t>(0, searched - kSearchBlock);
    if (PreadFull(fd, tail.data() + from, static_cast<size_t>(searched - from), base + from) != searched - from) return -1;
    // With a 1 MiB window the first pass covers [983040, 1048576) and the second [917504, 983044).
    // A marker at 983038 ends at 983043, so the second pass finds it although it crosses the block
    // boundary.
    const int64_t upto = std::min<int64_t>(window, searched + static_cast<int64_t>(kMarker.size()) - 1);
    const size_t at = std::string_view(tail).substr(static_cast<size_t>(from), static_cast<size_t>(upto - from)).rfind(kMarker);
    if (at != std::string_view::npos) {
      size_t end = static_cast<size_t>(from) + at + kMarker.size();
      // Takes one line end at most, be it CR, LF or CR LF: a marker at 990 followed by CR LF gives
      // 997.
      if (end < tail.size() && tail[end] == '\r') ++end;
      if (end < tail.size() && tail[end] == '\n') ++end;
      return base + static_cast<int64_t>(end);
    }
    searched = from;
  }
  return -1;
}

PdfSource::Opened PdfSource::Open(const std::string &path, Failure *failure) {
  auto file = std::make_shared<File>();
  // O_NONBLOCK keeps a pipe from blocking the open before the file type is checked below.
  file->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (file->fd < 0 || fstat(file->fd, &st) != 0) {
    *failure = FileFailure("open", errno);
    return Opened::kCannotOpen;
  }
  if (!S_ISREG(st.st_mode)) {
    *failure = FileFailure("not a regular file", EINVAL);
    return Opened::kCannotOpen;
  }
  const int64_t end = FindDocumentEnd(file->fd, st.st_size);
  if (end < 0) {
    *failure = Failure{kStatusPdf, 0, "no %%EOF in the last 1 MiB of the file", "PDF"};
    return Opened::kNotPdf;
  }
  // The members change only once everything has succeeded, so a failed Open() leaves an earlier
  // one usable.
  file_ = std::move(file);
  size_ = st.st_size;
  document_end_ = end;
  return Opened::kOk;
}

int PdfSource::fd() const { return file_ ? file_->fd : -1; }

void PdfSource::Load(PdfMemDocument *document, bool for_update, const qelvo::http::CancelSource *cancel) const {
  if (!file_) PODOFO_RAISE_ERROR(ePdfError_InvalidHandle);
  // The reference-counted wrapper owns the device, so a document that keeps a copy of it also
  // keeps the descriptor open after this returns.
  PdfRefCountedInputDevice device(new BoundedFileDevice(file_, file_->fd, document_end_, cancel));
  document->LoadFromDevice(device, for_update);
}

}  // namespace fennik::pdfsign
