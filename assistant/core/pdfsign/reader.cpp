/*
 * Finds the signatures of a PDF and checks each against the bytes it covers. OpenSignedPdf loads
 * the document, walks the form's field tree and copies what each signature claims into a
 * SignedPdf, so nothing depends on PoDoFo once it returns. Its count bounds the indexes for
 * ReadPdfSignature, which reads the signed ranges from disk again, parses the CMS, lists its
 * certificates and verifies it. The file must therefore stay at its path between the two calls.
 * CertificateValidityText stands apart and turns one DER certificate into display texts.
 */
#include "core/pdfsign/reader.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <podofo/podofo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "core/app_log.h"
#include "core/pdfsign/failure.h"
#include "core/pdfsign/file_swap.h"
#include "core/pdfsign/pdf_source.h"
#include "core/pdfsign/result_codes.h"
#include "qelvo_common/ossl_ptr.h"

namespace fennik::pdfsign {

using namespace PoDoFo;

namespace {

using CmsPtr = qelvo::ossl::Ptr<CMS_ContentInfo, CMS_ContentInfo_free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) *s) { sk_X509_pop_free(s, X509_free); })>;

// Fields at depth 0 to 32 are visited and deeper ones ignored, which bounds the recursion on a
// document with very long /Kids chains.
constexpr int kMaxFieldDepth = 32;

// One signature as the document holds it: its CMS (when it has one) and the byte ranges it claims.
struct SignatureValue {
  // Stays empty when /SubFilter is missing or not a name; the signature is then treated as CMS.
  std::string sub_filter;
  std::string contents;           // /Contents as PoDoFo decoded it
  // An entry that is not a number is stored as -1, which ReadSignedRanges rejects in each of the
  // four positions.
  std::vector<int64_t> byte_range;
};

void LogFailure(const char *where, int step, long status, int code, const std::string &message, const char *name) {
  WriteAppLog(kErro, "[pdfsign] [%s] [step %d] error [%ld] code [%d] msg [%s] name [%s]", where, step, status, code,
              message.c_str(), name);
}

// Follows a reference to the object it names, through at most 8 hops. A chain that is still a
// reference after that, such as two references naming each other, gives null instead of looping.
const PdfObject *Resolve(const PdfVecObjects &objects, const PdfObject *object) {
  for (int hops = 0; object != nullptr && object->IsReference() && hops < 8; ++hops) {
    object = objects.GetObject(object->GetReference());
  }
  return object != nullptr && object->IsReference() ? nullptr : object;
}

// Gives null for a null or non-dictionary `dict`, so lookups can be chained (catalog, then
// AcroForm, then Fields) with one check at the end.
const PdfObject *Key(const PdfVecObjects &objects, const PdfObject *dict, const char *key) {
  if (dict == nullptr || !dict->IsDictionary()) return nullptr;
  return Resolve(objects, dict->GetDictionary().GetKey(PdfName(key)));
}

