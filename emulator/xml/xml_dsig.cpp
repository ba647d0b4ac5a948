// XML signatures (requests 5001 and 5002): enveloped XML DSig made and checked with libxmlsec1 over
// OpenSSL, so that any XML DSig implementation can check what the HSM signs and sign what it checks.
//
// The filter names what is signed: empty, the whole document (Reference URI "", the Signature becomes
// the root element's last child); otherwise the value of the Id, ID or id attribute of one element
// (Reference URI "#value", the Signature becomes that element's last child). Verification looks for
// the Signature whose Reference covers what the filter names.
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/openssl/x509.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certs/cert_objects.h"
#include "core/bytes.h"
#include "core/errors.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "objects/kinds.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::xml {
namespace {

using certs::CertStackPtr;
using certs::CrlPtr;
using certs::X509Ptr;

// Bit 31 of request 5002's filter word; the other 31 bits are the filter's length. 0x80000005
// therefore means a filter of 5 bytes followed by a CRL name of 33.
constexpr uint32_t kCrlNamed = 0x80000000u;
// A filter is an Id value; longer ones name nothing a document would carry.
constexpr size_t kMaxFilter = 1024;

// Freeing the document frees its whole tree, so the bare xmlNode pointers used below are valid
// only while their DocPtr lives.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
// Destroying the context also destroys the key in its signKey. That is why a key is released from
// its KeyPtr when it is put there.
struct DsigCtxFree {
  void operator()(xmlSecDSigCtx* c) const { xmlSecDSigCtxDestroy(c); }
};
struct KeyFree {
  void operator()(xmlSecKey* k) const { xmlSecKeyDestroy(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;
using DsigCtxPtr = std::unique_ptr<xmlSecDSigCtx, DsigCtxFree>;
using KeyPtr = std::unique_ptr<xmlSecKey, KeyFree>;

// libxmlsec1 and libxml2 are set up once per process; their reports stay off the emulator's output.
void Quiet(const char*, int, const char*, const char*, const char*, int, const char*) {}
// A failed setup does not throw inside call_once, so it counts as done and is not tried again:
// ready stays false and each later request is refused here.
void InitOnce() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    xmlInitParser();
    // The order matters: the XML parser first, then the xmlsec core, then its OpenSSL layer. The
    // chain stops at the first step that fails.
    ready = xmlSecInit() >= 0 && xmlSecCheckVersion() == 1 && xmlSecCryptoAppInit(nullptr) >= 0 &&
            xmlSecCryptoInit() >= 0;
    xmlSecErrorsSetCallback(Quiet);
  });
  if (!ready) throw Refusal(err::kCannotAllocXmlSigCtx);
}

// A document type declaration is never read: its entities could expand a small request into a huge
// document, or reach outside. The parser stops at the declaration and the document is refused.
void StopAtDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  // The cast holds because a context made by xmlNewParserCtxt passes itself to its SAX callbacks
  // as user data.
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

bool IsIdAttribute(const xmlAttr* a) {
  // An attribute with a namespace prefix, such as wsu:Id, is not taken as an id here, whatever its
  // local name.
  if (a->ns != nullptr) return false;
  const char* name = reinterpret_cast<const char*>(a->name);
  return strcmp(name, "Id") == 0 || strcmp(name, "ID") == 0 || strcmp(name, "id") == 0;
}

// Registers every Id/ID/id attribute as an XML id, so that "#value" references find their element. Two
// elements with the same id make the reference ambiguous: false.
bool RegisterIds(xmlDoc* doc, xmlNode* node) {
  // Siblings are walked by the loop and descendants by recursion, so the call depth follows the
  // nesting of the document. The parser limits that nesting, as XML_PARSE_HUGE is not set.
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
      if (!IsIdAttribute(a)) continue;
      xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
      // The lookup must come before the registration. With Id="a" on one element and id="a" on
      // another, the second finds "a" taken and the document is refused; the same happens when one
      // element carries both attributes.
      const bool taken = value == nullptr || xmlGetID(doc, value) != nullptr;
      const bool added = !taken && xmlAddID(nullptr, doc, value, a) != nullptr;
      xmlFree(value);
      if (!added) return false;
    }
    if (!RegisterIds(doc, node->children)) return false;
  }
  return true;
}

