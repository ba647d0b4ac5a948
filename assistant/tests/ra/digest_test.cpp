// The RA request context, the nonce and the keyed digests: digests and tokens against Python's
// hashlib, nonce digit counts and a time-zone table, the environment chosen by the assistant ini, and
// the certificate-request JSON and form body as a standard form decoder reads them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ra/request_context.h"
#include "core/ra/varemma.h"
#include "core/settings/assistant_ini.h"
#include "core/util/text.h"
#include "qelvo_common/hex.h"
#include "support/ra_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

std::string Hex(const std::string &text) {
  std::string out(2 * text.size() + 1, '\0');
  qelvo::BytesToLowerHex(reinterpret_cast<const uint8_t *>(text.data()), text.size(), out.data());
  out.pop_back();
  return out;
}

// Runs a Python expression over the arguments (given as hex, so no quoting can change them), with
// H = SHA-256 hex of hashlib and a = the decoded arguments.
std::string Python(const std::string &expression, const std::vector<std::string> &args) {
  // Each argument carries a leading "x" so that an empty one stays an argument.
  std::string command = "python3 -c 'import hashlib,sys; a=[bytes.fromhex(x[1:]).decode() for x in sys.argv[1:]]; "
                        "H=lambda t: hashlib.sha256(t.encode()).hexdigest(); print(" +
                        expression + ", end=\"\")'";
  for (const auto &arg : args) command += " x" + Hex(arg);
  return RunCommand(command);
}

TEST(RaDigest, KeyedDigestsAgreeWithHashlib) {
  struct Case {
    std::string message, s1, s2, s3;
    int n;
    bool extended;
    std::string python;  // over m (message), s1, s2, s3
  } cases[] = {
      {R"({"mensagem":"ANA"})", "71700000000", "senha", "", 0, false, "H(H(s1+s2)+m)"},
      {R"({"tipo":"PEM"})", "5001700000000", "senha", "98765", 1, true, "H(H(s1+s2+\"1\"+s3)+m)"},
      {"m", "n1", "pw", "", 1, true, "H(H(s1+s2+\"1\")+m)"},           // extended, empty s3
      {"m", "n1", "pw", "ignored", 7, false, "H(H(s1+s2)+m)"},         // not extended: n and s3 unused
      {"m", "n1", "pw", "s3", 0, true, "H(H(s1+s2+s3)+m)"},            // n below 1 is left out
      {"", "n1", "pw", "", 0, false, "H(H(s1+s2))"},                   // empty message: H(h1)
      {"açúcar ✓", "n1", "pwç", "", 0, false, "H(H(s1+s2)+m)"},       // UTF-8 bytes as they are
  };
  // One Python run for the whole table: a list of lambdas over the arguments, four per case.
  std::string functions;
  std::vector<std::string> args;
  for (const auto &c : cases) {
    functions += "lambda m,s1,s2,s3: " + c.python + ",";
    args.insert(args.end(), {c.message, c.s1, c.s2, c.s3});
  }
  const std::string expected =
      Python("\" \".join(f(*a[4*i:4*i+4]) for i,f in enumerate([" + functions + "]))", args);
  std::string mine;
  for (const auto &c : cases) {
    const std::string digest = calculaHmacAR(c.message, c.s1, c.s2, c.s3, c.n, c.extended);
    EXPECT_EQ(digest.size(), 64u);
    mine += (mine.empty() ? "" : " ") + digest;
  }
  EXPECT_EQ(mine, expected);
  // A message given as bytes ends at its first NUL.
  EXPECT_EQ(calculaHmacAR(std::string_view("abc\0def", 7), "n", "p", "", 0, false),
            calculaHmacAR("abc", "n", "p", "", 0, false));
}

TEST(RaDigest, ApplicationTokenAgreesWithHashlib) {
  SRequisicaoAR context;
  context.appid = "Fennik Prod";
  context.chave_hmac = kRaKeyProduction;
  context.csr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----";
  context.nonce = "421700000000";
  EXPECT_EQ(ApplicationToken(context), Python("H(a[0]+H(a[1])+H(a[2])+a[3])",
                                              {context.appid, context.chave_hmac, context.csr, context.nonce}));
}