// Signature fields with a value, in the order of the form's field tree (the signing order for
// documents signed incrementally). /FT is inherited from a parent field.
void CollectSignatures(const PdfVecObjects &objects, const PdfObject *field, bool parent_is_sig, int depth,
                       std::set<const PdfObject *> *seen, std::vector<SignatureValue> *out) {
  // `seen` is shared by the whole walk: a field reached twice counts once, and a /Kids array that
  // leads back to an ancestor ends here.
  if (field == nullptr || !field->IsDictionary() || depth > kMaxFieldDepth || !seen->insert(field).second) return;
  const PdfObject *type = Key(objects, field, "FT");
  // A field without a usable /FT takes its parent's answer: under a parent with /FT /Sig, a kid
  // holding only /V is still a signature.
  const bool is_sig = type != nullptr && type->IsName() ? type->GetName().GetName() == "Sig" : parent_is_sig;
  const PdfObject *kids = Key(objects, field, "Kids");
  if (kids != nullptr && kids->IsArray()) {
    // Kids go before the field's own value, so their signatures get the lower indexes.
    for (const PdfObject &kid : kids->GetArray()) {
      CollectSignatures(objects, Resolve(objects, &kid), is_sig, depth + 1, seen, out);
    }
  }
  const PdfObject *value = Key(objects, field, "V");
  if (!is_sig || value == nullptr || !value->IsDictionary()) return;
  SignatureValue sig;
  const PdfObject *sub = Key(objects, value, "SubFilter");
  if (sub != nullptr && sub->IsName()) sig.sub_filter = sub->GetName().GetName();
  const PdfObject *contents = Key(objects, value, "Contents");
  if (contents != nullptr && contents->IsString()) {
    // The length is passed because the CMS is binary and may hold zero bytes.
    sig.contents.assign(contents->GetString().GetString(), contents->GetString().GetLength());
  }
  const PdfObject *range = Key(objects, value, "ByteRange");
  if (range != nullptr && range->IsArray()) {
    for (const PdfObject &n : range->GetArray()) sig.byte_range.push_back(n.IsNumber() ? n.GetNumber() : -1);
  }
  out->push_back(std::move(sig));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes the ranges sign and the hex string between them, decoded; false when the ranges are not
// [0, a, b, c] with the gap being exactly one hex string and the end inside the file.
bool ReadSignedRanges(const std::string &path, const std::vector<int64_t> &br, std::string *content,
                      std::string *gap) {
  // The gap needs at least two bytes for its brackets: [0, 100, 102, 50] leaves room for "<>",
  // while [0, 100, 101, 50] is refused. This also makes front() and back() below valid.
  if (br.size() != 4 || br[0] != 0 || br[1] < 0 || br[2] <= br[1] + 1 || br[3] < 0) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test then turns away.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  std::string hex;
  // The last range is compared by subtraction, after br[2] is known to be inside the file, so a
  // huge br[3] cannot overflow a sum. The two signed ranges must land in `content` in file order,
  // because the digest runs over them as one stream.
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && br[2] <= st.st_size &&
                  br[3] <= st.st_size - br[2] && ReadFileRange(fd, 0, br[1], content) &&
                  ReadFileRange(fd, br[2], br[3], content) && ReadFileRange(fd, br[1], br[2] - br[1], &hex);
  close(fd);
  if (!ok || hex.front() != '<' || hex.back() != '>') return false;
  int high = -1;
  for (size_t i = 1; i + 1 < hex.size(); ++i) {
    const char c = hex[i];
    // PDF allows white space anywhere between the digits of a hex string.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0') continue;
    const int v = HexValue(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      gap->push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  // An odd last digit counts as if followed by 0, as PDF defines it: "<4A5>" gives the bytes 4A
  // 50.
  if (high >= 0) gap->push_back(static_cast<char>(high << 4));
  return true;
}

// Parses one DER element and ignores what follows it, so the zero padding left in the reserved
// room does no harm. Returns null for unreadable bytes and for CMS types other than SignedData.
CmsPtr ParseCms(const std::string &der) {
  const auto *p = reinterpret_cast<const unsigned char *>(der.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (cms && OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) cms.reset();
  return cms;
}

// Whether the CMS holds over `content`: a detached signature over the bytes themselves, or (the older
// SHA-1 form) an enveloped one whose content is the bytes' SHA-1.
bool VerifyCms(CMS_ContentInfo *cms, const std::string &content) {
  // CMS_BINARY keeps line ends untranslated, without which the digest would not match.
  // CMS_NO_SIGNER_CERT_VERIFY leaves the certificate chain unchecked, so success means the bytes
  // match the signature and says nothing about who issued the certificate.
  constexpr unsigned int kFlags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
  bool ok = false;
  if (CMS_is_detached(cms) == 1) {
    // The bytes reach CMS_verify through a pass-through filter: given a memory BIO, it makes a copy of its own
    // that it does not free when the CMS cannot be read (a damaged signature would leak it at every check).
    BIO *bytes = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    qelvo::ossl::BioPtr data(BIO_push(BIO_new(BIO_f_null()), bytes));
    // BIO_push returns its second argument when the first is null, so `data` equal to `bytes`
    // means the filter could not be made.
    ok = bytes != nullptr && data && data.get() != bytes &&
         CMS_verify(cms, nullptr, nullptr, data.get(), nullptr, kFlags) == 1;
  } else {
    qelvo::ossl::BioPtr out(BIO_new(BIO_s_mem()));
    unsigned char digest[SHA_DIGEST_LENGTH];
    char *inner = nullptr;
    long inner_len = 0;
    // The order matters: `inner` is set only after the CMS verified, and its length must be 20
    // before memcmp reads that many bytes from it.
    ok = out && CMS_verify(cms, nullptr, nullptr, nullptr, out.get(), kFlags) == 1 &&
         (inner_len = BIO_get_mem_data(out.get(), &inner)) == SHA_DIGEST_LENGTH &&
         EVP_Digest(content.data(), content.size(), digest, nullptr, EVP_sha1(), nullptr) == 1 &&
         std::memcmp(inner, digest, SHA_DIGEST_LENGTH) == 0;
  }
  // Failed checks leave entries in the thread's OpenSSL error queue, where a later, unrelated call
  // could take them for its own.
  ERR_clear_error();
  return ok;
}

// The first i2d_X509 call only measures. The second writes and advances the pointer it is given,
// hence the separate `p`.
std::vector<uint8_t> Der(X509 *cert) {
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char *p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// The CMS's certificates, the first signer's first (the CMS keeps them as an unordered set).
std::vector<std::vector<uint8_t>> CertificatesSignerFirst(CMS_ContentInfo *cms) {
  std::vector<std::vector<uint8_t>> out;
  // CMS_get1_certs hands over a stack with its own references, so both the stack and its
  // certificates are released here; the signer infos below are only borrowed.
  X509StackPtr certs(CMS_get1_certs(cms));
  if (!certs) return out;
  STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms);
  CMS_SignerInfo *si = signers != nullptr && sk_CMS_SignerInfo_num(signers) > 0 ? sk_CMS_SignerInfo_value(signers, 0) : nullptr;
  int signer_index = -1;
  for (int i = 0; si != nullptr && i < sk_X509_num(certs.get()) && signer_index < 0; ++i) {
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), i)) == 0) signer_index = i;
  }
  // With certificates [A, S, B] and S the signer's, the result is [S, A, B]. When none matches the
  // first signer, the loop below lists them in the CMS's order.
  if (signer_index >= 0) out.push_back(Der(sk_X509_value(certs.get(), signer_index)));
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    if (i == signer_index) continue;
    auto der = Der(sk_X509_value(certs.get(), i));
    if (!der.empty()) out.push_back(std::move(der));
  }
  ERR_clear_error();
  return out;
}

}  // namespace

