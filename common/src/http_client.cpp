// The blocking HTTP(S) client over libcurl. Each request runs on its own easy handle inside its own multi
// handle, so that a cancel from another thread can wake the wait at once (curl_multi_wakeup).
#include "qelvo_common/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "qelvo_common/new_file.h"

namespace qelvo::http {
namespace {

constexpr size_t kMaxHeaderBytes = 256 * 1024;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

void EnsureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback hosts are reached directly whatever the proxy settings say.
bool IsLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct Transfer {
  const Request *request = nullptr;
  Response *response = nullptr;
  CURL *easy = nullptr;
  int fd = -1;  // the output file's temporary file, or -1
  size_t header_bytes = 0;
  bool too_large = false;
  bool file_error = false;
  int file_errno = 0;
  bool stopped_for_status = false;  // a file download met a status other than 200
};

size_t OnHeader(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a proxy's CONNECT answer, or a 100 Continue): keep only the last one's.
    t->response->headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t OnBody(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  size_t n = size * count;
  if (t->fd >= 0) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      t->stopped_for_status = true;
      return 0;
    }
  }
  if (t->response->body_bytes + n > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response->body_bytes += n;
  if (t->fd < 0) {
    t->response->body.append(data, n);
    return n;
  }
  for (size_t done = 0; done < n;) {
    ssize_t w = write(t->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->file_error = true;
      t->file_errno = w < 0 ? errno : ENOSPC;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

Failure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Failure::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Failure::kTls;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::kTooLarge;
    default:
      return Failure::kTransfer;
  }
}

Response Fail(Failure failure, std::string error) {
  Response r;
  r.failure = failure;
  r.error = std::move(error);
  return r;
}

struct EasyDeleter {
  void operator()(CURL *e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

}  // namespace

// Registers a running request's multi handle with its cancel source for the time it runs.
class RunningRequest {
 public:
  RunningRequest(CancelSource *source, CURLM *multi) : source_(source), multi_(multi) {
    if (source_ == nullptr) return;
    std::lock_guard lock(source_->mutex_);
    source_->running_.push_back(multi_);
  }
  ~RunningRequest() {
    if (source_ == nullptr) return;
    std::lock_guard lock(source_->mutex_);
    source_->running_.erase(std::find(source_->running_.begin(), source_->running_.end(), multi_));
  }
  bool cancelled() const { return source_ != nullptr && source_->cancelled(); }

 private:
  CancelSource *source_;
  CURLM *multi_;
};

void CancelSource::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  for (void *multi : running_) curl_multi_wakeup(static_cast<CURLM *>(multi));
}

bool CancelSource::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

Request Request::Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::Post(std::string url, std::string body, std::string_view content_type) {
  Request r;
  r.method = Method::kPost;
  r.url = std::move(url);
  r.body = std::move(body);
  r.SetHeader("Content-Type", content_type);
  return r;
}

Request Request::PostForm(std::string url, const std::vector<NameValue> &fields) {
  return Post(std::move(url), FormEncode(fields), "application/x-www-form-urlencoded");
}

void Request::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const NameValue &h) { return SameName(h.first, name); });
  headers.emplace_back(name, value);
}

