// The issuance loop without a device: how it follows the CA's statuses (1, 8, 9), what the user sees
// (status texts, progress, boxes) and where it stops (discovery, validation, a declined confirmation).
// The device paths run end to end in tests/issuance.
#include <gtest/gtest.h>

#include <mutex>

#include "core/ra/issuance.h"
#include "core/ra/issuance_texts.h"
#include "support/ra_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
using nlohmann::json;
namespace t = text::issuance;

// What the window was asked to show.
class RecordingUi : public IssuanceUi {
 public:
  void SetStatus(const std::string &text) override {
    std::lock_guard lock(mutex);
    statuses.push_back(text);
  }
  void SetProgress(int value) override {
    std::lock_guard lock(mutex);
    progress.push_back(value);
  }
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &title) override {
    std::lock_guard lock(mutex);
    boxes.emplace_back(kind, text);
    EXPECT_EQ(title, "Assistente do HSM/Fennik");
    return MessageAnswer::kOk;
  }
  std::mutex mutex;
  std::vector<std::string> statuses;
  std::vector<int> progress;
  std::vector<std::pair<MessageKind, std::string>> boxes;
};

json Validation(const char *status) {
  return {{"json", {{"hmac", "h"}, {"mensagem", {{"emissao", {{"status", status}}}}}}}};
}

struct FlowWorld {
  RaHome home;
  RaStandIn ra{home.pki, 2};  // 0: pool, 1: RA
  RecordingUi ui;
  int confirmations = 0;
  bool confirm = true;

  FlowWorld() { home.SetPools({ra.Origin(0)}); }
  void Configure(json scripted) {
    ra.Configure(json{{"pool_urls", {{"0", {ra.Origin(1)}}}},
                      {"ra_data", {{"nomeAR", "AR Teste"}}},
                      {"users", {{"ANA", "pw"}}},
                      {"session_constant", kRaSessionConstant},
                      {"scripted", std::move(scripted)}});
  }
  void Run() {
    ProcessamentoACVaremma processing(
        ui,
        [&](const SDadosAR &ar, const SDadosEmissao &) {
          EXPECT_EQ(ar.nomeAR, "AR Teste");
          ++confirmations;
          return confirm;
        },
        IssuanceServices{.pause = [](std::chrono::milliseconds) {}});
    processing.SetLogin("ANA", "pw", false);
    processing.IniciaProcessoDeEmissao();
    EXPECT_TRUE(processing.FimDoProcessamento());
  }
  size_t Requests(const std::string &path) const { return ra.ExchangesTo(path).size(); }
};

TEST(IssuanceFlow, WaitsThroughStatusOneAndEndsAtNine) {
  FlowWorld world;
  world.Configure({{"*:/webservice/valida-dados-emissao",
                    {Validation("1"), Validation("1"), Validation("1"), Validation("9")}}});
  world.Run();
  const std::vector<std::string> expected = {std::string(t::kValidatingUser),
                                             std::string(t::kValidatingTerm), std::string(t::kRequestSent),
                                             std::string(t::kValidatingTerm), std::string(t::kRequestSent),
                                             std::string(t::kValidatingTerm), std::string(t::kRequestSent),
                                             std::string(t::kValidatingTerm)};
  EXPECT_EQ(world.ui.statuses, expected);
  // 1 for the discovery, then 30 a pass (10 with the validation text, 20 for its success), kept at 100.
  EXPECT_EQ(world.ui.progress, (std::vector<int>{1, 11, 31, 41, 61, 71, 91, 100, 100}));
  ASSERT_EQ(world.ui.boxes.size(), 1u);
  EXPECT_EQ(world.ui.boxes[0], std::make_pair(MessageKind::kError, std::string(t::kStatus9)));
  EXPECT_EQ(world.Requests("/webservice/valida-dados-emissao"), 4u);
  EXPECT_EQ(world.Requests("/webservice/emitir-certificado"), 0u);
  EXPECT_EQ(world.confirmations, 0);
}

TEST(IssuanceFlow, StatusEightRepeatsItsMessage) {
  FlowWorld world;
  world.Configure({{"*:/webservice/valida-dados-emissao", {Validation("8"), Validation("8"), Validation("9")}}});
  world.Run();
  ASSERT_EQ(world.ui.boxes.size(), 3u);
  EXPECT_EQ(world.ui.boxes[0], std::make_pair(MessageKind::kPlain, std::string(t::kNotSent)));
  EXPECT_EQ(world.ui.boxes[1], world.ui.boxes[0]);
  EXPECT_EQ(world.ui.boxes[2].second, t::kStatus9);
}

TEST(IssuanceFlow, WhereItStops) {
  {
    // The user declines the data: nothing more is asked of the RA.
    FlowWorld world;
    world.confirm = false;
    world.Configure({{"*:/webservice/valida-dados-emissao", {Validation("0")}}});
    world.Run();
    EXPECT_EQ(world.confirmations, 1);
    ASSERT_EQ(world.ui.boxes.size(), 1u);
    EXPECT_EQ(world.ui.boxes[0], std::make_pair(MessageKind::kInfo, std::string(t::kNotConfirmed)));
    EXPECT_EQ(world.Requests("/webservice/emitir-certificado"), 0u);
    EXPECT_EQ(world.Requests("/webservice/valida-dados-emissao"), 1u);
  }
  {
    // Validation fails three times.
    FlowWorld world;
    world.Configure({{"*:/webservice/valida-dados-emissao", {{{"status", 500}}}}});
    world.Run();
    EXPECT_EQ(world.Requests("/webservice/valida-dados-emissao"), 3u);
    ASSERT_EQ(world.ui.boxes.size(), 1u);
    EXPECT_EQ(world.ui.boxes[0].second, t::kTermNotValidated);
  }
  {
    // No RA for the user: discovery is tried three times, then the user is told.
    FlowWorld world;
    world.Configure({{"*:/pool/busca-urls", {{{"json", {{"status", "success"}, {"data", {{"urls", json::array()}}}}}}}}});
    world.Run();
    EXPECT_EQ(world.Requests("/pool/busca-urls"), 3u);
    EXPECT_EQ(world.Requests("/webservice/valida-dados-emissao"), 0u);
    ASSERT_EQ(world.ui.boxes.size(), 1u);
    EXPECT_EQ(world.ui.boxes[0].second, t::kUserNotValidated);
  }
  {
    // A session the RA refuses.
    FlowWorld world;
    world.Configure({{"*:/webservice/valida-dados-emissao", {Validation("0")}},
                     {"*:/webservice/emitir-certificado",
                      {{{"json", {{"hmac", "h"}, {"nonce2", "1"}, {"mensagem", {{"erro", {{"codigo", 6}}}}}}}}}}});
    world.Run();
    EXPECT_EQ(world.Requests("/webservice/emitir-certificado"), 1u);
    ASSERT_EQ(world.ui.boxes.size(), 1u);
    EXPECT_EQ(world.ui.boxes[0].second, t::kNoSession);
  }
}

}  // namespace
}  // namespace fennik
