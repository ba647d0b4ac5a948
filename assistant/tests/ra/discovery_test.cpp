// RA discovery against the stand-in listening as four pools and two RAs: pools are asked in order
// until one names an RA, RAs until one answers, only https RA URLs are used.
#include <gtest/gtest.h>

#include "core/ra/varemma.h"
#include "support/ra_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
using nlohmann::json;

// A scripted 200-style reply in the service's envelope, with the payload under "data". The status
// can be replaced so that a row can try another spelling. Despite the name it also wraps the RA's
// own data below.
json Urls(const json &data, const char *status = "success") { return {{"json", {{"status", status}, {"data", data}}}}; }

TEST(RaDiscovery, FirstPoolWithAnRaThenFirstRaThatAnswers) {
  RaHome home;
  RaStandIn ra(home.pki, 6);  // listeners 0-3: pools, 4 and 5: RAs
  // Pool 1 is given with a trailing slash, yet the path recorded for it further down is plain
  // "/pool/busca-urls": joining the two must not double the slash.
  home.SetPools({ra.Origin(0), ra.Origin(1) + "/", ra.Origin(2), ra.Origin(3)});
  const std::string ra1 = ra.Origin(4), ra2 = ra.Origin(5, "127.0.0.1");
  // Scripts are keyed by listener number and path. Pool 0 succeeds with an empty list, which must
  // move the search on just as a failure would. Pool 1 names four URLs: one http, one empty, and
  // the two RAs.
  json scripts = json::object();
  scripts["0:/pool/busca-urls"] = json::array({Urls({{"urls", json::array()}})});
  scripts["1:/pool/busca-urls"] = json::array({Urls({{"urls", json::array({"http://127.0.0.1:1", ra1, "", ra2})}})});
  // The first RA fails with a 500, so the search must go on to the next URL of the same pool.
  scripts["4:/pool/dados-ar"] = json::array({json{{"status", 500}}});
  // "cor" is not a field of SDadosAR: it is reported in the log and the rest of the record is
  // still used.
  scripts["5:/pool/dados-ar"] =
      json::array({Urls({{"nomeAR", "AR Central"}, {"foneAR", "11 5555-0000"}, {"cor", "x"}})});
  ra.Configure(json{{"scripted", scripts}});

  SDadosAR found;
  ASSERT_TRUE(Varemma().descobertaDeAR("ANA&X=1", found));
  // The record carries the URL of the RA that answered, not of the first one named.
  EXPECT_EQ(found.url, ra2);
  EXPECT_EQ(found.nomeAR, "AR Central");
  EXPECT_EQ(found.foneAR, "11 5555-0000");

  std::vector<std::pair<int, std::string>> asked;
  // Exchanges are compared as listener and path in order of arrival, so an extra, missing or
  // reordered request fails the test.
  for (const auto &e : ra.Exchanges()) asked.emplace_back(e["listener"].get<int>(), e["path"].get<std::string>());
  EXPECT_EQ(asked, (std::vector<std::pair<int, std::string>>{
                       {0, "/pool/busca-urls"}, {1, "/pool/busca-urls"}, {4, "/pool/dados-ar"}, {5, "/pool/dados-ar"}}))
      << "pools 3 and 4 are never asked; the http URL never";
  // The user travels as one form field, whatever it holds.
  EXPECT_EQ(ra.Exchanges()[0]["fields"], json::array({json::array({"solicitacao", "ANA&X=1"})}));
  EXPECT_EQ(ra.Exchanges()[2]["body"], "");
  const std::string log = home.Log();
  // The URLs passed over leave a line each in the log, which is the only trace of them because no
  // request is made for them.
  for (const std::string &line : std::vector<std::string>{"[Erro] AR url vazia", "[Erro] AR url recusada, nao e https [http://127.0.0.1:1]",
                                 "****** Campo inexistente [cor] na estrutura SDadosAR",
                                 "descobertaDeAR() url [" + ra2 + "] dados obtidos nome [AR Central]",
                                 "retorno de obtemURLsDaAR() url_endpoint [" + ra.Origin(0) + "] vURLs size [0]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(RaDiscovery, PoolReplies) {
  RaHome home;
  RaStandIn ra(home.pki, 1);
  struct Row {
    // A list is taken from the member of "data" that sorts first, whatever its name. A bad entry
    // ends the list but keeps what came before it. A wrong status, a wrong type or a 404 gives an
    // empty list.
    json reply;
    std::vector<std::string> urls;
  } rows[] = {
      {Urls({{"b", {"https://b.example"}}, {"a", {"https://a.example"}}}), {"https://a.example"}},  // "a" sorts first
      {Urls({{"urls", {"https://a.example"}}}, "Success"), {}},
      {Urls({{"urls", {"https://a.example", 7, "https://b.example"}}}), {"https://a.example"}},  // stops at the 7
      {Urls({{"urls", "https://a.example"}}), {}},
      {Urls(json::array({"https://a.example"})), {}},
      {{{"json", {{"status", 1}, {"data", {{"urls", {"https://a.example"}}}}}}}, {}},
      {{{"status", 404}}, {}},
  };
  for (const auto &row : rows) {
    ra.Configure(json{{"scripted", {{"*:/pool/busca-urls", {row.reply}}}}});
    EXPECT_EQ(Varemma().obtemURLsDaAR(ra.Origin(), "ANA"), row.urls) << row.reply.dump();
  }
  // Nothing found anywhere: false, and the record stays as it was.
  home.SetPools({ra.Origin()});
  SDadosAR found;
  // A value set beforehand shows that a failed discovery does not clear or half fill the caller's
  // record.
  found.nomeAR = "kept";
  EXPECT_FALSE(Varemma().descobertaDeAR("ANA", found));
  EXPECT_EQ(found.nomeAR, "kept");
}

}  // namespace
}  // namespace fennik
