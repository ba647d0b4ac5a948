// A small blocking HTTP(S) client over libcurl, for the programs that speak to web services (the
// registration authority, timestamp servers, the update server).
//
//   qelvo::http::CancelSource cancel;   // a dialog's "Cancelar" may call cancel.Cancel() from its thread
//   auto req = qelvo::http::Request::PostForm(base + "/webservice/emitir-certificado",
//                                              {{"solicitacao", user}, {"hmac", digest}});
//   req.SetHeader("User-Agent", "...");
//   qelvo::http::Response res = qelvo::http::Send(req, &cancel);   // blocks: run it on a worker
//   if (!res.ok()) {
//     Log(res.error);                   // no exchange: connection, TLS, time-out, cancel, size ...
//   } else if (res.status == 200) {
//     Use(res.body, res.Header("Content-Type"));
//   }
//
//   auto get = qelvo::http::Request::Get(base + "/latest/" + name);
//   get.output_file = folder + "/" + name + ".upd";   // written whole, and only for status 200
//   get.max_body_bytes = limit;
//
// What every request gets, whatever the caller sets:
// - TLS peer and host-name verification, against the system's CAs or the PEM file that SSL_CERT_FILE names;
//   TLS 1.2 at least.
// - A time limit for the whole exchange (30 seconds unless the request sets another).
// - Proxies from https_proxy / http_proxy / no_proxy (libcurl's reading of them); loopback hosts
//   (localhost, 127.0.0.0/8, ::1) are always reached directly.
// - HTTP/1.1; redirects are not followed (a 3xx is a status like any other); only http and https.
// - Each header sent once: a name set twice keeps its last value, and the caller's Content-Length is
//   replaced by the body's real length.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvo::http {

using NameValue = std::pair<std::string, std::string>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};
inline constexpr uint64_t kDefaultMaxBody = 64ull * 1024 * 1024;

enum class Method { kGet, kPost };

struct Request {
  Method method = Method::kGet;
  std::string url;
  std::vector<NameValue> headers;  // in the order given; names compare without case
  std::string body;             // POST only; any bytes
  // When not empty, the body goes to this file instead of `Response::body`: into a temporary file of the
  // same folder (mode 0600), flushed and renamed over the path only when the whole body of a status-200
  // response arrived. Any other outcome leaves the path as it was. The file is created before anything is
  // sent, so an unwritable folder fails without a request.
  std::string output_file;
  uint64_t max_body_bytes = kDefaultMaxBody;  // a longer body fails the request (`Failure::kTooLarge`)
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool https_only = false;  // refuse an http:// URL

  static Request Get(std::string url);
  // A raw body with its content type.
  static Request Post(std::string url, std::string body, std::string_view content_type);
  // A form body (FormEncode), content type "application/x-www-form-urlencoded".
  static Request PostForm(std::string url, const std::vector<NameValue> &fields);

  // Sets a header, replacing a value set before under the same name.
  void SetHeader(std::string_view name, std::string_view value);
};

enum class Failure {
  kNone,            // the exchange took place: see `status`
  kInvalidRequest,  // bad URL or scheme, a header with a line break, ...; nothing was sent
  kCancelled,
  kTimedOut,
  kConnect,  // name resolution, connection, proxy
  kTls,      // handshake, certificate or host name
  kTooLarge,
  kFile,  // the output file could not be written
  kTransfer,
};

struct Response {
  Failure failure = Failure::kNone;
  std::string error;  // what went wrong, for logs; empty when ok()
  long status = 0;    // the final response's status code, 0 when none arrived
  std::vector<NameValue> headers;  // the final response's headers, in order
  std::string body;             // unless the request named an output file
  uint64_t body_bytes = 0;      // bytes of body received

  bool ok() const { return failure == Failure::kNone; }
  // The values of a header (name without case), several joined with ", "; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// Stops requests from another thread. A request that runs when Cancel() is called ends promptly with
// `Failure::kCancelled`, and so does every later request given this source: one source per operation
// that a user may cancel as a whole. The source must outlive the requests given it.
class CancelSource {
 public:
  CancelSource() = default;
  CancelSource(const CancelSource &) = delete;
  CancelSource &operator=(const CancelSource &) = delete;

  void Cancel();
  bool cancelled() const;

 private:
  friend class RunningRequest;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<void *> running_;  // libcurl multi handles of the requests running now, woken by Cancel()
};

// Runs one exchange to its end on the calling thread. Thread-safe: requests on several threads run apart.
Response Send(const Request &request, CancelSource *cancel = nullptr);

// The text with every byte but letters, digits and "-._~" written as "%XX": a path segment or a form value.
std::string PercentEncode(std::string_view text);

// "name=value&name=value" with names and values percent-encoded (UTF-8 bytes; letters, digits and "-._~"
// stay as they are), in the order given.
std::string FormEncode(const std::vector<NameValue> &fields);

// Text of a failure kind ("timed out", ...), for logs and tests.
const char *FailureName(Failure failure);

}  // namespace qelvo::http
