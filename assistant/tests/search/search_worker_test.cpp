// The search worker's outcomes with a scripted window and fake steps, the device choice models, the
// directory mapping reader and the directory credential derivation.
#include "core/search/search_worker.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/admin/directory.h"
#include "core/texts.h"
#include "support/settings_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

// Runs SearchWorker against a scripted window and fake device steps, then checks the device choice
// models and the directory functions directly. Each test sets the answers on the two fakes first
// and starts the worker afterwards. The fakes append to their own lists as they are called, so an
// assertion on events or calls checks the order as well as the content. Calls in the window and
// calls in the steps go to separate lists, so their order relative to each other is not recorded.
// The credential test instead compares its result with the output of the md5sum command.
struct ScriptedUi : SetupUi {
  std::vector<std::string> events;
  std::vector<int> progress;
  // Stays empty until Finish is called, which lets a test tell a run that ended without a result
  // from one that ended with kEnd.
  std::optional<SetupOutcome> outcome;
  // Returns an index into the full vector it is given, not a row number; the default picks
  // nothing.
  std::function<std::optional<size_t>(const std::vector<DeviceRecord> &)> choose = [](auto &) { return std::nullopt; };
  std::optional<std::string> address;
  std::vector<DeviceRecord> offered;

  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &) override {
    events.push_back(std::string(kind == MessageKind::kError ? "error: " : "info: ") + text);
    return MessageAnswer::kOk;
  }
  void SetStatus(const std::string &) override {}
  void SetProgress(int value) override { progress.push_back(value); }
  void Finish(SetupOutcome o) override { outcome = o; }
  // Only notes the prompt. No credentials change here, so whether the next round succeeds depends
  // on the next self-test answer alone.
  void AskCredentials(const CredentialsPrefill &) override { events.push_back("credentials"); }
  std::optional<size_t> ChooseDevice(const std::vector<DeviceRecord> &devices) override {
    events.push_back("list");
    // Kept before choose runs, so the list can be checked whatever the choice is.
    offered = devices;
    return choose(devices);
  }
  std::optional<std::string> AskAddress() override {
    events.push_back("address");
    return address;
  }
  std::optional<std::string> init_password;
  std::optional<std::pair<std::string, std::string>> first_user;
  std::optional<std::string> start_password;
  std::optional<std::string> AskInitialisationPassword() override {
    events.push_back("init-password");
    return init_password;
  }
  std::optional<std::pair<std::string, std::string>> AskFirstUser() override {
    events.push_back("first-user");
    return first_user;
  }
  std::optional<std::string> AskStartPassword(const std::string &) override {
    events.push_back("start-password");
    return start_password;
  }
};

struct FakeSteps : SearchSteps {
  bool module = true;
  std::deque<bool> self_tests;  // answers in order; then false
  // In these tests 1 stands for a device that answers but refuses the credentials, and 2 for no
  // answer at the configured address.
  int probe = 2;
  bool factory = false;
  bool ad = false;
  std::vector<DeviceRecord> found;
  std::set<std::string> answering;  // addresses whose management hello answers
  std::set<std::string> network;    // addresses where a network HSM answers the probe
  bool setup_ok = true;
  std::vector<std::string> calls;

  bool CspModulePresent() override { return module; }
  bool EnsureSettingsUsable() override { return true; }
  bool SelfTest() override {
    calls.push_back("selftest");
    // The empty check must come before front(), which is undefined on an empty deque. An unset
    // queue therefore means that every self-test fails.
    if (self_tests.empty()) return false;
    bool v = self_tests.front();
    self_tests.pop_front();
    return v;
  }
  int ProbeConfiguredDevice() override { return probe; }
  bool AdIntegrationActive() override { return ad; }
  void StoreAdCredentials() override { calls.push_back("ad-credentials"); }
  int FindDevices(std::vector<DeviceRecord> *d) override {
    *d = found;
    return 0;
  }
  // Hello and AapCheck leave no entry in calls, so the expected call lists below do not show the
  // probing.
  bool Hello(const std::string &a) override { return answering.count(a) > 0; }
  bool AapCheck(const std::string &a) override { return network.count(a) > 0; }
  bool FactoryFlag() override { return factory; }
  // The progress callback is never invoked, so the window's progress list holds nothing from a
  // portable set-up.
  bool SetUpPortableDevice(const DeviceRecord &d, SetupUi &, const std::function<void(int)> &) override {
    calls.push_back("portable " + d.address);
    return setup_ok;
  }
  void RecordNetworkHsm(const std::string &a) override { calls.push_back("record " + a); }
  void PreparePukStore() override { calls.push_back("puk-store"); }
  void PrepareCertificateUser() override { calls.push_back("cert-user"); }
};

