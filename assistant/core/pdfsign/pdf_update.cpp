#include "core/pdfsign/pdf_update.h"

#include <fcntl.h>
#include <podofo/podofo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <mutex>

#include "core/pdfsign/file_swap.h"
#include "core/pdfsign/pdf_source.h"

namespace fennik::pdfsign {
namespace {

using namespace PoDoFo;

Failure PdfFailure(const PdfError &e, const char *what) {
  const char *text = PdfError::ErrorMessage(e.GetError());
  const char *name = PdfError::ErrorName(e.GetError());
  std::string message = what;
  message += ": ";
  message += text != nullptr && *text != '\0' ? text : (name != nullptr ? name : "error");
  // Where inside the library, and what it said about it.
  for (const PdfErrorInfo &info : e.GetCallstack()) {
    message += " [" + info.GetFilename().substr(info.GetFilename().rfind('/') + 1) + ":" + std::to_string(info.GetLine());
    if (!info.GetInformation().empty()) message += " " + info.GetInformation();
    message += "]";
  }
  return Failure{kStatusPdf, static_cast<int>(e.GetError()), message, "PDF"};
}

constexpr const char *kByteRangePlaceholder = "[0 1234567890 1234567890 1234567890]";

// A text string: plain when it is ASCII (which PDFDocEncoding shares), UTF-16 otherwise.
PdfString Utf8(const std::string &text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  return ascii ? PdfString(text) : PdfString(reinterpret_cast<const pdf_utf8 *>(text.c_str()));
}

// PoDoFo writes its own messages to standard error unless told not to.
void QuietPdfLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    PdfError::EnableLogging(false);
    PdfError::EnableDebug(false);
  });
}

// A field name no field of the form has yet: "Assinatura1", "Assinatura2", ...
PdfString NewFieldName(PdfAcroForm *form) {
  std::vector<std::string> taken;
  PdfObject *fields = form->GetObject()->GetDictionary().GetKey("Fields");
  if (fields != nullptr && fields->IsReference()) fields = form->GetObject()->GetOwner()->GetObject(fields->GetReference());
  if (fields != nullptr && fields->IsArray()) {
    for (const PdfObject &item : fields->GetArray()) {
      const PdfObject *field = item.IsReference() ? form->GetObject()->GetOwner()->GetObject(item.GetReference()) : &item;
      if (field == nullptr || !field->IsDictionary()) continue;
      const PdfObject *name = field->GetDictionary().GetKey("T");
      if (name != nullptr && name->IsString()) taken.push_back(name->GetString().GetStringUtf8());
    }
  }
  for (int n = 1;; ++n) {
    const std::string candidate = "Assinatura" + std::to_string(n);
    if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) return PdfString(candidate);
  }
}

}  // namespace

struct PdfSignatureUpdate::State {
  PdfSource source;
  PdfMemDocument document;
  int64_t update_start = 0;  // after the loaded file's bytes (and a line end) in the target
  int fd = -1;               // the target, once the update is written
  int64_t gap_start = 0;     // the "<" of /Contents
  int64_t gap_end = 0;       // just after its ">"
  int64_t end = 0;           // the target's length
  int64_t read_at = 0;       // ReadSigned's position in the signed bytes
  ~State() {
    if (fd >= 0) close(fd);
  }
};

PdfSignatureUpdate::PdfSignatureUpdate() { QuietPdfLibrary(); }
PdfSignatureUpdate::~PdfSignatureUpdate() = default;

bool PdfSignatureUpdate::Load(const std::string &path, const qelvo::http::CancelSource *cancel, Failure *failure) {
  try {
    state_ = std::make_unique<State>();
    if (state_->source.Open(path, failure) != PdfSource::Opened::kOk) {
      state_.reset();
      return false;
    }
    state_->source.Load(&state_->document, true, cancel);
    return state_->document.GetPageCount() >= 0;
  } catch (const PdfError &e) {
    *failure = PdfFailure(e, "open file");
  } catch (const std::exception &e) {
    *failure = Failure{kStatusPdf, 0, e.what(), "PDF"};
  }
  state_.reset();
  return false;
}