DocPtr ParseDocument(std::span<const uint8_t> bytes) {
  // The upper limit protects the cast to int in the parser call below.
  if (bytes.empty() || bytes.size() > INT_MAX) throw Refusal(err::kCannotParseXml);
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!ctxt) throw Refusal(err::kCannotAllocRes);
  // Each parser context has its own table of SAX callbacks, so this replacement affects this parse
  // alone.
  ctxt->sax->internalSubset = StopAtDoctype;
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                               nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A document type declaration stands before the root element, so a parse stopped there has no
  // root to offer. RegisterIds comes last because it needs a complete tree; its failure, a
  // repeated id, is reported as a parse error too.
  if (!doc || !ctxt->wellFormed || doc->intSubset != nullptr || xmlDocGetRootElement(doc.get()) == nullptr ||
      !RegisterIds(doc.get(), doc->children)) {
    throw Refusal(err::kCannotParseXml);
  }
  return doc;
}

std::string FilterText(std::span<const uint8_t> filter) {
  std::string text(filter.begin(), filter.end());
  // The filter is later handed to libxml2 as a C string. With a NUL inside, "a\0b" would look up
  // the id "a" while the reference was built from all three characters.
  if (text.size() > kMaxFilter || text.find('\0') != std::string::npos) throw Refusal(err::kInvalidPayload);
  return text;
}

// ---- Signing ------------------------------------------------------------------------------------

struct Methods {
  // The digest hashes the referenced content and the signature transform hashes SignedInfo. One
  // hash code selects both, so they use the same hash function.
  xmlSecTransformId digest;
  xmlSecTransformId signature;
};
Methods MethodsOf(uint8_t hash_code) {
  switch (hash_code) {
    case 1: return {xmlSecTransformMd5Id, xmlSecTransformRsaMd5Id};
    case 2: return {xmlSecTransformSha1Id, xmlSecTransformRsaSha1Id};
    case 3: return {xmlSecTransformSha256Id, xmlSecTransformRsaSha256Id};
    default: throw Refusal(err::kInvalidHash);
  }
}

// Only what an enveloped RSA signature needs: no XSLT, XPath or remote references.
void RestrictTransforms(xmlSecDSigCtx* ctx) {
  // Only URI "" and "#value" pass. A reference to a file or a web address makes processing fail
  // instead of being fetched.
  ctx->enabledReferenceUris = static_cast<xmlSecTransformUriType>(xmlSecTransformUriTypeEmpty |
                                                                  xmlSecTransformUriTypeSameDocument);
  for (xmlSecTransformId id : {xmlSecTransformInclC14NId, xmlSecTransformInclC14NWithCommentsId,
                               xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId,
                               xmlSecTransformInclC14N11Id, xmlSecTransformInclC14N11WithCommentsId}) {
    // To xmlsec an empty list of enabled transforms means that all are allowed; the first entry
    // turns it into an allow list. Canonicalization is entered in both lists because it serves as
    // CanonicalizationMethod and as a Reference transform.
    xmlSecDSigCtxEnableSignatureTransform(ctx, id);
    xmlSecDSigCtxEnableReferenceTransform(ctx, id);
  }
  xmlSecDSigCtxEnableReferenceTransform(ctx, xmlSecTransformEnvelopedId);
  for (xmlSecTransformId id : {xmlSecTransformMd5Id, xmlSecTransformSha1Id, xmlSecTransformSha224Id,
                               xmlSecTransformSha256Id, xmlSecTransformSha384Id, xmlSecTransformSha512Id}) {
    // DigestMethod is looked up in the list for references, not in the one for signatures. Signing
    // goes through these lists as well, so a hash added to MethodsOf must also be enabled here and
    // in the loop below.
    xmlSecDSigCtxEnableReferenceTransform(ctx, id);
  }
  for (xmlSecTransformId id : {xmlSecTransformRsaMd5Id, xmlSecTransformRsaSha1Id, xmlSecTransformRsaSha224Id,
                               xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha384Id, xmlSecTransformRsaSha512Id}) {
    xmlSecDSigCtxEnableSignatureTransform(ctx, id);
  }
}