// Carries the same "error: " prefix that Show adds, so it compares directly with an entry of
// events.
const std::string kCspBox = "error: " + text::WithReason(text::kSearchFailed, text::kCspNotConnected);

struct WorkerRun {
  ScriptedUi ui;
  FakeSteps steps;
  void Go() { SearchWorker(ui, steps).Run(); }
};

TEST(SearchWorker, OutcomeTable) {
  {  // The device answers but refuses the stored credentials three times.
    WorkerRun r;
    r.steps.probe = 1;
    r.Go();
    // Three self-tests fail with a prompt after the first and the second; the third failure brings
    // the box instead of another prompt.
    EXPECT_EQ(r.ui.events, (std::vector<std::string>{"credentials", "credentials", kCspBox}));
    EXPECT_EQ(r.ui.outcome, SetupOutcome::kEnd);
    EXPECT_EQ(r.ui.progress.back(), 100);
  }
  {  // Nothing answers at the configured address three times: a network HSM is recorded each time.
    WorkerRun r;
    // The address is in neither answering nor network. A single find is still recorded as a
    // network HSM, without a list, once it does not answer the hello.
    r.steps.found = {{"10.0.0.9", "HSM1"}};
    r.Go();
    EXPECT_EQ(r.steps.calls, (std::vector<std::string>{"selftest", "record 10.0.0.9", "selftest", "record 10.0.0.9",
                                                       "selftest"}));
    EXPECT_EQ(r.ui.events, (std::vector<std::string>{"info: " + std::string(text::kHsmFound),
                                                      "info: " + std::string(text::kHsmFound), kCspBox}));
    EXPECT_EQ(r.ui.outcome, SetupOutcome::kEnd);
  }
  {  // After a factory set-up the credentials are never asked.
    WorkerRun r;
    r.steps.probe = 1;
    r.steps.factory = true;
    r.Go();
    EXPECT_EQ(r.ui.events, std::vector<std::string>{kCspBox});
    EXPECT_EQ(r.ui.outcome, SetupOutcome::kEnd);
  }
  {  // No CSP library: at once to 100 and the box.
    WorkerRun r;
    r.steps.module = false;
    r.Go();
    EXPECT_TRUE(r.steps.calls.empty());
    EXPECT_EQ(r.ui.progress, (std::vector<int>{1, 100}));
    EXPECT_EQ(r.ui.outcome, SetupOutcome::kEnd);
  }
  {  // Nothing found and the address dialog cancelled: the search's own box, no other.
    WorkerRun r;
    r.Go();
    // The run ends in its first round here, so kCspBox must not follow the search's own box.
    EXPECT_EQ(r.ui.events, (std::vector<std::string>{"address", "error: " + std::string(text::kNothingFound)}));
    EXPECT_EQ(r.ui.outcome, SetupOutcome::kEnd);
  }
  {  // The second self-test passes after the credentials were typed: store, certificate user, options page.
    WorkerRun r;
    r.steps.probe = 1;
    r.steps.self_tests = {false, true};
    r.Go();
    EXPECT_EQ(r.steps.calls, (std::vector<std::string>{"selftest", "selftest", "puk-store", "cert-user"}));
    EXPECT_EQ(r.ui.outcome, SetupOutcome::kMoveOn);
  }
  {  // Directory mode: the derived credentials are stored instead of asking.
    WorkerRun r;
    r.steps.probe = 1;
    r.steps.ad = true;
    r.steps.self_tests = {false, true};
    r.Go();
    // Index 1 is the step right after the first failed self-test, where the other mode would have
    // prompted.
    EXPECT_EQ(r.steps.calls[1], "ad-credentials");
    EXPECT_TRUE(r.ui.events.empty());
  }
  {  // A fatal set-up of a portable device ends at once.
    WorkerRun r;
    r.steps.found = {{"10.0.0.7", "FNK1"}};
    // Answering the hello is what sends this device to the portable set-up instead of being
    // recorded.
    r.steps.answering = {"10.0.0.7"};
    r.steps.setup_ok = false;
    r.Go();
    // No second self-test follows, unlike the rounds above that failed and were tried again.
    EXPECT_EQ(r.steps.calls, (std::vector<std::string>{"selftest", "portable 10.0.0.7"}));
    EXPECT_TRUE(r.ui.events.empty()) << "the set-up reported it";
    EXPECT_EQ(r.ui.outcome, SetupOutcome::kEnd);
  }
}

