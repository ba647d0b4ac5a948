// The periodic rewrite of certificate objects in DER, against the emulator: what is rewritten, bound and
// left alone, when nothing is done at all, and a refused write that must not lose the certificate.
#include "core/certs/der_conversion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings/assistant_ini.h"
#include "core/util/files.h"
#include "support/cert_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

constexpr time_t kNow = 1'900'000'000;

struct DerHome : CertHome {
  std::string Log() { return Slurp(Zubera("assistentefennik.log")); }
  int64_t Writes() { return emu.Counter("requests.25"); }
};

TEST(DerConversion, RewritesTheUsersPemCertificatesAndBindsThem) {
  DerHome home;
  const std::string abc = home.IssueFor("abc", "abc"), def = home.IssueFor("def", "def");
  ASSERT_EQ(home.Put("abc_cer", Slurp(abc)), 0);               // PEM: rewritten
  ASSERT_EQ(home.Put("abc_cer_old", Slurp(abc)), 0);           // another name of abc's: rewritten, logged
  ASSERT_EQ(home.Put("def_cer", home.DerOf(def)), 0);          // already DER: left as it is
  ASSERT_EQ(home.Put("nokey_cer", Slurp(def)), 0);             // no key "nokey": skipped silently
  DeviceSession joao;
  ASSERT_EQ(OpenSession(joao, home.emu.host(), "joao", kJoaoPassword), 0);
  home.IssueFor("x", "x", joao.get());
  ASSERT_EQ(home.Put("x_cer", Slurp(abc), joao.get()), 0);      // joao/x_cer: another owner's, untouched
  home.JoaoTrustsAlice();
  const int64_t writes = home.Writes();

  EXPECT_EQ(converte_todos_os_certs_para_DER(kNow), 0);

  EXPECT_EQ(home.Object("abc_cer"), home.DerOf(abc));
  EXPECT_EQ(home.Object("abc_cer_old"), home.DerOf(abc));
  EXPECT_EQ(home.Object("def_cer"), home.DerOf(def));
  EXPECT_EQ(home.Object("nokey_cer"), Slurp(def));
  EXPECT_EQ(home.Object("joao/x_cer"), Slurp(abc));
  EXPECT_EQ(home.Writes() - writes, 2) << "only the two PEM objects of keys were written";
  for (const char *name : {"abc_cer", "abc_cer_old"}) {
    const std::string meta =
        hsmemu::EmulatorProcess::Decode(home.emu.Command(std::string("meta-get owner=alice name=") + name));
    EXPECT_NE(meta.find("\"CKA_LABEL\""), std::string::npos) << name << " is bound again";
    EXPECT_NE(meta.find("\"CKA_ID\""), std::string::npos) << name;
    EXPECT_TRUE(!fs::exists(GetCertificateFilePath(std::string(name) + "_original")) &&
                !fs::exists(GetCertificateFilePath(std::string(name) + "_DER")))
        << name << ": the local copies go once the certificate is rewritten";
  }
  const std::string log = home.Log();
  EXPECT_NE(log.find("Formato de nome de chave privada e certificado desconhecidos - chave [abc] cert [abc_cer_old]"),
            std::string::npos);
  EXPECT_EQ(log.find("nokey"), std::string::npos);
  EXPECT_EQ(log.find("[Erro] Erro na conversao"), std::string::npos);
  EXPECT_EQ(ReadPemDerUpdate(), kNow);
}

TEST(DerConversion, RunsAtMostOnceInTenDays) {
  DerHome home;
  ASSERT_EQ(home.Put("abc_cer", Slurp(home.IssueFor("abc", "abc"))), 0);
  const struct {
    int64_t last;
    bool runs;
  } cases[] = {
      {kNow - kDerConversionPeriod, false},  // exactly ten days ago
      {kNow + 60, false},                    // a last run in the future
      {kNow - kDerConversionPeriod - 1, true},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(SetPemDerUpdate(false, static_cast<time_t>(c.last)));
    const int64_t connections = home.emu.Counter("connections");
    EXPECT_EQ(converte_todos_os_certs_para_DER(kNow), 0);
    EXPECT_EQ(home.emu.Counter("connections") > connections, c.runs) << c.last;
  }
  const int64_t connections = home.emu.Counter("connections");
  EXPECT_EQ(converte_todos_os_certs_para_DER(kNow + 1), 0);
  EXPECT_EQ(home.emu.Counter("connections"), connections) << "a second call does nothing";
}

TEST(DerConversion, ARefusedWriteLeavesTheOriginalInTheDevice) {
  DerHome home;
  const std::string pem = Slurp(home.IssueFor("abc", "abc"));
  const std::string der = home.DerOf(home.root() + "/abc.pem");
  ASSERT_EQ(home.Put("abc_cer", pem), 0);
  ASSERT_EQ(home.Put("zzz_cer", Slurp(home.IssueFor("zzz", "zzz"))), 0);
  home.emu.RefuseNext(5016, 25);  // the first rewrite (abc_cer, listed first) is refused

  EXPECT_EQ(converte_todos_os_certs_para_DER(kNow), 0) << "the last certificate went through";

  EXPECT_EQ(home.Object("abc_cer"), pem) << "written back as it was";
  EXPECT_EQ(Slurp(GetCertificateFilePath("abc_cer_original")), pem);
  EXPECT_EQ(Slurp(GetCertificateFilePath("abc_cer_DER")), der);
  EXPECT_NE(home.Log().find(
                "[Erro] Erro na conversao do certificado [abc_cer] para o formato DER - passo [6] codigo [5016]"),
            std::string::npos);
  EXPECT_EQ(home.Object("zzz_cer"), home.DerOf(home.root() + "/zzz.pem"));

  // The next run (ten days on) converts it and replaces the copies left from the failure.
  EXPECT_EQ(converte_todos_os_certs_para_DER(kNow + kDerConversionPeriod + 1), 0);
  EXPECT_EQ(home.Object("abc_cer"), der);
  EXPECT_FALSE(fs::exists(GetCertificateFilePath("abc_cer_original")));
}

}  // namespace
}  // namespace fennik