// The signing key with the certificate that its X509Data carries.
KeyPtr SigningKey(EVP_PKEY* pkey, X509* cert) {
  // The adopting call takes over one reference to the key. The extra one leaves the caller's own
  // reference intact when the xmlsec key is destroyed.
  EVP_PKEY_up_ref(pkey);
  xmlSecKeyDataPtr value = xmlSecOpenSSLEvpKeyAdopt(pkey);
  if (value == nullptr) {
    EVP_PKEY_free(pkey);
    throw Refusal(err::kXmlCannotLoadPrivKey);
  }
  KeyPtr key(xmlSecKeyCreate());
  // xmlSecKeySetValue takes ownership of the value only when it succeeds; after a failure it must
  // be destroyed here. Once it is set, KeyPtr releases everything together.
  if (!key || xmlSecKeySetValue(key.get(), value) < 0) {
    xmlSecKeyDataDestroy(value);
    throw Refusal(err::kXmlCannotLoadPrivKey);
  }
  xmlSecKeyDataPtr x509 = xmlSecKeyEnsureData(key.get(), xmlSecOpenSSLKeyDataX509Id);
  // The certificate is adopted too, so the key gets a copy and the caller keeps its own. Until the
  // adoption succeeds the copy belongs to this function, hence the X509_free on failure, which
  // accepts null.
  X509* copy = X509_dup(cert);
  if (x509 == nullptr || copy == nullptr || xmlSecOpenSSLKeyDataX509AdoptCert(x509, copy) < 0) {
    X509_free(copy);
    throw Refusal(err::kCannotAddXmlKeyCert);
  }
  return key;
}

// {5001, n}: key_id[33], cert_id[33], uint8 hash code, uint32 document length, the document, uint32
// filter length, the filter. Reply: the signed document.
void HandleSignXml(Session& session, const Request& request, ReplyWriter& reply) {
  using objects::kShortIdField;
  // The reads must follow the wire order. Key "k", a certificate name, hash code 3, the document
  // "<a/>" and an empty filter take 33 + 33 + 1 + 4 + 4 + 4 = 79 bytes; any byte left over is
  // refused below.
  ByteReader in(request.body);
  const std::string key_name = objects::ReadIdField(in, kShortIdField);
  const std::string cert_name = objects::ReadIdField(in, kShortIdField);
  const uint8_t hash_code = in.U8();
  auto document = in.Bytes(in.U32());
  const std::string filter = FilterText(in.Bytes(in.U32()));
  if (!in.empty()) throw Refusal(err::kInvalidPayload);
  // Checked before any object is looked up, so an unknown hash code gives kInvalidHash even when
  // the named key does not exist.
  const Methods methods = MethodsOf(hash_code);
  InitOnce();

  objects::Object key = objects::Store(session).UseForCrypto(session.user(), key_name);
  if (objects::LookupAlg(key.alg_id).family != objects::Family::kRsa || !key.material || !key.material->pkey())
    throw Refusal(err::kInvalidKey);
  X509Ptr cert = certs::UseCertificate(session, cert_name);
  // The certificate travels inside the signature and its public key is what a verifier will use.
  // With a certificate for another key the signed document could never be verified.
  if (X509_check_private_key(cert.get(), key.material->pkey()) != 1) {
    ERR_clear_error();
    throw Refusal(err::kInvalidCertificate);
  }

  DocPtr doc = ParseDocument(document);
  xmlNode* target = xmlDocGetRootElement(doc.get());
  std::string uri;
  if (!filter.empty()) {
    // The lookup returns the attribute and its parent is the element to sign. The filter "inv1"
    // finds the element with Id="inv1", gives the URI "#inv1" and puts the Signature inside that
    // element.
    xmlAttr* id = xmlGetID(doc.get(), reinterpret_cast<const xmlChar*>(filter.c_str()));
    if (id == nullptr || id->parent == nullptr) throw Refusal(err::kCannotAddXmlReference);
    target = id->parent;
    uri = "#" + filter;
  }
  xmlNode* sig = xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformExclC14NId, methods.signature, nullptr);
  if (sig == nullptr) throw Refusal(err::kCannotCreateXmlTemplate);
  // The Signature has to be in the tree before signing, since its reference is resolved in the
  // document around it. From here on the document owns the node.
  xmlAddChild(target, sig);
  // For the whole document uri is an empty string, not null: this writes URI="", while null would
  // leave the attribute out.
  xmlNode* ref = xmlSecTmplSignatureAddReference(sig, methods.digest, nullptr,
                                                 reinterpret_cast<const xmlChar*>(uri.c_str()), nullptr);
  if (ref == nullptr) throw Refusal(err::kCannotAddXmlReference);
  // The enveloped transform must come first. It removes the Signature from the set of nodes, and
  // canonicalization then turns the remaining nodes into bytes, after which there are no nodes
  // left to remove.
  if (xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId) == nullptr ||
      xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId) == nullptr) {
    throw Refusal(err::kCannotAddXmlTransform);
  }
  xmlNode* key_info = xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr);
  if (key_info == nullptr) throw Refusal(err::kCannotAddXmlKeyInfo);
  xmlNode* x509_data = xmlSecTmplKeyInfoAddX509Data(key_info);
  // This adds an empty X509Certificate element, which signing fills from the certificate that
  // SigningKey attached to the key.
  if (x509_data == nullptr || xmlSecTmplX509DataAddCertificate(x509_data) == nullptr)
    throw Refusal(err::kCannotAddXmlKeyCert);

  DsigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) throw Refusal(err::kCannotAllocXmlSigCtx);
  RestrictTransforms(ctx.get());
  ctx->signKey = SigningKey(key.material->pkey(), cert.get()).release();
  // Signing writes the digest, the signature value and the certificate into the tree in place, so
  // the document can be serialized only afterwards.
  if (xmlSecDSigCtxSign(ctx.get(), sig) < 0) {
    ERR_clear_error();
    throw Refusal(err::kSignXmlFailed);
  }
  xmlChar* out = nullptr;
  int out_len = 0;
  // Serialized without indentation: whitespace added at this point would change the content that
  // was just digested.
  xmlDocDumpMemory(doc.get(), &out, &out_len);
  if (out == nullptr || out_len <= 0) throw Refusal(err::kSignXmlFailed);
  std::vector<uint8_t> signed_doc(out, out + out_len);
  xmlFree(out);
  reply.Ok(signed_doc);
}

