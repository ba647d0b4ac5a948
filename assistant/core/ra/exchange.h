// One exchange with the registration authority's web service: an HTTPS POST with a form body and a
// JSON reply, over the shared HTTP client. The caller's thread blocks until the reply or a failure
// (run it on a worker); the cancel source of the options ends a running exchange at once.
//
// Every request carries the same headers: Content-Type " application/x-www-form-urlencoded;
// charset=UTF-8", Connection keep-alive, the assistant's User-Agent, the Accept list and one
// Content-Length (the body's UTF-8 length). Certificates and host names are always checked and only
// https URLs are used.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/ra/records.h"
#include "qelvo_common/http_client.h"

namespace fennik {

struct RaClientOptions {
  std::chrono::milliseconds timeout = qelvo::http::kDefaultTimeout;
  qelvo::http::CancelSource *cancel = nullptr;  // may be shared by every exchange of one issuance
  RaPause pause;                                 // empty: a real wait
  // What carries a request and brings its response; empty: the HTTP client (fuzz targets answer in process).
  std::function<qelvo::http::Response(const qelvo::http::Request &)> transport;
};

// The base URL and the operation's path with exactly one "/" between them.
std::string JoinRaUrl(std::string_view base_url, std::string_view path);

// The request of an operation, with the configuration steps' log lines.
qelvo::http::Request MakeRaRequest(std::string_view base_url, std::string_view path, std::string body,
                                   const RaClientOptions &options);

// Sends the request and runs the status step: a 200 reply with a JSON (or JavaScript) content type is
// read as JSON; an empty body, or any other status, gives a null value.
RaReply SendRaRequest(const qelvo::http::Request &request, const RaClientOptions &options);

// The request line and headers, for the log.
std::string RequestText(const qelvo::http::Request &request);

// A form body for the log: the value of "hmac=" (a verifier of the RA password) is masked.
std::string MaskHmac(std::string_view body);

}  // namespace fennik
