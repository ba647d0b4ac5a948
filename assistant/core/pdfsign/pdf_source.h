// The file a signing or a reading works on, opened once: its descriptor, its length, and where the
// document in it ends (just past its last "%%EOF" and that line's end). The PDF library reads only up to
// there, in blocks, through our own input device: it never looks for the marker itself (which it does one
// byte at a time from the end of the file), and anything after the marker is not its business.
//
//   PdfSource source;
//   if (source.Open(path, &failure) != PdfSource::Opened::kOk) ...;
//   PoDoFo::PdfMemDocument document;
//   source.Load(&document, /*for_update=*/true, cancel);   // throws PoDoFo::PdfError
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/pdfsign/failure.h"

namespace PoDoFo {
class PdfMemDocument;
}
namespace qelvo::http {
class CancelSource;
}

namespace fennik::pdfsign {

// A document's last "%%EOF" must start within this many bytes of the end of its file. A PDF ends with
// the marker and a line end; a file with more after it is not one we sign or read.
inline constexpr int64_t kMarkerSearchBytes = 1 << 20;

// The offset just past the last "%%EOF" of the file (and the line end after it) when the marker starts
// within its last kMarkerSearchBytes; -1 when it does not, or the file cannot be read.
int64_t FindDocumentEnd(int fd, int64_t size);

class PdfSource {
 public:
  enum class Opened { kOk, kCannotOpen, kNotPdf };

  // Opens the regular file at `path` for reading and finds where its document ends.
  Opened Open(const std::string &path, Failure *failure);

  int fd() const;
  int64_t size() const { return size_; }                  // the file's length when it was opened
  int64_t document_end() const { return document_end_; }  // what the PDF library sees of it

  // Loads `document` from the file's bytes up to the document's end (for an incremental update when
  // `for_update`: the document keeps reading from this file while it lives). A `cancel` that fires stops
  // the reading. Throws PoDoFo::PdfError.
  void Load(PoDoFo::PdfMemDocument *document, bool for_update, const qelvo::http::CancelSource *cancel) const;

 private:
  struct File;
  std::shared_ptr<const File> file_;  // shared with the input device the document keeps
  int64_t size_ = 0;
  int64_t document_end_ = 0;
};

}  // namespace fennik::pdfsign