// ---- Verification -------------------------------------------------------------------------------

bool IsDsig(xmlNode* n, const char* name) {
  // Compares the local name and the namespace, not the prefix, so a ds:Signature and a Signature
  // under a default namespace both match.
  return n->type == XML_ELEMENT_NODE && xmlSecCheckNodeName(n, reinterpret_cast<const xmlChar*>(name), xmlSecDSigNs);
}

// Collects in document order, an outer Signature before those nested in it. SignatureOver returns
// the first match in that order.
void CollectSignatures(xmlNode* node, std::vector<xmlNode*>* out) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (IsDsig(node, "Signature")) out->push_back(node);
    CollectSignatures(node->children, out);
  }
}

// A null parent gives null, so calls can be nested without checking each level, as in KeyInfo and
// then X509Data.
xmlNode* Child(xmlNode* parent, const char* name) {
  for (xmlNode* c = parent ? parent->children : nullptr; c != nullptr; c = c->next)
    if (IsDsig(c, name)) return c;
  return nullptr;
}

// A missing attribute and an empty one both give "". A Reference without a URI attribute is thus
// matched like one with URI="".
std::string Attribute(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// The Signature whose SignedInfo has a Reference to `uri`; 5065 when there is none.
xmlNode* SignatureOver(xmlDoc* doc, const std::string& uri) {
  std::vector<xmlNode*> signatures;
  CollectSignatures(xmlDocGetRootElement(doc), &signatures);
  for (xmlNode* sig : signatures) {
    for (xmlNode* r = Child(sig, "SignedInfo") ? Child(sig, "SignedInfo")->children : nullptr; r; r = r->next) {
      if (IsDsig(r, "Reference") && Attribute(r, "URI") == uri) return sig;
    }
  }
  throw Refusal(err::kXmlSigNodeNotFound);
}

std::vector<uint8_t> Base64Content(xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string clean;
  for (const xmlChar* p = text; p && *p; ++p)
    if (!isspace(*p)) clean.push_back(static_cast<char>(*p));
  xmlFree(text);
  // Four characters decode to three bytes. The size is rounded down to whole groups, with three
  // bytes added so that the buffer is never empty.
  std::vector<uint8_t> out(clean.size() / 4 * 3 + 3);
  const int n = clean.empty() || clean.size() % 4 != 0 || clean.size() > INT_MAX
                    ? -1
                    : EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                      static_cast<int>(clean.size()));
  // Malformed or empty text gives an empty vector, not an exception. SignerCertificate turns that
  // into a refusal, and as a signature value it does not verify.
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) --len;  // padding decodes as zeros
  out.resize(len);
  return out;
}

