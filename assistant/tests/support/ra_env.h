// The registration authority for the assistant's tests: the loopback RA stand-in
// (common/testing/ra_stand_in.py: pools, RA and CA on HTTPS ports of its own), trusted through
// SSL_CERT_FILE, and a home whose installation settings hold the RA values.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "https_test_server.h"
#include "support/settings_env.h"
#include "test_pki.h"

namespace fennik::testing {

inline constexpr const char *kRaKeyStaging = "stg-key-0123456789abcdef";  // 24 characters
inline constexpr const char *kRaKeyProduction = "prd-key-0123456789a";    // 19 characters
inline constexpr const char *kRaSessionConstant = R"({"acao":"abrir-sessao","versao":"1.0.0.0000"})";

// The RA stand-in process and its state folder (config.json, exchanges.jsonl, the requests it saved).
class RaStandIn {
 public:
  RaStandIn(const hsmemu::TestPki &pki, int listeners, bool misnamed = false) {
    server_ = std::make_unique<qelvo_test::WebServer>(qelvo_test::WebServer::Start(
        {.cert_file = misnamed ? pki.misnamed_cert_file : pki.server_cert_file,
         .key_file = misnamed ? pki.misnamed_key_file : pki.server_key_file,
         .script = RA_STAND_IN_SCRIPT,
         .extra_args = {"--state", state_.path, "--listeners", std::to_string(listeners)}}));
  }
  // "https://localhost:port" of a listener.
  std::string Origin(size_t listener = 0, const std::string &host = "localhost") const {
    return server_->Origin(listener, host);
  }
  const std::string &folder() const { return state_.path; }
  // Replaces the whole configuration (read by the stand-in at every request).
  void Configure(const nlohmann::json &config) const {
    const std::string temp = state_.path + "/config.json.tmp";
    WriteText(temp, config.dump());
    std::filesystem::rename(temp, state_.path + "/config.json");
  }
  // Every request received so far, as the stand-in recorded it.
  std::vector<nlohmann::json> Exchanges() const {
    std::vector<nlohmann::json> out;
    const std::string text = Slurp(state_.path + "/exchanges.jsonl");
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return out;
  }
  // The requests to one path.
  std::vector<nlohmann::json> ExchangesTo(const std::string &path) const {
    std::vector<nlohmann::json> out;
    for (auto &e : Exchanges()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

 private:
  TempDir state_;
  std::unique_ptr<qelvo_test::WebServer> server_;
};

// The RA's keys and session constant in a home's installation settings.
inline void AddRaSettings(SettingsHome &home) {
  home.AddInstallationSetting(std::string("ra_hmac_key_staging = ") + kRaKeyStaging);
  home.AddInstallationSetting(std::string("ra_hmac_key_production = ") + kRaKeyProduction);
  home.AddInstallationSetting(std::string("ra_session_constant = ") + kRaSessionConstant);
}

// The production pools, in order.
inline void SetRaPools(SettingsHome &home, const std::vector<std::string> &origins) {
  std::string list;
  for (const auto &o : origins) list += (list.empty() ? "" : ";") + o;
  home.AddInstallationSetting("ra_pools_production = " + list);
}

// A private home whose installation settings hold the RA's keys and constant, with the test CA as
// the trusted CAs.
class RaHome : public SettingsHome {
 public:
  hsmemu::TestPki pki = hsmemu::TestPki::Create();

  RaHome() : ca_("SSL_CERT_FILE", pki.ca_cert_file), proxy_("https_proxy", std::nullopt) { AddRaSettings(*this); }
  void SetPools(const std::vector<std::string> &origins) { SetRaPools(*this, origins); }
  std::string Log() const { return Slurp(Zubera("assistentefennik.log")); }

 private:
  ScopedEnv ca_, proxy_;
};

}  // namespace fennik::testing
