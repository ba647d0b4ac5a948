// The PDF signature reader on signatures as others make them: a well-formed document (the document itself
// is PoDoFo's to read) whose signature dictionary, field tree, byte ranges and CMS come from the input.
// Input: a byte of choices (sub-filter; byte ranges as they should be or as given; the field's /V direct,
// under /Kids, or in a field that names itself among its kids), four byte-range numbers (four bytes each,
// used when given), then the CMS that /Contents holds. The file is one in memory, read through its path;
// reading it costs PoDoFo hundreds of seeks: fewer runs.
// fuzz-smoke runs: 1500
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/pdfsign/reader.h"
#include "scratch_folder.h"

namespace {

int File() {
  static const int fd = memfd_create("pdf_fuzz", MFD_CLOEXEC);
  return fd;
}

uint32_t Word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The document: catalog, pages, one page, the signature field (shaped by `shape`) and its value.
std::string Document(uint8_t choices, const uint32_t given[4], const uint8_t *cms, size_t cms_size) {
  static const char *const kSubFilters[] = {"ETSI.CAdES.detached", "adbe.pkcs7.detached", "adbe.pkcs7.sha1",
                                            "adbe.x509.rsa_sha1"};
  const bool sound = (choices & 4) == 0;
  const int shape = (choices >> 3) % 3;
  std::string hex = "<";
  for (size_t i = 0; i < cms_size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", cms[i]);
    hex += two;
  }
  hex += ">";
  std::vector<size_t> offsets;
  std::string pdf = "%PDF-1.7\n";
  auto object = [&](const std::string &body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] /SigFlags 3 >> >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Annots [4 0 R] >>");
  if (shape == 0) {
    object("<< /FT /Sig /T (S) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R /V 5 0 R >>");
  } else {
    object(std::string("<< /T (P) /Kids [") + (shape == 2 ? "4 0 R " : "") + "6 0 R] >>");
  }
  // The value, with a byte range of fixed width to fill in once the offsets are known.
  const std::string placeholder = "[0000000000 0000000000 0000000000 0000000000]";
  offsets.push_back(pdf.size());
  pdf += "5 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /" + std::string(kSubFilters[choices % 4]) +
         " /ByteRange ";
  const size_t range_at = pdf.size();
  pdf += placeholder + " /Contents ";
  const size_t contents_at = pdf.size();
  pdf += hex + " >>\nendobj\n";
  const size_t after_contents = contents_at + hex.size();
  if (shape != 0) object("<< /FT /Sig /T (S) /Parent 4 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /V 5 0 R >>");
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  uint64_t range[4] = {0, contents_at, after_contents, pdf.size() - after_contents};
  if (!sound) {
    for (int i = 0; i < 4; ++i) range[i] = given[i] % 10000000000ULL;
  }
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "[%010llu %010llu %010llu %010llu]", static_cast<unsigned long long>(range[0]),
                static_cast<unsigned long long>(range[1]), static_cast<unsigned long long>(range[2]),
                static_cast<unsigned long long>(range[3]));
  pdf.replace(range_at, placeholder.size(), numbers);
  return pdf;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The assistant's log goes to a folder that is not there: every line is dropped at once.
  fuzz::MakeScratchFolder("pdf_fuzz");
  setenv("XDG_CONFIG_HOME", (fuzz::ScratchFolder() + "/absent").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 17 || File() < 0) return 0;
  const uint32_t given[4] = {Word(data + 1), Word(data + 5), Word(data + 9), Word(data + 13)};
  const std::string pdf = Document(data[0], given, data + 17, size - 17);
  if (ftruncate(File(), 0) != 0 || pwrite(File(), pdf.data(), pdf.size(), 0) != static_cast<ssize_t>(pdf.size())) {
    return 0;
  }
  namespace ps = fennik::pdfsign;
  ps::SignedPdfPtr doc;
  const int count = ps::OpenSignedPdf("/proc/self/fd/" + std::to_string(File()), &doc);
  for (int i = 0; i < count; ++i) {
    ps::PdfSignatureInfo info;
    if (ps::ReadPdfSignature(doc.get(), i, &info) != i) continue;
    for (const auto &der : info.certificates) ps::CertificateValidityText(der.data(), der.size());
  }
  ps::CloseSignedPdf(&doc);
  return 0;
}