// The certificates of the Signature's X509Data: the first is the signer's (5066 when absent, 5067 when
// it does not decode), the others may complete its chain.
X509Ptr SignerCertificate(xmlNode* sig, CertStackPtr* others) {
  xmlNode* data = Child(Child(sig, "KeyInfo"), "X509Data");
  X509Ptr signer;
  others->reset(sk_X509_new_null());
  for (xmlNode* c = data ? data->children : nullptr; c != nullptr; c = c->next) {
    if (!IsDsig(c, "X509Certificate")) continue;
    std::vector<uint8_t> der = Base64Content(c);
    const unsigned char* p = der.data();
    X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it has read. If p is not at the end, bytes follow the certificate
    // and the element is refused.
    if (!cert || p != der.data() + der.size()) {
      ERR_clear_error();
      throw Refusal(err::kXmlCannotDecodeCertNode);
    }
    if (!signer) {
      signer = std::move(cert);
    } else if (*others && sk_X509_push(others->get(), cert.get())) {
      // The stack takes the pointer without adding a reference, so ownership is given up only
      // after a successful push. If the push fails, X509Ptr still frees the certificate.
      cert.release();
    }
  }
  if (!signer) throw Refusal(err::kXmlCertNodeNotFound);
  return signer;
}

bool IsTreeOf(xmlNode* root, xmlNode* node) {
  for (; node != nullptr; node = node->parent)
    if (node == root) return true;
  return false;
}
// Tells the canonicalizer which nodes to write: the given root and all below it. A namespace is
// passed as an xmlNs behind a node pointer and has no parent field to follow, so namespaces and
// attributes are judged by the parent argument.
int Visible(void* root, xmlNode* node, xmlNode* parent) {
  const bool own = node->type != XML_NAMESPACE_DECL && node->type != XML_ATTRIBUTE_NODE;
  return IsTreeOf(static_cast<xmlNode*>(root), own ? node : parent) ? 1 : 0;
}
// Whether the SignatureValue is a good signature of the canonical SignedInfo by `pkey`: tells a changed
// SignedInfo (a digest value, an algorithm) from changed content once a reference has failed.
bool SignedInfoSignatureHolds(xmlDoc* doc, xmlNode* sig, EVP_PKEY* pkey) {
  xmlNode* info = Child(sig, "SignedInfo");
  xmlNode* c14n = Child(info, "CanonicalizationMethod");
  xmlNode* method = Child(info, "SignatureMethod");
  xmlNode* value = Child(sig, "SignatureValue");
  if (!c14n || !method || !value) return false;
  const std::string c14n_alg = Attribute(c14n, "Algorithm");
  const std::string sig_alg = Attribute(method, "Algorithm");
  int mode = -1;
  const bool comments = c14n_alg.ends_with("#WithComments");
  // Matching the start of the identifier covers the variants with and without comments; the suffix
  // has already been read into the comments flag.
  if (c14n_alg.starts_with("http://www.w3.org/2001/10/xml-exc-c14n#")) mode = XML_C14N_EXCLUSIVE_1_0;
  else if (c14n_alg.starts_with("http://www.w3.org/TR/2001/REC-xml-c14n-20010315")) mode = XML_C14N_1_0;
  else if (c14n_alg.starts_with("http://www.w3.org/2006/12/xml-c14n11")) mode = XML_C14N_1_1;
  const EVP_MD* md = sig_alg.ends_with("#rsa-sha256") ? EVP_sha256()
                     : sig_alg.ends_with("#rsa-sha1")  ? EVP_sha1()
                     : sig_alg.ends_with("#rsa-md5")   ? EVP_md5()
                                                       : nullptr;
  // Any other canonicalization or signature hash gives false, which CheckSignature reports as
  // kInvalidXmlSignature.
  if (mode < 0 || md == nullptr) return false;
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlOutputBufferPtr out = buffer ? xmlOutputBufferCreateBuffer(buffer, nullptr) : nullptr;
  bool good = false;
  // Runs over the whole document with Visible as the filter instead of on a detached SignedInfo,
  // because namespaces declared on its ancestors can be part of the canonical form.
  if (out != nullptr && xmlC14NExecute(doc, Visible, info, mode, nullptr, comments ? 1 : 0, out) >= 0) {
    // Output may still be waiting in the output layer; without the flush the bytes verified below
    // could be incomplete.
    xmlOutputBufferFlush(out);
    const std::vector<uint8_t> signature = Base64Content(value);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), xmlBufferContent(buffer),
                            static_cast<size_t>(xmlBufferLength(buffer))) == 1;
  }
  // Closing writes to the buffer once more, so it has to happen before the buffer is freed.
  if (out != nullptr) xmlOutputBufferClose(out);
  if (buffer != nullptr) xmlBufferFree(buffer);
  ERR_clear_error();
  return good;
}

