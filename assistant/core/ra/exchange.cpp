/*
 * Builds the form POST of an RA operation, sends it and turns the HTTP response into an RaReply,
 * with helpers that write a request out for the log. The timeout travels inside the request, while
 * the transport and the cancel source are read from the options at sending. Transport, content
 * type and parse problems come back in the reply's failed and failure fields. No state is kept
 * between calls.
 */
#include "core/ra/exchange.h"

#include <strings.h>

#include <array>

#include "core/app_log.h"

namespace fennik {
namespace {

namespace http = qelvo::http;

constexpr uint64_t kMaxReplyBytes = 1024 * 1024;  // a reply holds at most a certificate and a few texts

// Media types whose body is read as JSON.
bool IsJsonContentType(std::string_view type) {
  // Parameters go first, then blanks: "Application/JSON ; charset=utf-8" becomes
  // "Application/JSON". Without a semicolon, find gives npos and substr keeps the whole text.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  static constexpr std::array<std::string_view, 8> kTypes = {
      "application/json",       "application/x-json", "text/json",         "text/x-json",
      "application/javascript", "text/javascript",    "text/x-javascript", "application/x-javascript"};
  for (std::string_view known : kTypes) {
    // The sizes are compared first because a view need not end in a zero byte and a mere prefix
    // must not match.
    if (type.size() == known.size() && strncasecmp(type.data(), known.data(), known.size()) == 0) return true;
  }
  return false;
}

}  // namespace

// All slashes at the joint are dropped before one is put back: "base//" and "/op" give "base/op".
// An empty path still leaves the closing slash.
std::string JoinRaUrl(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base_url);
  url += '/';
  url += path;
  return url;
}

http::Request MakeRaRequest(std::string_view base_url, std::string_view path, std::string body,
                            const RaClientOptions &options) {
  WriteAppLog(kInfo, "inicio de http_client_config()");
  WriteAppLog(kInfo, "Definicao HTTP criada");
  http::Request request;
  WriteAppLog(kInfo, "HTTP requisicao criada.");
  WriteAppLog(kInfo, "HTTP passo 1 de 6.");
  request.url = JoinRaUrl(base_url, path);
  WriteAppLog(kInfo, "HTTP passo 2 de 6.");
  request.method = http::Method::kPost;
  WriteAppLog(kInfo, "HTTP passo 3 de 6.");
  request.SetHeader("Content-Type", " application/x-www-form-urlencoded; charset=UTF-8");
  WriteAppLog(kInfo, "HTTP passo 4 de 6.");
  request.SetHeader("Connection", "keep-alive");
  WriteAppLog(kInfo, "HTTP passo 5 de 6.");
  request.SetHeader("User-Agent", "Assistente Zubera Networks HSM Fennik/1.0");
  request.SetHeader("Accept", "application/json, text/javascript, text/html, */*; q=0.01");
  // Must come before the body is moved into the request, after which its size could no longer be
  // relied on.
  request.SetHeader("Content-Length", std::to_string(body.size()));  // the client sends the body's own length
  request.body = std::move(body);
  WriteAppLog(kInfo, "HTTP passo 6 de 6.");
  request.timeout = options.timeout;
  request.max_body_bytes = kMaxReplyBytes;
  request.https_only = true;
  WriteAppLog(kInfo, "Definicao HTTP configurada");
  WriteAppLog(kInfo, "fim de http_client_config()");
  return request;
}

RaReply SendRaRequest(const http::Request &request, const RaClientOptions &options) {
  // A given transport takes the client's place and is not handed the cancel source.
  const http::Response response = options.transport ? options.transport(request) : http::Send(request, options.cancel);
  RaReply reply;
  reply.status = response.status;
  if (!response.ok()) {
    reply.failed = true;
    reply.failure = std::string(http::FailureName(response.failure)) + ": " + response.error;
    return reply;
  }
  // Another status is not marked as a failure here; the caller has to look at the status itself.
  if (response.status != 200) return reply;
  // Taken before the body checks, so a 200 reply with an empty body still hands over its cookie.
  reply.set_cookie = response.Header("Set-Cookie").value_or("");
  if (response.body.empty()) return reply;
  const auto type = response.Header("Content-Type");
  if (!type) return reply;
  if (!IsJsonContentType(*type)) {
    reply.failed = true;
    reply.failure = "Incorrect Content-Type: must be textual to extract_string, JSON to extract_json.";
    return reply;
  }
  try {
    // Malformed text makes parse throw before the assignment, so value stays untouched and the
    // parser's message becomes the failure.
    reply.value = nlohmann::json::parse(response.body);
  } catch (const std::exception &e) {
    reply.failed = true;
    reply.failure = e.what();
  }
  return reply;
}

std::string RequestText(const http::Request &request) {
  std::string text = (request.method == http::Method::kPost ? "POST " : "GET ") + request.url + " HTTP/1.1";
  for (const auto &[name, value] : request.headers) text += "\r\n" + name + ": " + value;
  return text;
}

std::string MaskHmac(std::string_view body) {
  std::string out(body);
  for (size_t at = 0; (at = out.find("hmac=", at)) != std::string::npos;) {
    // Only a whole field name counts: "a=1&hmac=ff00&b=2" becomes "a=1&hmac=***&b=2", while
    // "xhmac=" is stepped over.
    if (at == 0 || out[at - 1] == '&') {
      const size_t start = at + 5;
      size_t end = out.find('&', start);
      if (end == std::string::npos) end = out.size();
      out.replace(start, end - start, "***");
      // Searching goes on behind the three asterisks, whatever length the value had.
      at = start + 3;
    } else {
      at += 5;
    }
  }
  return out;
}

}  // namespace fennik