class SignedPdf {
 public:
  std::string path;
  std::vector<SignatureValue> signatures;
};

// Defined here, where SignedPdf is complete, so that callers can hold a SignedPdfPtr knowing only
// the forward declaration.
void SignedPdfDeleter::operator()(SignedPdf *document) const { delete document; }

int OpenSignedPdf(const std::string &path, SignedPdfPtr *document) {
  // Emptied first and filled only at the end, so each failure return leaves the caller without a
  // document.
  document->reset();
  if (path.empty()) return kCannotOpen;
  Failure failure;
  if (!CanOpenForWriting(path, true, &failure)) return kCannotOpen;
  SignedPdfPtr doc(new (std::nothrow) SignedPdf);
  if (!doc) return kNoReaderDocument;
  doc->path = path;
  // Tells the log how far opening came: 0 the source, 1 the PoDoFo load, 2 the search for the
  // form, 3 the walk through its fields.
  int step = 0;
  PdfSource source;
  switch (source.Open(path, &failure)) {
    case PdfSource::Opened::kOk:
      break;
    case PdfSource::Opened::kCannotOpen:
      return kCannotOpen;
    case PdfSource::Opened::kNotPdf:
      LogFailure("open", step, failure.status, failure.code, failure.message, failure.name.c_str());
      return kNotPdf;
  }
  try {
    PdfError::EnableLogging(false);
    PdfError::EnableDebug(false);
    PdfMemDocument pdf;
    step = 1;
    source.Load(&pdf, false, nullptr);
    step = 2;
    const PdfVecObjects &objects = pdf.GetObjects();
    const PdfObject *form = Key(objects, pdf.GetCatalog(), "AcroForm");
    const PdfObject *fields = Key(objects, form, "Fields");
    step = 3;
    std::set<const PdfObject *> seen;
    // A document without a form or a /Fields array is no error: it yields an empty list and a
    // count of 0.
    if (fields != nullptr && fields->IsArray()) {
      for (const PdfObject &field : fields->GetArray()) {
        CollectSignatures(objects, Resolve(objects, &field), false, 0, &seen, &doc->signatures);
      }
    }
  } catch (const PdfError &e) {
    const char *text = PdfError::ErrorMessage(e.GetError());
    LogFailure("open", step, kStatusPdf, static_cast<int>(e.GetError()), text != nullptr ? text : "", "PDF");
    return kNotPdf;
  } catch (const std::exception &e) {
    LogFailure("open", step, kStatusPdf, 0, e.what(), "PDF");
    return kNotPdf;
  }
  // Taken before `doc` is moved from.
  const int count = static_cast<int>(doc->signatures.size());
  *document = std::move(doc);
  return count;
}