// The signature with the signer certificate's key: 0, 5031 (a reference does not match the content)
// or 5029 (the signature itself does not hold, or cannot be processed).
int32_t CheckSignature(xmlDoc* doc, xmlNode* sig, X509* signer) {
  // Returns a reference of its own, which the adopting call takes over. It is null when OpenSSL
  // cannot read the key, and the free below accepts that.
  EVP_PKEY* pkey = X509_get_pubkey(signer);
  xmlSecKeyDataPtr value = pkey ? xmlSecOpenSSLEvpKeyAdopt(pkey) : nullptr;
  if (value == nullptr) {
    EVP_PKEY_free(pkey);
    return err::kXmlCannotDecodeCertNode;
  }
  KeyPtr key(xmlSecKeyCreate());
  if (!key || xmlSecKeySetValue(key.get(), value) < 0) {
    xmlSecKeyDataDestroy(value);
    throw Refusal(err::kCannotAllocXmlSigCtx);
  }
  DsigCtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) throw Refusal(err::kCannotAllocXmlSigCtx);
  RestrictTransforms(ctx.get());
  ctx->flags |= XMLSEC_DSIG_FLAGS_STORE_SIGNEDINFO_REFERENCES;
  // With a key set, xmlsec does not look for one in KeyInfo. The result says only that this
  // certificate's key made the signature; whether the certificate is acceptable is left to
  // CheckCertificate.
  ctx->signKey = key.release();
  const int rv = xmlSecDSigCtxVerify(ctx.get(), sig);
  ERR_clear_error();
  // A return value of 0 or more means only that the signature was processed. A wrong digest or
  // signature value shows in the status, so both are needed.
  if (rv >= 0 && ctx->status == xmlSecDSigStatusSucceeded) return 0;
  bool reference_failed = false;
  for (xmlSecSize i = 0; i < xmlSecPtrListGetSize(&ctx->signedInfoReferences); ++i) {
    auto* ref = static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, i));
    if (ref != nullptr && ref->status != xmlSecDSigStatusSucceeded) reference_failed = true;
  }
  // If text is edited after signing, its digest fails but SignedInfo still verifies:
  // kVerifyXmlFailed. If a DigestValue is edited, SignedInfo no longer verifies either:
  // kInvalidXmlSignature. The key is borrowed from the certificate because the context owns the
  // other reference.
  if (rv >= 0 && reference_failed && SignedInfoSignatureHolds(doc, sig, X509_get0_pubkey(signer)))
    return err::kVerifyXmlFailed;
  return err::kInvalidXmlSignature;
}