UpdateOutcome PdfSignatureUpdate::WriteUpdate(const DocumentCopy &copy, const SignatureEntries &entries,
                                             const qelvo::http::CancelSource *cancel, Failure *failure) {
  if (!state_) return UpdateOutcome::kFailed;
  PdfMemDocument &doc = state_->document;
  const std::string &target = copy.path();
  try {
    if (doc.GetPageCount() < 1) {
      *failure = Failure{kStatusPdf, 0, "the document has no page for the signature's widget", "PDF"};
      return UpdateOutcome::kNoSignatureEntry;
    }
    PdfAcroForm *form = doc.GetAcroForm(true, ePdfAcroFormDefaultAppearance_None);
    // SignaturesExist | AppendOnly: viewers must save this document incrementally from now on.
    form->GetObject()->GetDictionary().AddKey("SigFlags", PdfObject(static_cast<pdf_int64>(3)));

    PdfPage *page = doc.GetPage(0);
    PdfAnnotation *widget = page->CreateAnnotation(ePdfAnnotation_Widget, PdfRect(0, 0, 0, 0));
    widget->SetFlags(ePdfAnnotationFlags_Print | ePdfAnnotationFlags_Locked);
    PdfSignatureField field(widget, form, &doc);
    field.SetFieldName(NewFieldName(form));
    if (!entries.reason.empty()) field.SetSignatureReason(Utf8(entries.reason));
    if (!entries.location.empty()) field.SetSignatureLocation(Utf8(entries.location));
    field.SetSignatureDate(PdfDate(entries.signing_time));
    // /Contents is written as "<" + the room's hex digits + ">", and /ByteRange as a placeholder of
    // fixed width; both are filled in place below, once their offsets in the file are known.
    field.SetSignature(PdfData(std::string(2 * kReservedSignatureBytes, '0').c_str()));
    PdfObject *signature = field.GetSignatureObject();
    if (signature == nullptr) {
      *failure = Failure{kStatusPdf, 0, "no signature dictionary", "PDF"};
      return UpdateOutcome::kNoSignatureEntry;
    }
    PdfDictionary &dict = signature->GetDictionary();
    dict.AddKey("ByteRange", PdfVariant(PdfData(kByteRangePlaceholder)));
    dict.AddKey("Filter", PdfName(entries.filter));
    dict.AddKey("SubFilter", PdfName("ETSI.CAdES.detached"));
    dict.AddKey("ContactInfo", Utf8(entries.contact_info));
    dict.AddKey("Name", Utf8(entries.author));

    // The loaded file's bytes first, copied by the system rather than through the PDF library, then the
    // update after them. Its first object starts a line of its own, even after a file that ends in the
    // middle of one (a marker without a line end, or bytes after the marker).
    if (!CopyFileStart(state_->source.fd(), copy.fd(), state_->source.size(), cancel, failure)) {
      return UpdateOutcome::kFailed;
    }
    state_->update_start = state_->source.size();
    char last = '\n';
    if (state_->update_start > 0 && pread(state_->source.fd(), &last, 1, state_->update_start - 1) != 1) {
      *failure = FileFailure("read the document", errno == 0 ? EIO : errno);
      return UpdateOutcome::kFailed;
    }
    if (last != '\n' && last != '\r') {
      if (!WriteFileRange(copy.fd(), state_->update_start, "\n")) {
        *failure = FileFailure("write the signed copy", errno);
        return UpdateOutcome::kFailed;
      }
      ++state_->update_start;
    }
    PdfOutputDevice file(target.c_str(), false);  // at the end of what is there
    doc.WriteUpdate(&file, false);
    file.Flush();
  } catch (const PdfError &e) {
    *failure = PdfFailure(e, "write the update");
    return UpdateOutcome::kFailed;
  } catch (const std::exception &e) {
    *failure = Failure{kStatusPdf, 0, e.what(), "PDF"};
    return UpdateOutcome::kFailed;
  }
  return LocateSignatureRoom(target, failure) ? UpdateOutcome::kOk : UpdateOutcome::kFailed;
}

bool PdfSignatureUpdate::LocateSignatureRoom(const std::string &target, Failure *failure) {
  State &st = *state_;
  st.fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
  struct stat info {};
  if (st.fd < 0 || fstat(st.fd, &info) != 0) {
    *failure = FileFailure("open the signed copy", errno);
    return false;
  }
  st.end = info.st_size;
  // Only the update is searched: the original bytes may hold anything.
  std::string update;
  if (st.end < st.update_start || !ReadFileRange(st.fd, st.update_start, st.end - st.update_start, &update)) {
    *failure = FileFailure("read the update", errno == 0 ? EIO : errno);
    return false;
  }
  const std::string room = "<" + std::string(2 * kReservedSignatureBytes, '0') + ">";
  const size_t gap = update.find(room);
  const size_t range = update.find(kByteRangePlaceholder);
  if (gap == std::string::npos || range == std::string::npos || update.find(room, gap + 1) != std::string::npos ||
      update.find(kByteRangePlaceholder, range + 1) != std::string::npos) {
    *failure = Failure{kStatusPdf, 0, "the signature's room was not found in the update", "PDF"};
    return false;
  }
  st.gap_start = st.update_start + static_cast<int64_t>(gap);
  st.gap_end = st.gap_start + static_cast<int64_t>(room.size());
  std::string text = "[0 " + std::to_string(st.gap_start) + " " + std::to_string(st.gap_end) + " " +
                     std::to_string(st.end - st.gap_end) + "]";
  const size_t width = std::strlen(kByteRangePlaceholder);
  if (text.size() > width) {
    *failure = Failure{kStatusPdf, 0, "the document is too large for its byte range", "PDF"};
    return false;
  }
  text.append(width - text.size(), ' ');
  if (!WriteFileRange(st.fd, st.update_start + static_cast<int64_t>(range), text)) {
    *failure = FileFailure("write the byte range", errno);
    return false;
  }
  st.read_at = 0;
  return true;
}

long PdfSignatureUpdate::ReadSigned(char *out, size_t room) {
  if (!state_ || state_->fd < 0) return -1;
  State &st = *state_;
  const int64_t first = st.gap_start, total = first + (st.end - st.gap_end);
  if (st.read_at >= total) return 0;
  const int64_t offset = st.read_at < first ? st.read_at : st.gap_end + (st.read_at - first);
  const int64_t limit = st.read_at < first ? first - st.read_at : total - st.read_at;
  const size_t want = static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(room)));
  ssize_t n;
  do {
    n = pread(st.fd, out, want, offset);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  st.read_at += n;
  return static_cast<long>(n);
}

bool PdfSignatureUpdate::PutSignature(const std::vector<uint8_t> &cms, Failure *failure) {
  if (!state_ || state_->fd < 0) return false;
  if (cms.size() > kReservedSignatureBytes) {
    *failure = Failure{kStatusPdf, 0, "the signature is larger than the room reserved for it", "PDF"};
    return false;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * cms.size());
  for (uint8_t b : cms) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  if (!WriteFileRange(state_->fd, state_->gap_start + 1, hex)) {
    *failure = FileFailure("write the signature", errno);
    return false;
  }
  return true;
}

}  // namespace fennik::pdfsign
