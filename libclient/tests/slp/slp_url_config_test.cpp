// Service URL parsing and the HSM_SLP_* settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <map>

#include "slp/slp_client.h"
#include "slp/slp_url.h"

namespace {

using namespace qelvo::slp;

// Checks, without a network, how service URLs are split into type, host, port and rest, and how
// the HSM_SLP_* settings become a Config. Both table tests run each row through ParseSrvUrl or
// ReadConfig, compare the verdict first and look at the parsed fields just for accepted rows.
// ReadConfig gets its variables from a lambda over the row's map and its name lookups from a hook,
// so the process environment plays no part. The last test covers argument checks in Open and
// FindSrvs.
TEST(SlpUrl, Parse) {
  struct Case {
    const char *url;
    bool ok;
    const char *type = "", *host = "";
    int port = 0;
    const char *part = "";
  };
  const Case cases[] = {
      {"service:hsm.vokl:ip://127.0.0.1:4433/QRN/serial01", true, "service:hsm.vokl:ip", "127.0.0.1", 4433,
       "QRN/serial01"},
      {"service:hsm.vokl:ip://10.1.2.3/ZHSM/a/b", true, "service:hsm.vokl:ip", "10.1.2.3", 0, "ZHSM/a/b"},
      {"service:hsm.vokl:aap://host.example:1", true, "service:hsm.vokl:aap", "host.example", 1, ""},
      {"service:hsm.vokl:aap://h:65535/", true, "service:hsm.vokl:aap", "h", 65535, ""},
      {"service:x://[fe80::1]:427/m/n", true, "service:x", "fe80::1", 427, "m/n"},
      {"service:x://h/noslash", true, "service:x", "h", 0, "noslash"},
      {"no separator at all", false},
      {"://h:1/x", false},
      {"service:x://", false},
      {"service:x://:4433/a", false},
      {"service:x://h:/a", false},
      {"service:x://h:0/a", false},
      {"service:x://h:65536/a", false},
      {"service:x://h:000001/a", false},
      {"service:x://h:12ab/a", false},
      {"service:x://[fe80::1/a", false},
      {"service:x://[fe80::1]x/a", false},
      {"service:x://a b:1/a", false},
  };
  // A wrong verdict ends the test, since the fields of a URL that failed to parse mean nothing.
  // Port 0 in an accepted row stands for a URL without a port, which is why an explicit ":0" has
  // to be refused.
  for (const Case &c : cases) {
    SrvUrl u;
    ASSERT_EQ(ParseSrvUrl(c.url, &u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.service_type, c.type) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.part, c.part) << c.url;
  }
  SrvUrl u;
  EXPECT_FALSE(ParseSrvUrl(nullptr, &u));
}

std::string Ip(const sockaddr_in &a) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return std::string(t) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST(SlpConfig, SettingsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
    std::string scopes = "DEFAULT";
    std::string targets = "";  // "ip:port ip:port"
    uint32_t timeout = 3000;
  };
  // Names resolve through the hook only: "hsm-a.test" is 127.0.0.9, anything else is unknown.
  Hooks hooks;
  // AI_NUMERICHOST keeps the real getaddrinfo from asking a name server. Calling it, instead of
  // building a list by hand, yields a result that freeaddrinfo can release.
  hooks.resolve = [](const char *host, const char *, const addrinfo *, addrinfo **res) {
    if (strcmp(host, "hsm-a.test") != 0) return EAI_NONAME;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    return getaddrinfo("127.0.0.9", nullptr, &hints, res);
  };
  // In the long HSM_SLP_TARGETS row, blanks around an entry are trimmed, empty entries between
  // semicolons are skipped and a missing port becomes 427, so five pieces give three targets. A
  // list of just ";" counts as no targets, not as an error.
  const Case cases[] = {
      {{}, true},
      {{{"HSM_SLP_SCOPES", "lab,DEFAULT"}, {"HSM_SLP_TIMEOUT_MS", " 250 "}}, true, "lab,DEFAULT", "", 250},
      {{{"HSM_SLP_TARGETS", "127.0.0.1;127.0.0.2:1427; hsm-a.test:9 ;;"}}, true, "DEFAULT",
       "127.0.0.1:427 127.0.0.2:1427 127.0.0.9:9 "},
      {{{"HSM_SLP_TARGETS", ";"}}, true},
      {{{"HSM_SLP_TARGETS", "nowhere.test"}}, false},
      {{{"HSM_SLP_TARGETS", "127.0.0.1:0"}}, false},
      {{{"HSM_SLP_TARGETS", "127.0.0.1:65536"}}, false},
      {{{"HSM_SLP_TARGETS", "127.0.0.1:x"}}, false},
      {{{"HSM_SLP_TARGETS", ":427"}}, false},
      {{{"HSM_SLP_TARGETS", "::1"}}, false},
      {{{"HSM_SLP_TIMEOUT_MS", "0"}}, false},
      {{{"HSM_SLP_TIMEOUT_MS", "-5"}}, false},
      {{{"HSM_SLP_TIMEOUT_MS", "3s"}}, false},
      {{{"HSM_SLP_TIMEOUT_MS", "600001"}}, false},
      {{{"HSM_SLP_SCOPES", "a;b"}}, false},
      {{{"HSM_SLP_SCOPES", "a\tb"}}, false},
      {{{"HSM_SLP_INTERFACE", "127.0.0.1"}}, true},
      {{{"HSM_SLP_INTERFACE", "lo"}}, true},
      {{{"HSM_SLP_INTERFACE", "no-such-if0"}}, false},
  };
  for (const Case &c : cases) {
    std::string label;
    for (auto &[k, v] : c.env) label += k + "=" + v + " ";
    EnvFn env = [&](const char *name) -> const char * {
      // Null means the variable is unset, as distinct from set but empty. The returned pointer
      // stays valid because the row's map outlives the ReadConfig call.
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    Config cfg;
    std::string problem;
    ASSERT_EQ(ReadConfig(env, hooks, &cfg, &problem) == kOk, c.ok) << label << problem;
    if (!c.ok) {
      EXPECT_FALSE(problem.empty()) << label;
      continue;
    }
    EXPECT_EQ(cfg.scopes, c.scopes) << label;
    EXPECT_EQ(cfg.timeout_ms, c.timeout) << label;
    std::string targets;
    // Each address is followed by a space, so the expected strings in the table end in one too.
    for (auto &t : cfg.targets) targets += Ip(t) + " ";
    EXPECT_EQ(targets, c.targets) << label;
  }

  // Too many targets.
  std::string many;
  // The bound is inclusive, which makes kMaxTargets + 1 entries, one too many. The ports differ
  // (1000, 1001, ...), so the entries are not duplicates of each other.
  for (int i = 0; i <= static_cast<int>(kMaxTargets); ++i) many += "127.0.0.1:" + std::to_string(1000 + i) + ";";
  EnvFn env = [&](const char *name) -> const char * { return strcmp(name, "HSM_SLP_TARGETS") == 0 ? many.c_str() : nullptr; };
  Config cfg;
  EXPECT_EQ(ReadConfig(env, hooks, &cfg, nullptr), kParameterBad);
}

TEST(SlpConfig, OpenRefusesWhatItCannotServe) {
  // Starts as a non-null dummy so that the null check after the refused Open proves the handle was
  // cleared.
  Handle *h = reinterpret_cast<Handle *>(1);
  EXPECT_EQ(Open("en", true, &h), kNotImplemented);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Open("", false, &h), kLanguageNotSupported);
  EXPECT_EQ(Open("e n", false, &h), kLanguageNotSupported);
  ASSERT_EQ(Open("en", false, &h), kOk);
  EXPECT_EQ(FindSrvs(h, "", "", "", [](Handle *, const char *, uint16_t, Error, void *) { return true; }, nullptr),
            kParameterBad);
  EXPECT_EQ(FindSrvs(h, "hsm.vokl", "", "", nullptr, nullptr), kParameterBad);
  Close(h);
}

}  // namespace
