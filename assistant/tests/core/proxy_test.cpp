// The proxy choice: the assistant ini's [proxy] rules, the system proxy from https_proxy and no_proxy,
// and credentials kept out of the log.
#include <gtest/gtest.h>

#include "core/app_log.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/environment.h"
#include "support/settings_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

TEST(Proxy, IniRulesWhenTheSystemProxyIsIgnored) {
  SettingsHome home;
  ScopedEnv https("https_proxy", std::nullopt), https_upper("HTTPS_PROXY", std::nullopt);
  ProxySettings proxy;
  // No [proxy] section: it is written with its defaults, and the system's proxy is used.
  EXPECT_FALSE(GetProxySettings(&proxy));
  EXPECT_EQ(Slurp(GetAssistantIniPath()), "[proxy]\nsystemignore=no\nserver=\nport=\n");

  ASSERT_TRUE(SetAssistantIniValue("proxy", "systemignore", "sim"));
  ASSERT_TRUE(SetAssistantIniValue("proxy", "server", "proxy.local"));
  EXPECT_FALSE(GetProxySettings(&proxy)) << "a server without a port is no proxy";
  EXPECT_EQ(proxy.server, "");
  EXPECT_EQ(proxy.port, 0);
  EXPECT_EQ(GetAssistantIniValue("proxy", "server"), "");

  ASSERT_TRUE(SetAssistantIniValue("proxy", "systemignore", "yes"));
  ASSERT_TRUE(SetAssistantIniValue("proxy", "server", "joao:segredo@proxy.local"));
  ASSERT_TRUE(SetAssistantIniValue("proxy", "port", "3128x"));
  EXPECT_TRUE(GetProxySettings(&proxy));
  EXPECT_EQ(proxy.server, "proxy.local");
  EXPECT_EQ(proxy.port, 3128);
}

TEST(Proxy, SystemProxyUrls) {
  SettingsHome home;
  ScopedEnv https_upper("HTTPS_PROXY", std::nullopt), no_upper("NO_PROXY", std::nullopt);
  const struct {
    const char *url;
    const char *server;
    int port;
  } cases[] = {
      {"http://proxy.local:3128/", "proxy.local", 3128},
      {"http://joao:s3gr3d0@proxy.local:8080", "proxy.local", 8080},
      {"proxy.local:8080", "proxy.local", 8080},
      {"https://proxy.local", "proxy.local", 0},
      {"http://proxy.local:abc", "proxy.local", 0},
      {"http://[fd00::1]:3128", "[fd00::1]", 3128},
      {"http://", "", 0},
  };
  for (const auto &c : cases) {
    ScopedEnv https("https_proxy", c.url), no("no_proxy", "localhost,127.0.0.1");
    ProxySettings proxy;
    EXPECT_TRUE(GetSystemProxy(&proxy)) << c.url;
    EXPECT_EQ(proxy.server, c.server) << c.url;
    EXPECT_EQ(proxy.port, c.port) << c.url;
    EXPECT_EQ(proxy.bypass, "localhost,127.0.0.1");
  }
  ScopedEnv none("https_proxy", std::nullopt);
  ProxySettings proxy;
  EXPECT_FALSE(GetSystemProxy(&proxy));
}

TEST(Proxy, TheStartLineNeverShowsCredentials) {
  SettingsHome home;
  ScopedEnv https("https_proxy", "http://joao:s3gr3d0@proxy.local:8080"), no("no_proxy", "10.0.0.0/8");
  LogProxySettings();
  const std::string log = Slurp(AppLogPath());
  EXPECT_NE(log.find("[Info] Ser\xe1 usado o Proxy do sistema\r\n"), std::string::npos);
  EXPECT_NE(log.find("[Info] Proxy settings auto detect [0] auto config [] proxy [proxy.local:8080] bypass [10.0.0.0/8]\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3gr3d0"), std::string::npos);
  EXPECT_EQ(log.find("joao"), std::string::npos);
}

}  // namespace
}  // namespace fennik
