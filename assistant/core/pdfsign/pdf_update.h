// The PDF side of signing (PoDoFo): the document loaded for an incremental update, a new signature
// field with its widget and signature dictionary appended after the original bytes (which stay as they
// are, so earlier signatures stay valid), the signed byte ranges read back, and the CMS put into the
// room reserved for it.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/pdfsign/failure.h"

namespace qelvo::http {
class CancelSource;
}

namespace fennik::pdfsign {

class DocumentCopy;

// Room reserved for the CMS (signature, certificates and timestamp token), in bytes.
inline constexpr size_t kReservedSignatureBytes = 32 * 1024;

struct SignatureEntries {
  std::string filter;         // /Filter
  std::string contact_info;   // /ContactInfo
  std::string author;         // /Name
  std::string reason;         // /Reason, left out when empty
  std::string location;       // /Location, left out when empty
  time_t signing_time = 0;    // /M
};

enum class UpdateOutcome { kOk, kNoSignatureEntry, kFailed };

class PdfSignatureUpdate {
 public:
  PdfSignatureUpdate();
  ~PdfSignatureUpdate();
  PdfSignatureUpdate(const PdfSignatureUpdate &) = delete;
  PdfSignatureUpdate &operator=(const PdfSignatureUpdate &) = delete;

  // Loads the document at `path` (up to its last "%%EOF", see pdf_source.h); false when it is not a PDF
  // that can be read, or when `cancel` fired while it was read.
  bool Load(const std::string &path, const qelvo::http::CancelSource *cancel, Failure *failure);

  // Adds the signature field (kNoSignatureEntry when the document has no page to carry its widget) and
  // writes `copy`: the loaded file's bytes, whole (and a line end when they do not end with one), then the
  // update. A `cancel` that fires stops the copy.
  UpdateOutcome WriteUpdate(const DocumentCopy &copy, const SignatureEntries &entries,
                            const qelvo::http::CancelSource *cancel, Failure *failure);

  // The signed bytes (everything but the reserved room), in order; 0 at their end, -1 on failure.
  long ReadSigned(char *out, size_t room);

  // Writes the CMS into the reserved room; false when it does not fit or the write fails.
  bool PutSignature(const std::vector<uint8_t> &cms, Failure *failure);

 private:
  // Finds the placeholders of /Contents and /ByteRange in the update just written and fills the byte range.
  bool LocateSignatureRoom(const std::string &target, Failure *failure);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fennik::pdfsign