// The signer's certificate against the trusted certificates (and the CRL): 0 or the verdict's code.
int32_t CheckCertificate(X509* signer, STACK_OF(X509) * trusted, STACK_OF(X509) * untrusted, X509_CRL* crl) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // Declared after the store it uses, so it is destroyed before it.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx) throw Refusal(err::kCannotAllocRes);
  for (int i = 0; i < sk_X509_num(trusted); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(trusted, i));
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;  // a trusted signer certificate itself is enough
  if (crl != nullptr) {
    X509_STORE_add_crl(store.get(), crl);
    // This flag checks revocation of the signer's certificate alone; certificates of issuers above
    // it are not looked up in the CRL.
    flags |= X509_V_FLAG_CRL_CHECK;
  }
  X509_STORE_set_flags(store.get(), flags);
  // The certificates from the document can only help to build a path. The path must still end at
  // one from the store, so a document cannot vouch for itself.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted) != 1) throw Refusal(err::kCannotAllocRes);
  const int ok = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok == 1) return 0;
  // No verify callback is set, so verification stops at its first error and that one picks the
  // code. A signer that is both expired and unknown gets just one of the two answers.
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return err::kCertExpiredSignValid;
    case X509_V_ERR_CERT_NOT_YET_VALID: return err::kCertNotYetValid;
    case X509_V_ERR_CERT_REVOKED: return err::kCertRevoked;
    case X509_V_ERR_CRL_HAS_EXPIRED: return err::kCrlExpired;
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE: return err::kInvalidCrlSign;
    // The store holds no CRL that fits the certificate's issuer: the one supplied was issued by
    // somebody else.
    case X509_V_ERR_UNABLE_TO_GET_CRL: return err::kCrlCertMismatch;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return err::kCertIssuerFailed;
    default: return err::kCertFailed;
  }
}

// The returned bytes belong to the object's material, so the caller's keep object must outlive
// their use. An object that holds a key gives an empty span instead of its bytes.
std::span<const uint8_t> ObjectBytes(Session& session, const std::string& name, objects::Object* keep) {
  *keep = objects::Store(session).Use(session.user(), name);
  if (!keep->material || keep->material->pkey() != nullptr) return {};
  return keep->material->bytes();
}

// {5002, n}: certs_id[33], uint32 document length, the document, uint32 filter length (bit 31: a CRL is
// named), the filter, and crl[33] when named. Reply {0, 0}, or the verdict as an error.
void HandleVerifyXml(Session& session, const Request& request, ReplyWriter& reply) {
  using objects::kShortIdField;
  ByteReader in(request.body);
  const std::string certs_name = objects::ReadIdField(in, kShortIdField);
  auto document = in.Bytes(in.U32());
  const uint32_t filter_word = in.U32();
  // The flag has to be masked off before the word is used as a length. 0x80000000 then reads as an
  // empty filter, with the CRL name following at once.
  const std::string filter = FilterText(in.Bytes(filter_word & ~kCrlNamed));
  const std::string crl_name = (filter_word & kCrlNamed) ? objects::ReadIdField(in, kShortIdField) : "";
  if (!in.empty()) throw Refusal(err::kInvalidPayload);
  InitOnce();

  objects::Object certs_object, crl_object;
  // Both stored objects are loaded and parsed before the document, so a bad certificate list or
  // CRL is reported ahead of a document that does not parse.
  CertStackPtr trusted = certs::ParseCertificateList(ObjectBytes(session, certs_name, &certs_object));
  if (!trusted) throw Refusal(err::kXmlCannotLoadTrustedCerts);
  CrlPtr crl;
  if (!crl_name.empty()) {
    crl = certs::ParseCrl(ObjectBytes(session, crl_name, &crl_object));
    if (!crl) throw Refusal(err::kInvalidCrl);
  }

  DocPtr doc = ParseDocument(document);
  xmlNode* sig = SignatureOver(doc.get(), filter.empty() ? "" : "#" + filter);
  CertStackPtr others;
  X509Ptr signer = SignerCertificate(sig, &others);
  // The signature is judged before the certificate. An altered document from an unknown signer
  // therefore gets the signature's error, and kCertExpiredSignValid is reached only once the
  // signature has held.
  if (int32_t rv = CheckSignature(doc.get(), sig, signer.get()); rv != 0) throw Refusal(rv);
  if (int32_t rv = CheckCertificate(signer.get(), trusted.get(), others.get(), crl.get()); rv != 0)
    throw Refusal(rv);
  reply.Ok();
}

}  // namespace
}  // namespace hsmemu::xml

// The handlers are in an unnamed namespace and can be named only within this source file, so their
// registration has to stay here.
REGISTER_HSM_HANDLER_SPEC({.opcode = 5001, .fn = hsmemu::xml::HandleSignXml, .name = "XML signature"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 5002, .fn = hsmemu::xml::HandleVerifyXml, .name = "XML verification"});
