// The HTTP client end to end against Python's http.server (with ssl) and a CA made by the test.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "https_test_server.h"
#include "qelvo_common/http_client.h"
#include "test_pki.h"

namespace {

namespace http = qelvo::http;
namespace fs = std::filesystem;
using qelvo_test::WebServer;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sorted because directory_iterator gives no fixed order. The tests use the list to find files
// left beside the expected output.
std::vector<std::string> FolderEntries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each character adds six bits, and a byte is taken as soon as eight are waiting. "YQ==" gives 24
// and 16, so value is 24 * 64 + 16 = 1552 with 12 bits; shifted right by 4 that is 97, the letter
// "a". The "=" signs are not in the alphabet and are skipped.
std::string Base64Decode(const std::string &text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : text) {
    size_t i = kAlphabet.find(c);
    if (i == std::string::npos) continue;
    value = (value << 6) | static_cast<int>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// Gives each test its own certificates, a folder the server serves from and a folder for the
// client's output. GoogleTest builds a new fixture object per test, so nothing in these members
// carries over.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings of the machine running the tests would change the route of requests, so they
    // are cleared before any client call. The proxy test sets its own afterwards.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    pki_ = hsmemu::TestPki::Create();
    // Makes the client trust the test's CA; without it the HTTPS requests to the test server would
    // fail verification.
    setenv("SSL_CERT_FILE", pki_.ca_cert_file.c_str(), 1);
    root_ = pki_.dir + "/root";
    out_dir_ = pki_.dir + "/out";
    fs::create_directories(root_);
    fs::create_directories(out_dir_);
  }

  // Certificate and key are switched together, since a key fits only its own certificate. With
  // `misnamed` the server presents a certificate that does not cover localhost, which the
  // verification and proxy tests rely on.
  WebServer StartServer(bool misnamed = false) {
    return WebServer::Start({.cert_file = misnamed ? pki_.misnamed_cert_file : pki_.server_cert_file,
                             .key_file = misnamed ? pki_.misnamed_key_file : pki_.server_key_file,
                             .root = root_});
  }

  // Random bytes include zeros and line breaks in any sizeable body, so text conversion or a cut
  // at a zero byte shows up when the returned copy is compared with what was received.
  std::string Serve(const std::string &name, size_t size) {
    std::string bytes(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(size));
    std::ofstream(root_ + "/" + name, std::ios::binary) << bytes;
    return bytes;
  }

  // Uses EXPECT because ASSERT macros need a function returning void. After a failed request the
  // parse still runs, and a body that is not JSON throws, which GoogleTest reports as a failure of
  // the test.
  nlohmann::json Echo(const http::Response &res) {
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, 200);
    return nlohmann::json::parse(res.body);
  }

  hsmemu::TestPki pki_;
  std::string root_, out_dir_;
};