// TZ for one scope, read by the C library at once and again when the scope ends.
class TimeZone {
 public:
  explicit TimeZone(const char *zone) {
    if (const char *old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(RaNonce, DigitsAndTimeZones) {
  const time_t now = 1718900000;  // June 2024: summer time where a zone has one
  struct Row {
    const char *zone;
    time_t offset;  // t - now
  } rows[] = {
      {"<-03>3", 0},                                  // UTC-3 without summer time: Unix time itself
      {"UTC", -10800},                                // three hours less
      {"CET-1CEST,M3.5.0,M10.5.0/3", -14400},         // read as standard time even in summer
  };
  for (const auto &row : rows) {
    TimeZone zone(row.zone);
    EXPECT_EQ(NonceFrom(7, now), "7" + std::to_string(now + row.offset)) << row.zone;
    EXPECT_EQ(NonceFrom(10000, now), "10000" + std::to_string(now + row.offset)) << row.zone;
    EXPECT_EQ(NonceFrom(7, now).size(), 11u);
    EXPECT_EQ(NonceFrom(10000, now).size(), 15u);
  }
  // A fresh nonce: r between 1 and 10000 before ten digits of the time.
  TimeZone utc("UTC");
  const std::string nonce = geraNonce();
  ASSERT_GE(nonce.size(), 11u);
  ASSERT_LE(nonce.size(), 15u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(nonce[0], '0');
  const long long t = std::stoll(nonce.substr(nonce.size() - 10));
  EXPECT_LE(std::llabs(t - (time(nullptr) - 10800)), 5);
  const int r = std::stoi(nonce.substr(0, nonce.size() - 10));
  EXPECT_GE(r, 1);
  EXPECT_LE(r, 10000);
}

TEST(RaContext, EnvironmentFromTheAssistantIni) {
  RaHome home;
  struct Row {
    std::optional<std::string> server;
    const char *appid, *key;
  } rows[] = {
      {std::nullopt, "Fennik Prod", kRaKeyProduction},
      {"homologacao", "Fennik", kRaKeyStaging},
      {"Homologacao", "Fennik Prod", kRaKeyProduction},
      {"homologacao2", "Fennik Prod", kRaKeyProduction},
      {"", "Fennik Prod", kRaKeyProduction},
  };
  for (const auto &row : rows) {
    if (row.server) {
      ASSERT_TRUE(SetAssistantIniValue("environment", "server", *row.server));
    }
    const SRequisicaoAR context("csr\r\ntext\n");
    EXPECT_EQ(context.appid, row.appid) << row.server.value_or("(none)");
    EXPECT_EQ(context.chave_hmac, row.key);
    EXPECT_EQ(context.csr, "csr\r\ntext\n");
    EXPECT_EQ(context.tipo, "PEM");
    EXPECT_EQ(context.computador, "");
    EXPECT_GE(context.nonce.size(), 11u);
  }
  // The pools of each environment come from the installation settings, trimmed, in order.
  home.AddInstallationSetting("ra_pools_staging = https://a.example ; https://b.example/;https://c.example;https://d.example");
  EXPECT_EQ(listaServidoresAR(1), (std::vector<std::string>{"https://a.example", "https://b.example",
                                                            "https://c.example", "https://d.example"}));
  EXPECT_TRUE(listaServidoresAR(2).empty()) << "not configured";
  EXPECT_TRUE(listaServidoresAR(3).empty());
  EXPECT_NE(home.Log().find(WideToNarrow("Configuração da instalação ausente [ra_pools_production]")),
            std::string::npos);
}

TEST(RaRequest, CertificateRequestJsonAndFormBody) {
  RaHome home;
  SRequisicaoAR context("-----BEGIN CERTIFICATE REQUEST-----\r\nMIIB+/=\n-----END CERTIFICATE REQUEST-----");
  context.computador = "FNK\"01\\";  // a device word is outside input: it is escaped, never breaks the JSON
  const std::string signature = "-----BEGIN PKCS1-----\nAB+/=\n-----END PKCS1-----\n";
  const std::string json_text = CertificateRequestJson(context, signature);
  const std::string expected =
      R"({"tipo":"PEM","csr":"-----BEGIN CERTIFICATE REQUEST-----\r\nMIIB+/=\n-----END CERTIFICATE REQUEST-----",)"
      R"("token":"Zubera Fennik","computador":"FNK\"01\\","sistema_operacional":"Windows",)"
      R"("versao":"Assistente do HSM/Fennik","app":{"appid":"Fennik Prod","token":")" +
      ApplicationToken(context) + R"(","nonce":")" + context.nonce +
      R"("},"interfaces":[{"nome":"eth0","ip":"127.0.0.1","mac":"AA:BB:CC:DD:EE:FF"}],)"
      R"("digitalterm_signature":"-----BEGIN PKCS1-----\nAB+/=\n-----END PKCS1-----\n"})";
  EXPECT_EQ(json_text, expected);

  // The form as Python's form decoder reads it: three fields, the JSON whole, the user whole, and the
  // digest over the JSON with nonce2.
  const std::string body = montaRequisicaoCertificado("A&B=C D", "pw", "5171", "n2", context, signature);
  EXPECT_EQ(body.rfind("hmac=", 0), 0u);
  EXPECT_NE(body.find("%2b%2f%3d"), std::string::npos) << "lower-case escapes of + / =";
  const std::string decoded = RunCommand(
      "python3 -c 'import sys,json,urllib.parse,hashlib; f=urllib.parse.parse_qsl(sys.argv[1], keep_blank_values=True); "
      "H=lambda t: hashlib.sha256(t.encode()).hexdigest(); d=dict(f); "
      "print(json.dumps([[k for k,_ in f], d[\"solicitacao\"], d[\"mensagem\"], "
      "d[\"hmac\"]==H(H(\"5171pw1n2\")+d[\"mensagem\"])]), end=\"\")' '" + body + "'");
  const auto parsed = nlohmann::json::parse(decoded);
  EXPECT_EQ(parsed[0], (nlohmann::json{"hmac", "mensagem", "solicitacao"}));
  EXPECT_EQ(parsed[1], "A&B=C D");
  EXPECT_EQ(parsed[2], json_text);
  EXPECT_EQ(parsed[3], true);
}

}  // namespace
}  // namespace fennik