TEST(SearchWorker, SeveralDevicesAreProbedAndListedOnlyWhenTwoAnswer) {
  WorkerRun one;
  one.steps.found = {{"10.0.0.1", "A"}, {"10.0.0.2", "B"}};
  one.steps.network = {"10.0.0.2"};
  one.steps.self_tests = {false, true};
  one.Go();
  EXPECT_EQ(one.steps.calls[1], "record 10.0.0.2") << "the one that answered, without a list";

  WorkerRun two;
  two.steps.found = {{"10.0.0.1", "A"}, {"10.0.0.2", "B"}, {"10.0.0.3", "C"}, {"10.0.0.4", "D"}};
  two.steps.answering = {"10.0.0.2"};
  two.steps.network = {"10.0.0.4"};
  two.steps.self_tests = {false, true};
  two.ui.choose = [](const std::vector<DeviceRecord> &d) {
    // The model skips records without an address, so its rows are B and D. Row 1 is D, which comes
    // back as index 3 of the four offered records.
    return DeviceListModel(d).Choose(1);  // the second row shown: D
  };
  two.Go();
  // Devices that did not answer stay in the vector with their address emptied, which keeps the
  // indexes of the others unchanged.
  EXPECT_EQ(two.ui.offered, (std::vector<DeviceRecord>{{"", "A"}, {"10.0.0.2", "B"}, {"", "C"}, {"10.0.0.4", "D"}}));
  EXPECT_EQ(two.steps.calls[1], "record 10.0.0.4");
}

TEST(SearchWorker, StopEndsTheRunWithoutAnOutcome) {
  WorkerRun r;
  // With this probe result an unstopped run would ask for credentials, so the empty event list
  // shows that the earlier Stop took effect.
  r.steps.probe = 1;
  SearchWorker worker(r.ui, r.steps);
  worker.Stop();
  worker.Run();
  EXPECT_FALSE(r.ui.outcome);
  EXPECT_TRUE(r.ui.events.empty());
}

TEST(DeviceChoice, ListModelRowsAndChoices) {
  DeviceListModel model({{"10.0.0.1", "A"}, {"", "B"}, {"10.0.0.3", "C"}, {"", "D"}, {"10.0.0.1", "A"}});
  EXPECT_EQ(model.rows(), (std::vector<DeviceRecord>{{"10.0.0.1", "A"}, {"10.0.0.3", "C"}, {"10.0.0.1", "A"}}));
  EXPECT_EQ(model.Choose(1), 2u) << "row 2 is its own record, not array index 1";
  // Row 2 comes from record 4, but the lookup compares by value and record 0 is equal to it.
  EXPECT_EQ(model.Choose(2), 0u) << "duplicates: the first matching record";
  EXPECT_EQ(model.Choose(std::nullopt), std::nullopt);
  EXPECT_EQ(model.Choose(7), std::nullopt);
}

