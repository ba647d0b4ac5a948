/*
 * Obtains a timestamp token for a block of bytes from a service reached over HTTP.
 * RequestTimestamp hashes the data, and BuildQuery makes both the DER to post and the query object
 * that is kept to check the answer against. The reply then passes through transport, status, media
 * type, parsing and comparison with the query, in that order, and the caller's token is written
 * only after all of them. Each failed step fills the Failure with kStatusTimestamp and returns
 * false.
 */
#include "core/pdfsign/timestamp.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include <cctype>
#include <memory>

#include "qelvo_common/http_client.h"
#include "qelvo_common/ossl_ptr.h"

namespace fennik::pdfsign {
namespace {

using TsReqPtr = qelvo::ossl::Ptr<TS_REQ, TS_REQ_free>;
using TsRespPtr = qelvo::ossl::Ptr<TS_RESP, TS_RESP_free>;
using TsMsgImprintPtr = qelvo::ossl::Ptr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using TsVerifyCtxPtr = qelvo::ossl::Ptr<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using X509AlgorPtr = qelvo::ossl::Ptr<X509_ALGOR, X509_ALGOR_free>;
using AsnIntegerPtr = qelvo::ossl::Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;

// 262144 bytes, set as the body limit of the request before it is sent.
constexpr uint64_t kMaxReply = 256 * 1024;

Failure TsaFailure(int code, const std::string &message) { return Failure{kStatusTimestamp, code, message, "TSP"}; }

// The media type without parameters, in lower case.
std::string MediaType(const std::string &value) {
  // " Application/Timestamp-Reply ; x=1" becomes "application/timestamp-reply". Without a
  // semicolon find gives npos and substr keeps the whole value. The casts to unsigned char matter
  // because the ctype functions are undefined for negative values.
  std::string type = value.substr(0, value.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  size_t start = 0;
  while (start < type.size() && std::isspace(static_cast<unsigned char>(type[start]))) ++start;
  type.erase(0, start);
  for (char &c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

// The query, as DER and as the object the reply is checked against.
bool BuildQuery(const unsigned char *digest, unsigned int digest_len, std::string *der, TsReqPtr *query) {
  TsReqPtr &req = *query;
  req.reset(TS_REQ_new());
  TsMsgImprintPtr imprint(TS_MSG_IMPRINT_new());
  X509AlgorPtr algorithm(X509_ALGOR_new());
  if (!req || !imprint || !algorithm) return false;
  // set0 hands the object over to the algorithm without copying it; the one for NID_sha256 comes
  // from OpenSSL's static table, so there is nothing to free.
  X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  // Eight bytes with the top bit cleared leave 63 random bits, which fit an eight-byte INTEGER
  // without a leading zero byte.
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  random[0] &= 0x7F;  // a positive INTEGER
  qelvo::ossl::BnPtr bn(BN_bin2bn(random, sizeof random, nullptr));
  AsnIntegerPtr nonce(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!nonce) return false;
  // These setters copy what they are given, so the local imprint, algorithm and nonce are still
  // freed by their own pointers. The const_cast is there for the parameter type; the digest is
  // only read.
  if (TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char *>(digest), static_cast<int>(digest_len)) != 1 ||
      TS_REQ_set_version(req.get(), 1) != 1 || TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
      TS_REQ_set_nonce(req.get(), nonce.get()) != 1 || TS_REQ_set_cert_req(req.get(), 1) != 1) {
    return false;
  }
  // The first call, without a buffer, only measures. The second writes and moves p past the end,
  // which is why p is a separate variable.
  const int len = i2d_TS_REQ(req.get(), nullptr);
  if (len <= 0) return false;
  der->resize(static_cast<size_t>(len));
  auto *p = reinterpret_cast<unsigned char *>(der->data());
  return i2d_TS_REQ(req.get(), &p) == len;
}

}  // namespace

bool RequestTimestamp(const std::string &url, const std::vector<uint8_t> &data, qelvo::http::CancelSource *cancel,
                      std::vector<uint8_t> *token, Failure *failure) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  std::string query;
  TsReqPtr sent;
  // The query is built only once the digest exists; a failure of either leaves its reason in
  // OpenSSL's error queue, which OpenSslFailure reports.
  if (EVP_Digest(data.data(), data.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      !BuildQuery(digest, digest_len, &query, &sent)) {
    *failure = OpenSslFailure(kStatusTimestamp, "TSP", "the timestamp query could not be made");
    return false;
  }

  auto request = qelvo::http::Request::Post(url, query, "application/timestamp-query");
  request.max_body_bytes = kMaxReply;
  const qelvo::http::Response reply = qelvo::http::Send(request, cancel);
  if (!reply.ok()) {
    *failure = TsaFailure(static_cast<int>(reply.failure), std::string(qelvo::http::FailureName(reply.failure)) + ": " + reply.error);
    return false;
  }
  // An exchange that completed may still carry an HTTP error, so the status is tested apart; a 503
  // gives a failure with code 503.
  if (reply.status != 200) {
    *failure = TsaFailure(static_cast<int>(reply.status), "the timestamp service answered with status " + std::to_string(reply.status));
    return false;
  }
  const auto content_type = reply.Header("Content-Type");
  // A reply without the header is refused like one with another type.
  if (!content_type || MediaType(*content_type) != "application/timestamp-reply") {
    *failure = TsaFailure(0, "the timestamp service's reply is not application/timestamp-reply");
    return false;
  }

  const auto *p = reinterpret_cast<const unsigned char *>(reply.body.data());
  TsRespPtr response(d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.body.size())));
  // d2i_TS_RESP moves p past what it parsed, so p must end exactly at the end of the body: a
  // 3000-byte body whose structure takes 2990 is refused.
  if (!response || p != reinterpret_cast<const unsigned char *>(reply.body.data()) + reply.body.size()) {
    *failure = OpenSslFailure(kStatusTimestamp, "TSP", "the timestamp reply does not parse");
    return false;
  }
  // Status granted, the version, our imprint and our nonce. The TSA's signature is checked by whoever
  // verifies the document against their own trust; here the token is only kept.
  TsVerifyCtxPtr verify(TS_REQ_to_TS_VERIFY_CTX(sent.get(), nullptr));
  if (!verify) {
    *failure = OpenSslFailure(kStatusTimestamp, "TSP", "no memory");
    return false;
  }
  // This replaces the flags that came with the context instead of adding to them, so these three
  // checks are the ones made besides the status.
  TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
  if (TS_RESP_verify_response(verify.get(), response.get()) != 1) {
    *failure = OpenSslFailure(kStatusTimestamp, "TSP", "the timestamp reply was refused");
    return false;
  }
  // The token still belongs to response and must not be freed here; response has to live until the
  // encoding below is done.
  PKCS7 *pkcs7 = TS_RESP_get_token(response.get());
  const int len = pkcs7 != nullptr ? i2d_PKCS7(pkcs7, nullptr) : 0;
  if (len <= 0) {
    *failure = TsaFailure(0, "the timestamp reply holds no token");
    return false;
  }
  token->resize(static_cast<size_t>(len));
  unsigned char *out = token->data();
  i2d_PKCS7(pkcs7, &out);
  return true;
}

}  // namespace fennik::pdfsign