int ReadPdfSignature(const SignedPdf *document, int index, PdfSignatureInfo *info) {
  if (document == nullptr || info == nullptr || index < 0 || static_cast<size_t>(index) >= document->signatures.size()) {
    return kNoSuchSignature;
  }
  *info = PdfSignatureInfo{};
  const SignatureValue &sig = document->signatures[static_cast<size_t>(index)];
  // Leaves `info` at its defaults: no certificates and kNotChecked.
  if (sig.sub_filter == "adbe.x509.rsa_sha1") return index;  // no CMS: no certificates to show from it

  std::string content, gap;
  // On false, `content` and `gap` may be partly filled and must not be used.
  const bool ranges_sound = ReadSignedRanges(document->path, sig.byte_range, &content, &gap);
  // The CMS is the one in the file between the ranges; without sound ranges, the one the dictionary holds.
  CmsPtr cms = ParseCms(ranges_sound ? gap : sig.contents);
  // Set before parsing, so each return below reports kBroken unless the verification succeeds.
  info->integrity = Integrity::kBroken;
  if (!cms) {
    LogFailure("validate", 0, kStatusOpenSsl, 0, "the signature holds no CMS SignedData", "OpenSSL");
    ERR_clear_error();
    return index;
  }
  // Filled before the check, so a broken signature can still show whose it is.
  info->certificates = CertificatesSignerFirst(cms.get());
  if (ranges_sound && VerifyCms(cms.get(), content)) info->integrity = Integrity::kIntact;
  return index;
}

void CloseSignedPdf(SignedPdfPtr *document) {
  if (document != nullptr) document->reset();
}

CertificateSummary CertificateValidityText(const uint8_t *der, size_t length) {
  CertificateSummary summary;
  const unsigned char *p = der;
  qelvo::ossl::X509Ptr cert(der != nullptr ? d2i_X509(nullptr, &p, static_cast<long>(length)) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return summary;
  }
  struct tm end {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) == 1) {
    // The certificate's time is UTC, so timegm reads it and localtime_r shifts it. An end at 01:00
    // UTC on 1 January 2030 shows as 31/12/2029 in a zone three hours behind.
    const time_t seconds = timegm(&end);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[32];
    snprintf(text, sizeof text, "%02d/%02d/%d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
    summary.valid_until = text;
  }
  qelvo::ossl::BioPtr out(BIO_new(BIO_s_mem()));
  // Without ASN1_STRFLGS_ESC_MSB the accented letters stay plain UTF-8; with it "ã" would come out
  // as "\C3\A3".
  if (out && X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0,
                                XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char *text = nullptr;
    const long len = BIO_get_mem_data(out.get(), &text);
    // The BIO's memory carries no terminating NUL, so the length delimits the text.
    summary.subject.assign(text, static_cast<size_t>(len));
  }
  ERR_clear_error();
  return summary;
}

}  // namespace fennik::pdfsign