TEST(DeviceChoice, AddressForm) {
  std::vector<std::string> probed;
  AddressForm form([&](const std::string &a) {
    probed.push_back(a);
    return a == "10.1.1.1";
  });
  const std::pair<const char *, AddressForm::Check> cases[] = {
      {"", AddressForm::Check::kEmpty},          {"0.0.0.0", AddressForm::Check::kEmpty},
      {"10.1.1", AddressForm::Check::kMalformed}, {"10.1.1.256", AddressForm::Check::kMalformed},
      {"a.b.c.d", AddressForm::Check::kMalformed}, {"10.1.1.2", AddressForm::Check::kNoDevice},
      {"10.1.1.1", AddressForm::Check::kAccepted},
  };
  for (const auto &[text, check] : cases) EXPECT_EQ(form.Verify(text), check) << text;
  EXPECT_EQ(probed, (std::vector<std::string>{"10.1.1.2", "10.1.1.1"})) << "only well-formed addresses are probed";
  EXPECT_EQ(AddressForm::ErrorText(AddressForm::Check::kEmpty), "Nenhum endereço IP foi digitado!");
}

TEST(Directory, MappingReader) {
  // Three lines make one record: the device name, the directory name and a third value. The map
  // entry holds them as second, third, first. A record without all three lines is dropped, and
  // overlong fields are cut, here to 127, 255 and 1023 characters.
  const std::pair<std::string, AdMap> cases[] = {
      {"u1\r\nACC-U1\r\nx\r\n", {{"ACC-U1", "x", "u1"}}},
      {"u1\r\nACC-U1\r\nx\r\nu2\r\nACC-U2", {{"ACC-U1", "x", "u1"}}},  // cut short
      {"u1\r\nA\r\nx\r\nu1\r\nB\r\ny\r\n", {{"A", "x", "u1"}, {"B", "y", "u1"}}},
      {"", {}},
      {std::string(200, 'u') + "\r\n" + std::string(300, 'a') + "\r\n" + std::string(1100, 'x') + "\r\n",
       {{std::string(255, 'a'), std::string(1023, 'x'), std::string(127, 'u')}}},
  };
  for (const auto &[text, map] : cases) EXPECT_EQ(ParseAdMap(text), map) << text.substr(0, 20);
  const AdMap map = ParseAdMap("u1\r\nACC-U1\r\nx\r\nu1\r\nACC-B\r\ny\r\n");
  EXPECT_EQ(MapAdToDeviceName(map, "ACC-U1"), "u1");
  EXPECT_EQ(MapAdToDeviceName(map, "acc-u1"), "") << "case-sensitive";
  EXPECT_EQ(MapDeviceToAdName(map, "u1"), "ACC-U1");
  // The device name u1 has two directory names and yields both in map order, while the unknown u9
  // adds nothing. The single lookup above returns just the first match.
  EXPECT_EQ(TranslateToAdNames(map, {"u1", "u9"}), (std::vector<std::string>{"ACC-U1", "ACC-B"}));
}

TEST(Directory, CredentialDerivationMatchesMd5sum) {
  SettingsHome home;
  home.AddInstallationSetting("ad_letters = QZ");
  for (const std::string &name : {std::string("Joao.Silva"), std::string("maria")}) {
    std::string lower = name;
    for (char &c : lower) c = static_cast<char>(tolower(c));
    // printf adds no newline, which would change the digest. The first 32 characters are the hex
    // digits; md5sum prints a file name after them.
    const std::string md5 = RunCommand("printf %s '" + lower + "' | md5sum").substr(0, 32);
    const DeviceCredentials c = DeriveAdCredentials(name);
    EXPECT_EQ(c.user, "Q" + md5.substr(1, 14));
    // Digits 1 and 2 change places and digit 0 is unused. A digest starting 0123456789abcdef would
    // give user Q123456789abcde and password Z213456789abcde.
    EXPECT_EQ(c.password, std::string("Z") + md5[2] + md5[1] + md5.substr(3, 12));
  }
  // An empty name still gives a full-length user: one letter and 14 digits.
  EXPECT_EQ(DeriveAdCredentials("").user.size(), 15u);
}

}  // namespace
}  // namespace fennik