std::optional<std::string> Response::Header(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto &[n, v] : headers) {
    if (!SameName(n, name)) continue;
    if (out) {
      *out += ", ";
      *out += v;
    } else {
      out = v;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // ASCII only, whatever the locale says a letter is.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<NameValue> &fields) {
  std::string out;
  for (const auto &[name, value] : fields) {
    if (!out.empty()) out += '&';
    out += PercentEncode(name) + "=" + PercentEncode(value);
  }
  return out;
}

const char *FailureName(Failure failure) {
  switch (failure) {
    case Failure::kNone:
      return "none";
    case Failure::kInvalidRequest:
      return "invalid request";
    case Failure::kCancelled:
      return "cancelled";
    case Failure::kTimedOut:
      return "timed out";
    case Failure::kConnect:
      return "connection failed";
    case Failure::kTls:
      return "TLS failure";
    case Failure::kTooLarge:
      return "response too large";
    case Failure::kFile:
      return "output file not written";
    case Failure::kTransfer:
      return "transfer failed";
  }
  return "unknown";
}

Response Send(const Request &request, CancelSource *cancel) {
  EnsureGlobalInit();
  if (cancel != nullptr && cancel->cancelled()) return Fail(Failure::kCancelled, "cancelled");

  // The URL: scheme and host decide what is allowed and whether a proxy may be used.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  char *part = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return Fail(Failure::kInvalidRequest, "invalid URL");
  }
  std::string scheme, host;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = part;
    curl_free(part);
  }
  if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  if (scheme != "https" && (scheme != "http" || request.https_only)) {
    return Fail(Failure::kInvalidRequest, "scheme not allowed: " + scheme);
  }

  // Headers: each name once (the last value set wins); the body's length is always libcurl's own.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::vector<NameValue> chosen;
  for (const NameValue &h : request.headers) {
    if (h.first.empty() || h.first.find_first_of(": \t") != std::string::npos || HasLineBreakOrNul(h.first) ||
        HasLineBreakOrNul(h.second)) {
      return Fail(Failure::kInvalidRequest, "invalid header");
    }
    if (SameName(h.first, "Content-Length")) continue;
    std::erase_if(chosen, [&](const NameValue &c) { return SameName(c.first, h.first); });
    chosen.push_back(h);
  }
  chosen.emplace_back("Expect", "");  // no "100-continue" round trip before a body
  for (const auto &[name, value] : chosen) {
    // "Name;" is libcurl's form for a header sent with an empty value; "Name:" would drop it.
    std::string line = value.empty() && name != "Expect" ? name + ";" : name + ": " + value;
    curl_slist *next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Fail(Failure::kTransfer, "out of memory");
    headers.release();
    headers.reset(next);
  }

  Response response;
  // The body is written beside the output file and put in place whole (mode 0600 until the caller says more).
  qelvo::StagedFile output;
  if (!request.output_file.empty() && !output.Open(request.output_file, 0600)) {
    return Fail(Failure::kFile, "cannot create a file beside " + request.output_file + ": " + std::strerror(errno));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Failure::kTransfer, "cannot start libcurl");
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.request = &request;
  t.response = &response;
  t.easy = easy.get();
  t.fd = output.fd();

  CURL *e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const char *ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  }
  if (IsLoopbackHost(host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  long limit_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(
                                                     std::min<uint64_t>(request.max_body_bytes, INT64_MAX)));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (request.method == Method::kPost) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return Fail(Failure::kTransfer, "cannot start libcurl");
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    RunningRequest running(cancel, multi.get());
    for (;;) {
      int still_running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &still_running);
      if (mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        std::snprintf(error_text, sizeof error_text, "%s", curl_multi_strerror(mc));
        break;
      }
      if (still_running == 0) {
        int queued = 0;
        CURLMsg *msg = curl_multi_info_read(multi.get(), &queued);
        result = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
        break;
      }
      if (running.cancelled()) {
        cancelled = true;
        break;
      }
      // The time-out ends the transfer inside curl_multi_perform; a cancel wakes this wait at once.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (running.cancelled()) {
        cancelled = true;
        break;
      }
    }
    curl_multi_remove_handle(multi.get(), e);
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);

  if (cancelled) return Fail(Failure::kCancelled, "cancelled");
  if (t.too_large) return Fail(Failure::kTooLarge, "response larger than the limit");
  if (t.file_error) return Fail(Failure::kFile, "cannot write beside " + request.output_file + ": " + std::strerror(t.file_errno));
  if (result != CURLE_OK && !t.stopped_for_status) {
    Failure f = FailureOf(result);
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return Fail(f, f == Failure::kTooLarge ? "response larger than the limit" : text);
  }
  if (t.fd >= 0 && response.status == 200 && !output.Commit()) {
    return Fail(Failure::kFile, "cannot write " + request.output_file + ": " + std::strerror(errno));
  }
  return response;
}

}  // namespace qelvo::http
