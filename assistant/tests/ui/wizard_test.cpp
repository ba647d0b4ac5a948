// The wizard shell: three pages with their exact titles, the welcome page offering only Next, and the
// SetupUi bridge carrying a worker's calls to the GUI thread.
#include "ui/wizard.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QProgressBar>
#include <QTextEdit>
#include <QTimer>

#include <thread>

#include "core/texts.h"
#include "support/ui_support.h"
#include "ui/search_page.h"
#include "ui/setup_ui_bridge.h"

namespace fennik::ui {
namespace {

using fennik::testing::HeldSteps;
using fennik::testing::RecordingBoxes;

// Passes the length along because a string_view need not end in a null character.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

TEST(Wizard, ThreePagesWithTheirTitles) {
  FennikWizard wizard(text::OptionsTitle("10.0.0.5", "alice", false));
  EXPECT_EQ(wizard.pageIds(), (QList<int>{kWelcomePageId, kSearchPageId, kOptionsPageId}));
  EXPECT_EQ(wizard.wizardStyle(), QWizard::ModernStyle);
  EXPECT_FALSE(wizard.testOption(QWizard::HaveHelpButton));
  // The expected texts are written out here instead of being taken from the text constants, so a
  // changed constant fails the test. Only the options page's title carries the address and user
  // given to the wizard.
  const struct {
    int id;
    std::string tab, title, subtitle;
  } pages[] = {
      {kWelcomePageId, "Assistente do HSM/Fennik v1.5.2  -  Zubera Networks",
       "Seja bem vindo ao assistente de configuração do HSM/Fennik !", ""},
      {kSearchPageId, "Assistente do HSM/Fennik v1.5.2  -  Zubera Networks", "Comunicação com o HSM/Fennik.",
       "Busca automática de HSMs e Fenniks ligados na sua rede."},
      {kOptionsPageId, "Assistente do HSM/Fennik v1.5.2  -  Zubera Networks  -  10.0.0.5  -  alice",
       "Configuração e gestão de certificados digitais e usuários.", "Opções disponíveis para você."},
  };
  for (const auto &p : pages) {
    EXPECT_EQ(wizard.wizardPage(p.id)->tabTitle(), Q(p.tab));
    EXPECT_EQ(wizard.page(p.id)->title(), Q(p.title));
    EXPECT_EQ(wizard.page(p.id)->subTitle(), Q(p.subtitle));
  }
}

// A wizard whose search waits for the test.
struct HeldWizard {
  // The order of the members matters: the wizard gets pointers to boxes and release, so both are
  // declared before it and outlive it.
  RecordingBoxes boxes;
  std::atomic<bool> release{false};
  FennikWizard wizard{WizardParts{text::OptionsTitle("", "", false), &boxes,
                                  [this] { return std::make_unique<HeldSteps>(&release); }, {}}};
  // Runs before the members are destroyed, so a search that a test left waiting can go on while
  // the wizard is torn down.
  ~HeldWizard() { release = true; }
};

TEST(Wizard, WelcomePageOffersOnlyNextAndTheSearchPageNothing) {
  HeldWizard held;
  FennikWizard &wizard = held.wizard;
  wizard.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
  QTest::qWait(10);  // the page's button request follows the page change
  EXPECT_EQ(wizard.currentId(), kWelcomePageId);
  EXPECT_EQ(wizard.windowTitle(), Q(text::kProgramTitle));
  EXPECT_TRUE(wizard.button(QWizard::NextButton)->isVisible());
  EXPECT_TRUE(wizard.button(QWizard::NextButton)->isEnabled());
  EXPECT_FALSE(wizard.button(QWizard::BackButton)->isEnabled());
  EXPECT_FALSE(wizard.button(QWizard::FinishButton)->isVisible());
  auto *welcome = static_cast<WelcomePage *>(wizard.page(kWelcomePageId));
  EXPECT_EQ(welcome->text()->toPlainText(), QString::fromStdString(text::WelcomeText()));
  EXPECT_TRUE(welcome->text()->toPlainText().contains(
      "Utilize os botões \"Avançar\" e \"Voltar\" para navegar no assistente."));
  EXPECT_TRUE(welcome->text()->toPlainText().contains("\n10. Criar ou restaurar um Backup"));

  // The page changes within the click, but the search starts a little later, so the first is
  // checked at once and the second is polled for.
  QTest::mouseClick(wizard.button(QWizard::NextButton), Qt::LeftButton);
  EXPECT_EQ(wizard.currentId(), kSearchPageId);
  QTRY_VERIFY_WITH_TIMEOUT(wizard.searchPage()->searching(), 5000);
  EXPECT_FALSE(wizard.button(QWizard::NextButton)->isEnabled());
  EXPECT_FALSE(wizard.button(QWizard::BackButton)->isEnabled());
  // Cancel is the one way out while the search runs.
  EXPECT_TRUE(wizard.button(QWizard::CancelButton)->isEnabled());
  EXPECT_EQ(wizard.searchPage()->status()->text(), Q(text::kSearchStart));

  // Without the CSP's library the search ends with its box, and the wizard ends.
  held.release = true;
  QTRY_VERIFY_WITH_TIMEOUT(!wizard.isVisible(), 10000);
  // Zero is QDialog's rejected result, the same as for a cancelled wizard.
  EXPECT_EQ(wizard.result(), 0);
  // Comparing the whole vector also proves that no second box was shown.
  EXPECT_EQ(held.boxes.texts(), std::vector<std::string>{text::WithReason(text::kSearchFailed, text::kCspNotConnected)});
  // The bar ends full even though the search failed.
  EXPECT_EQ(wizard.searchPage()->progress()->value(), 100);
}

TEST(Wizard, CancelWaitsForTheSearchToStop) {
  HeldWizard held;
  FennikWizard &wizard = held.wizard;
  wizard.show();
  wizard.next();
  QTRY_VERIFY_WITH_TIMEOUT(wizard.searchPage()->searching(), 5000);
  // Has to be set before the click. The timer fires on the GUI thread, so it can release the
  // search during the click only if cancelling keeps events running while it waits; a plain
  // blocking join there would hold the timer back.
  QTimer::singleShot(50, [&] { held.release = true; });
  QTest::mouseClick(wizard.button(QWizard::CancelButton), Qt::LeftButton);
  // No wait follows the click, so the worker must have ended and the wizard must be hidden by the
  // time the click returns.
  EXPECT_FALSE(wizard.searchPage()->searching()) << "the worker ended before the wizard did";
  EXPECT_FALSE(wizard.isVisible());
  EXPECT_TRUE(held.boxes.texts().empty()) << "a stopped search reports nothing";
}

TEST(Wizard, LeavingTheWelcomePageAtOnceKeepsTheNextPagesButtons) {
  HeldWizard held;
  FennikWizard &wizard = held.wizard;
  wizard.show();
  wizard.next();  // before the welcome page's own button request has run
  // Gives the welcome page's delayed request time to run. Applied now, it would enable Next on the
  // search page, which is what the checks below rule out.
  QTest::qWait(20);
  EXPECT_EQ(wizard.currentId(), kSearchPageId);
  EXPECT_FALSE(wizard.button(QWizard::NextButton)->isEnabled());
  EXPECT_FALSE(wizard.button(QWizard::BackButton)->isEnabled());
}

// Answers at once and notes the thread that called it. There is no lock, so the fields may be read
// only when no call can be under way.
struct ThreadBoxes : MessageBoxes {
  std::vector<std::string> texts;
  std::thread::id thread;
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &) override {
    texts.push_back(text);
    thread = std::this_thread::get_id();
    return kind == MessageKind::kQuestion ? MessageAnswer::kYes : MessageAnswer::kOk;
  }
};

TEST(SetupUiBridge, CarriesAWorkersCallsToTheGuiThread) {
  QLabel status;
  // The starting values of progress, outcome and answer all differ from the expected ones, so each
  // check passes only if the worker's call really arrived.
  int progress = -1;
  SetupOutcome outcome = SetupOutcome::kMoveOn;
  bool finished = false;
  ThreadBoxes boxes;
  SetupUiBridge bridge({[&](const std::string &t) { status.setText(QString::fromStdString(t)); },
                        [&](int v) { progress = v; },
                        [&](SetupOutcome o) {
                          outcome = o;
                          finished = true;
                        },
                        &boxes, nullptr});
  // Declared after the bridge and the variables its job captures by reference, so it is destroyed
  // before them.
  WorkerThread worker;
  MessageAnswer answer = MessageAnswer::kNo;
  worker.Start([&] {
    bridge.SetStatus("Procurando...");
    bridge.SetProgress(40);
    // The worker needs the answer back, so this call holds it until the GUI thread has served the
    // box; the other calls return nothing to it.
    answer = bridge.Show(MessageKind::kQuestion, "Continuar?", "t");
    bridge.Finish(SetupOutcome::kEnd);
  });
  // The polling also runs the event loop, without which the GUI thread would not serve the
  // worker's calls. Finish comes last in the worker, so the status and progress are expected to be
  // in place once finished is set.
  QTRY_VERIFY_WITH_TIMEOUT(finished, 10000);
  // Joining comes before the checks because the worker itself writes answer, a plain variable.
  worker.StopAndJoin(bridge);
  EXPECT_EQ(status.text(), "Procurando...");
  EXPECT_EQ(progress, 40);
  EXPECT_EQ(answer, MessageAnswer::kYes);
  EXPECT_EQ(boxes.thread, std::this_thread::get_id());
  EXPECT_EQ(outcome, SetupOutcome::kEnd);
}

// While the GUI thread polls, Show is answered with yes by the boxes; once the bridge is closed it
// must return no by itself, without a box.
TEST(SetupUiBridge, ClosingAnswersAWaitingWorkerSoThePageCanJoinIt) {
  ThreadBoxes boxes;
  // The empty callbacks are enough because this worker calls nothing but Show.
  SetupUiBridge bridge({nullptr, nullptr, nullptr, &boxes, nullptr});
  WorkerThread worker;
  // Atomic because the GUI thread polls it while the worker counts; last can be a plain variable,
  // being read only after the join.
  std::atomic<int> calls{0};
  MessageAnswer last = MessageAnswer::kYes;
  worker.Start([&] {
    // A worker that keeps asking until the page goes: each call after the close returns at once.
    for (int i = 0; i < 1000 && !bridge.closed(); ++i) {
      last = bridge.Show(MessageKind::kQuestion, "x", "t");
      ++calls;
    }
    last = bridge.Show(MessageKind::kQuestion, "after close", "t");
  });
  // Makes sure the worker is past its first question, so that the close meets a loop in progress.
  QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 10000);
  worker.StopAndJoin(bridge);  // the GUI thread never served the waiting call directly: no deadlock
  // Last began as yes and each served question sets it to yes again, so no can only come from the
  // closed bridge.
  EXPECT_EQ(last, MessageAnswer::kNo);
  EXPECT_TRUE(std::find(boxes.texts.begin(), boxes.texts.end(), "after close") == boxes.texts.end());
}

}  // namespace
}  // namespace fennik::ui