TEST_F(HttpClientTest, GetReadsTheBodyIntoMemoryOrWholeIntoAFile) {
  WebServer server = StartServer();
  std::string bytes = Serve("package.bin", 300000);

  http::Response mem = http::Send(http::Request::Get(server.Origin() + "/package.bin"));
  ASSERT_TRUE(mem.ok()) << mem.error;
  EXPECT_EQ(mem.status, 200);
  EXPECT_EQ(mem.body, bytes);
  EXPECT_EQ(mem.body_bytes, bytes.size());
  EXPECT_EQ(mem.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(mem.Header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(mem.Header("X-Missing"), std::nullopt);

  auto req = http::Request::Get(server.Origin("127.0.0.1") + "/package.bin");
  req.output_file = out_dir_ + "/package.bin";
  // An older file is already in place, so the checks below cover replacement as well as creation:
  // the new bytes, access for the owner alone, and no second file left in the folder.
  std::ofstream(req.output_file) << "older";
  http::Response file = http::Send(req);
  ASSERT_TRUE(file.ok()) << file.error;
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body.empty());
  EXPECT_EQ(ReadAll(req.output_file), bytes);
  EXPECT_EQ(fs::status(req.output_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(FolderEntries(out_dir_), std::vector<std::string>{"package.bin"});
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /package.bin", "GET /package.bin"}));
}

TEST_F(HttpClientTest, FormBodyIsReadBackByPythonsFormParser) {
  WebServer server = StartServer();
  // The values hold what form encoding must escape or keep: "+", "/", "=", "&", "%", blanks, line
  // breaks, non-ASCII letters and an empty value. Comparing vectors also checks the order of the
  // fields.
  const std::vector<http::NameValue> fields = {
      {"solicitacao", "user name"}, {"hmac", "a+b/c=d&e"}, {"mensagem", "ação é ünïcode"},
      {"nonce1", ""},               {"x y", "100%"},        {"csr", "-----BEGIN\nAB==\n-----END"}};
  http::Response res = http::Send(http::Request::PostForm(server.Origin() + "/echo", fields));
  nlohmann::json echo = Echo(res);
  EXPECT_EQ(echo["method"], "POST");
  std::vector<http::NameValue> parsed;
  for (const auto &pair : echo["form"]) parsed.emplace_back(pair[0], pair[1]);
  EXPECT_EQ(parsed, fields);
}

// The registration authority's header set, with the traps: a value set twice, a wrong Content-Length, a
// content type that begins with a blank.
TEST_F(HttpClientTest, EachHeaderIsSentOnceAndTheBodyLengthIsTheRealOne) {
  WebServer server = StartServer();
  // The length is given because the literal contains a zero byte: 6 characters of text plus 3 raw
  // bytes make 9. Without it the string would end after "b=".
  auto req = http::Request::Post(server.Origin() + "/echo", std::string("a=1&b=\0\x01\xff", 9), "text/plain");
  req.SetHeader("Content-Type", " application/x-www-form-urlencoded; charset=UTF-8");
  req.SetHeader("Connection", "keep-alive");
  // Added straight to the vector, in two spellings, so that the request really holds two entries
  // for one header; the later value is the one expected on the wire.
  req.headers.emplace_back("User-Agent", "first");
  req.headers.emplace_back("user-agent", "Assistente Zubera Networks HSM Fennik/1.0");
  req.SetHeader("Accept", "application/json, text/javascript, text/html, */*; q=0.01");
  req.SetHeader("Content-Length", "999");
  req.SetHeader("Cookie", "");
  nlohmann::json echo = Echo(http::Send(req));

  // Names are lowercased before grouping, so that the same header sent in two spellings counts as
  // two values and fails the check for one.
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto &h : echo["headers"]) {
    std::string name = h[0];
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    seen[name].push_back(h[1]);
  }
  for (const auto &[name, values] : seen) EXPECT_EQ(values.size(), 1u) << name;
  EXPECT_EQ(seen["content-type"][0], "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(seen["content-length"][0], "9");
  EXPECT_EQ(seen["connection"][0], "keep-alive");
  EXPECT_EQ(seen["user-agent"][0], "Assistente Zubera Networks HSM Fennik/1.0");
  EXPECT_EQ(seen["accept"][0], "application/json, text/javascript, text/html, */*; q=0.01");
  EXPECT_EQ(seen["cookie"][0], "");
  EXPECT_EQ(seen.count("expect"), 0u);
  EXPECT_EQ(Base64Decode(echo["body_b64"]), std::string("a=1&b=\0\x01\xff", 9));
}

TEST_F(HttpClientTest, RawBodyKeepsItsBytesAndContentType) {
  WebServer server = StartServer();
  // Eight bytes with zeros, 0xff and a closing line break: a body handled as text would be cut
  // short or altered.
  std::string der("\x30\x00\x02\x01\x00\xff\r\n", 8);
  nlohmann::json echo = Echo(http::Send(http::Request::Post(server.Origin() + "/echo", der, "application/timestamp-query")));
  EXPECT_EQ(Base64Decode(echo["body_b64"]), der);
  int content_types = 0;
  for (const auto &h : echo["headers"]) {
    if (h[0] == "Content-Type") {
      ++content_types;
      EXPECT_EQ(h[1], "application/timestamp-query");
    }
  }
  EXPECT_EQ(content_types, 1);
}

// Each case has one defect and names the failure it must give. The server is running and
// reachable, so an empty request log at the end shows that the client refused the requests, not
// that nobody was listening.
TEST_F(HttpClientTest, BadRequestsFailBeforeAnythingIsSent) {
  WebServer server = StartServer();
  struct Case {
    const char *what;
    http::Request request;
    http::Failure failure;
  };
  auto with_header = [&](const char *name, const char *value) {
    auto r = http::Request::Get(server.Origin() + "/echo");
    r.headers.emplace_back(name, value);
    return r;
  };
  auto https_only = http::Request::Get("http://localhost:" + std::to_string(server.port()) + "/echo");
  https_only.https_only = true;
  auto no_folder = http::Request::Get(server.Origin() + "/echo");
  no_folder.output_file = out_dir_ + "/missing/file";
  std::vector<Case> cases = {
      {"line break in a value", with_header("Cookie", "a\r\nX-Injected: 1"), http::Failure::kInvalidRequest},
      {"line break in a name", with_header("X\nY", "1"), http::Failure::kInvalidRequest},
      {"colon in a name", with_header("X:Y", "1"), http::Failure::kInvalidRequest},
      {"empty name", with_header("", "1"), http::Failure::kInvalidRequest},
      {"another scheme", http::Request::Get("ftp://localhost:" + std::to_string(server.port()) + "/x"),
       http::Failure::kInvalidRequest},
      {"not a URL", http::Request::Get("no url at all"), http::Failure::kInvalidRequest},
      {"http where https is required", https_only, http::Failure::kInvalidRequest},
      {"output folder missing", no_folder, http::Failure::kFile},
  };
  for (const Case &c : cases) {
    http::Response res = http::Send(c.request);
    EXPECT_EQ(res.failure, c.failure) << c.what << ": " << res.error;
    EXPECT_FALSE(res.error.empty()) << c.what;
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(FolderEntries(out_dir_).empty());
}

TEST_F(HttpClientTest, StatusOtherThan200IsReportedAndWritesNoFile) {
  WebServer server = StartServer();
  // 302 is among them to show that a redirect is handed back with its own status and body. In all
  // three cases the exchange itself counts as ok(), so callers must look at `status` too.
  for (int status : {404, 500, 302}) {
    std::string path = "/status/" + std::to_string(status);
    http::Response mem = http::Send(http::Request::Get(server.Origin() + path));
    ASSERT_TRUE(mem.ok()) << mem.error;
    EXPECT_EQ(mem.status, status);
    EXPECT_EQ(mem.body, "status " + std::to_string(status));

    auto req = http::Request::Get(server.Origin() + path);
    req.output_file = out_dir_ + "/kept";
    // Existing content makes the difference visible between leaving the file alone and truncating
    // it or replacing it with the error body.
    std::ofstream(req.output_file) << "kept";
    http::Response file = http::Send(req);
    ASSERT_TRUE(file.ok()) << file.error;
    EXPECT_EQ(file.status, status);
    EXPECT_EQ(ReadAll(req.output_file), "kept");
    EXPECT_EQ(FolderEntries(out_dir_), std::vector<std::string>{"kept"});
  }
}

TEST_F(HttpClientTest, BodiesAboveTheLimitFailAndLeaveTheFileAsItWas) {
  WebServer server = StartServer();
  struct Case {
    std::string path;
    uint64_t limit;
    bool to_file;
    bool fits;
  };
  // The limit is inclusive: 200000 bytes fit a limit of 200000 and fail at 199999. Both paths are
  // tried in memory and to a file at the failing limit, and once each at the fitting one.
  const std::vector<Case> cases = {
      {"/big/200000", 199999, false, false},     {"/big/200000", 199999, true, false},
      {"/chunked/200000", 199999, false, false}, {"/chunked/200000", 199999, true, false},
      {"/chunked/200000", 200000, true, true},   {"/big/200000", 200000, false, true},
  };
  for (const Case &c : cases) {
    std::string what = c.path + " limit " + std::to_string(c.limit) + (c.to_file ? " to a file" : "");
    auto req = http::Request::Get(server.Origin() + c.path);
    req.max_body_bytes = c.limit;
    if (c.to_file) {
      req.output_file = out_dir_ + "/file";
      std::ofstream(req.output_file) << "before";
    }
    http::Response res = http::Send(req);
    if (c.fits) {
      ASSERT_TRUE(res.ok()) << what << ": " << res.error;
      EXPECT_EQ(res.body_bytes, 200000u) << what;
      if (c.to_file) {
        EXPECT_EQ(fs::file_size(req.output_file), 200000u) << what;
      }
    } else {
      EXPECT_EQ(res.failure, http::Failure::kTooLarge) << what << ": " << res.error;
      EXPECT_TRUE(res.body.empty()) << what;
      if (c.to_file) {
        EXPECT_EQ(ReadAll(req.output_file), "before") << what;
      }
    }
    // The first case writes no file and leaves the folder empty; from the second on, "file" stays
    // there. A second entry would be a leftover of an unfinished download.
    EXPECT_LE(FolderEntries(out_dir_).size(), 1u) << what;
  }
}

TEST_F(HttpClientTest, ServerCertificateAndHostNameAreAlwaysVerified) {
  struct Case {
    const char *what;
    bool misnamed_server;
    std::string trust;  // SSL_CERT_FILE; empty: the system's store
    std::string host;
    bool ok;
  };
  // The first two rows are the working setup under both loopback names. Each later row changes one
  // thing, the trusted CA or the server's certificate, so a failure can be tied to that check.
  const std::vector<Case> cases = {
      {"test CA, localhost", false, pki_.ca_cert_file, "localhost", true},
      {"test CA, 127.0.0.1", false, pki_.ca_cert_file, "127.0.0.1", true},
      {"another CA", false, pki_.other_ca_cert_file, "localhost", false},
      {"the system's CAs", false, "", "localhost", false},
      {"certificate for another host", true, pki_.ca_cert_file, "localhost", false},
  };
  for (const Case &c : cases) {
    // A new server per case starts with an empty log, so the request counts below belong to this
    // case alone.
    WebServer server = StartServer(c.misnamed_server);
    if (c.trust.empty()) {
      unsetenv("SSL_CERT_FILE");
    } else {
      setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
    }
    http::Response res = http::Send(http::Request::Get(server.Origin(c.host) + "/echo"));
    if (c.ok) {
      EXPECT_TRUE(res.ok() && res.status == 200) << c.what << ": " << res.error;
      EXPECT_EQ(server.Requests().size(), 1u) << c.what;
    } else {
      EXPECT_EQ(res.failure, http::Failure::kTls) << c.what << ": " << res.error;
      // Verification belongs to the TLS handshake, which comes before any HTTP data, so a refused
      // server must not have seen a request.
      EXPECT_TRUE(server.Requests().empty()) << c.what;
    }
  }
}

TEST_F(HttpClientTest, AnExchangeEndsAtItsTimeLimit) {
  WebServer server = StartServer();
  auto req = http::Request::Get(server.Origin() + "/hang");
  // Kept short so that the test ends quickly; the failure must be kTimedOut, distinct from the
  // kCancelled of the next test.
  req.timeout = std::chrono::milliseconds(300);
  http::Response res = http::Send(req);
  EXPECT_EQ(res.failure, http::Failure::kTimedOut) << res.error;
}

TEST_F(HttpClientTest, CancelFromAnotherThreadStopsTheRunningRequestAndLaterOnes) {
  WebServer server = StartServer();
  // Declared, like `req`, before `running`: the task holds references to both, and the future from
  // std::async waits for its task when destroyed, so they outlive it even if an assertion returns
  // early.
  http::CancelSource cancel;
  auto req = http::Request::Get(server.Origin() + "/hang");
  // Longer than the 20 seconds allowed for the result below, so the request's own time limit
  // cannot end it within that wait and pass for a cancellation.
  req.timeout = std::chrono::seconds(60);
  auto running = std::async(std::launch::async, [&] { return http::Send(req, &cancel); });
  // Cancelling before the request reached the server would test a request that never started;
  // waiting for the log entry makes sure it is under way.
  ASSERT_TRUE(server.WaitForRequests(1));
  cancel.Cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(running.get().failure, http::Failure::kCancelled);

  // The same source stays cancelled, so a new request given it fails as well, and the log still
  // holds just the first one.
  http::Response later = http::Send(http::Request::Get(server.Origin() + "/echo"), &cancel);
  EXPECT_EQ(later.failure, http::Failure::kCancelled);
  EXPECT_EQ(server.Requests(), std::vector<std::string>{"GET /hang"});
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentCarriesOtherHostsButNeverLoopback) {
  WebServer proxy = WebServer::Start({.proxy = true});
  WebServer remote = StartServer(/*misnamed=*/true);  // answers for "evil.example", reached through the proxy
  WebServer local = StartServer();
  // Set after SetUp cleared the proxy variables. The proxy itself speaks plain HTTP, while the TLS
  // session runs through its tunnel to `remote`, whose certificate is still checked against
  // "evil.example".
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  http::Response through = http::Send(http::Request::Get(remote.Origin("evil.example") + "/echo"));
  EXPECT_TRUE(through.ok() && through.status == 200) << through.error;
  EXPECT_EQ(through.Header("Content-Type"), "application/json");
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"CONNECT evil.example:" + std::to_string(remote.port())});

  for (const char *host : {"localhost", "127.0.0.1"}) {
    http::Response direct = http::Send(http::Request::Get(local.Origin(host) + "/echo"));
    EXPECT_TRUE(direct.ok() && direct.status == 200) << host << ": " << direct.error;
  }
  // Still the one CONNECT from before, while `local` has both requests: the loopback names went
  // direct although the proxy variable was set.
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(local.Requests().size(), 2u);
}

}  // namespace
