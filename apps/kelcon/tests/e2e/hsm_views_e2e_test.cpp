// The HSM column's views against the emulator: the "Info" report (a fixed set-up shown whole, and an
// older HSM's short information record), the replication items with a cross check over three emulators,
// and the IP filter.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "console_walk.h"
#include "e2e_common.h"
#include "qelvolib.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

// The text of one screen between two marks, without carriage returns.
std::string Screen(const std::string& transcript, const std::string& from, const std::string& to) {
  // The last `from` and the first `to` after it bound the text, so an earlier showing of the same
  // screen is passed over. The result starts with `from` itself and leaves `to` out; it is empty
  // when either is missing.
  size_t begin = transcript.rfind(from);
  size_t end = begin == std::string::npos ? begin : transcript.find(to, begin);
  if (end == std::string::npos) return "";
  std::string text;
  // The pseudo-terminal ends lines with CR LF; without the CR the text compares with the plain
  // newlines of the expected strings.
  for (char ch : transcript.substr(begin, end - begin)) {
    if (ch != '\r') text += ch;
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares a screen with its expected lines; an expected line ending in "<any>" matches any line that
// starts with what comes before it (times and sizes that change from run to run).
void ExpectScreen(const std::string& actual, const std::string& expected) {
  auto a = Lines(actual), e = Lines(expected);
  // Runs to the longer of the two, so a missing or surplus line is reported as a difference from
  // "<missing>" instead of being passed over.
  for (size_t i = 0; i < std::max(a.size(), e.size()); ++i) {
    std::string want = i < e.size() ? e[i] : "<missing>";
    std::string got = i < a.size() ? a[i] : "<missing>";
    const std::string any = "<any>";
    // The size is tested first, since the subtraction would wrap around for a line shorter than
    // the mark.
    bool prefix = want.size() >= any.size() && want.compare(want.size() - any.size(), any.size(), any) == 0;
    if (prefix) {
      // For "Now : <any>" the first 6 characters of both are compared. A shorter actual line is no
      // error for substr, it just differs.
      EXPECT_EQ(got.substr(0, want.size() - any.size()), want.substr(0, want.size() - any.size())) << "line " << i + 1;
    } else {
      EXPECT_EQ(got, want) << "line " << i + 1;
    }
  }
  if (testing::Test::HasFailure()) ADD_FAILURE() << "whole screen:\n" << actual;
}

// The whole report, compared blank for blank, so trailing spaces and empty lines count. It depends
// on the settings given in the test below as well as on the emulator's defaults; the two version
// lines take the version text the test is built with, joined in as adjacent string literals. Lines
// that change from run to run end in the mark ExpectScreen knows.
const char kGoldenReport[] = R"(HSM - Info

               Client

           kelcon : )" QELVO_VERSION_TEXT R"(
         qelvolib : )" QELVO_VERSION_TEXT R"(
         Protocol : TLSv1.2
           Cipher : AES128-SHA

               Hardware

     Manufacturer : Zubera Networks
            Model :  Golden Model 
 Hardware Profile : emulated x86_64
 Firmware version : 4.2.0.0
    Serial number : GLD0042
           TP key : TPK-GLD0042
 SVMK fingerprint : 86C16ACA6FDBEEFD5585C0B24AC4D5A96D5C2FF3
    Machine Alias : rack-7
   Loaded Modules :                     core-crypto 4.2.0.0
                    tls-server 1.3
                    object-store 1
                    
               Status

              Now : <any>
           Uptime : <any>
   Battery Status : OK
   Operation Mode : NRM
     Storage Area : 75%
         Log Size : <any>
     Log Interval : <any>
          DB Size : 3.00 MB
      Total Users : 2
    Total objects : 0
         Sessions : 1
              CPU : 7%
           Memory : 25%
   Pending Backup : yes
    Pending Upack : no

               Network

      Interface 1 : Slave                     Link Up     1000 Mb/s
      Interface 2 : Slave                     Link Down  
  Default Gateway : 127.0.0.254
             Bond : 10.0.0.5 - balance
              NTP : Enabled
                    10.0.0.1 current time src .GPS. Strt 1 377 key 3
                    10.0.0.2 src selected (final set) 10.0.0.1 Strt 2 377
      Sys Contact : admin@example.test
     Sys Location : rack 7
   Community Name : public
     Trap Targets : 127.0.0.9
           Routes : default via 127.0.0.254 dev eth0
                    10.0.0.0/24 dev bond0
        IP Filter : Disabled

               Replication

    Pending Trans : 00000000DEADBEEF
             When : 2030-03-17 17:46:40 GMT
            State : Phase 1 - Participant
             Type : Create Obj
            Nodes : 10.9.0.2
                    10.9.0.3   P

  Joined Repl Dmn : east
       Sync Point : 0102030405060708    0007
   Interface Bind : [1] - 127.0.0.1 
                    [2] - 10.1.0.7 (*)
           Policy : Manager Pulsing    -   30 secs
                    Recovery Pulsing   -  120 secs
        Node List : 10.9.0.2
                    10.9.0.3

               Password Policy

   Minimal Lenght : 0
    Special Chars : 0
  Uppercase Chars : 0
  Lowercase Chars : 0
   Invalid Logins : 0
   Days to expire : 0

)";

TEST(ConsoleHsmInfo, ReportOfAFixedSetUp) {
  // The limit of TLS 1.2 fixes the Protocol line, the two users are the report's "Total Users :
  // 2", and the serial number returns inside the TP key.
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}, {"bob", "secret", 0}},
                                     .name = "golden",
                                     .tls_max = "1.2",
                                     .extra = {{"serial", "GLD0042"}, {"model", "Golden Model"}}});
  // The report derives its figures from these: 2000 of 8000 gives memory 25%, 1000 less 250 free
  // gives storage 75%, and 3145728 bytes are 3 x 1024 x 1024, so 3.00 MB. With a swap total of 0
  // the report has no line for swap.
  emu.Command("hsm-info cpu=7 mem-total=8000 mem-used=2000 swap-total=0 disk-size=1000 disk-free=250 db-size=3145728 "
              "alias=rack-7 backup-pending=1 ntp-enabled=1 ntp-peer=10.0.0.1 ntp-text=" +
              EmulatorProcess::Encode("*10.0.0.1 .GPS. 1 u 33 64 377 0.512 -0.041 0.010") + " ntp-key=3");
  // A second peer, added by a command of its own. The first character of a peer's text chooses the
  // wording: * becomes "current time src", + becomes "src selected (final set)". Of the other
  // columns the report keeps the reference, the stratum and the reach, here 2 and 377 for the last
  // two. No key is given, so its line ends without one.
  emu.Command("hsm-info ntp-peer=10.0.0.2 ntp-text=" +
              EmulatorProcess::Encode("+10.0.0.2 10.0.0.1 2 u 12 64 377 1.100 0.200 0.030"));
  emu.Command("admin-state net-layout=bond");
  // The pending time is in seconds since 1970 and is shown as GMT under "When". bind=2 puts the
  // (*) at interface [2], the counter 7 is padded to 0007, and the :P after the last pending node
  // becomes the P in its line.
  emu.Command("replication nodes=10.9.0.2,10.9.0.3 domain=east bind=2 manager=30 recovery=120 "
              "sync-point=0102030405060708 sync-counter=7 pending-id=00000000DEADBEEF pending-time=1900000000 "
              "pending-type=4 pending-state=2 pending-nodes=10.9.0.2,10.9.0.3:P");
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Choose(c, "31", "HSM - Info"));
  // The closing prompt has to be there before the screen is cut out, or Screen returns an empty
  // text.
  ASSERT_TRUE(c.Expect("Press ENTER key to continue..."));
  std::string report = Screen(c.transcript(), "HSM - Info", "Press ENTER key to continue...");
  ExpectScreen(report, kGoldenReport);
  c.Answer("\r");
  EXPECT_EQ(Leave(c), 0);
}


TEST(ConsoleHsmInfo, AnOlderHsmsShortRecordShowsTheBlocksItHas) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}, {"bob", "secret", 0}}});
  // Four blocks: statistics, mode, storage and replication; no clock, NTP, totals or pending items.
  emu.Command("hsm-info length=4203");
  emu.Command("replication nodes=10.9.0.2 domain=east");
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Choose(c, "31", "HSM - Info"));
  ASSERT_TRUE(c.Expect("Press ENTER key to continue..."));
  std::string report = Screen(c.transcript(), "HSM - Info", "Press ENTER key to continue...");
  // The leading spaces belong to the match: labels are right-aligned in 17 columns, so "Operation
  // Mode" with its 14 characters has 3 in front.
  for (const char* shown : {"   Operation Mode : NRM", "     Storage Area : ", "      Total Users : 2",
                            "        Node List : 10.9.0.2", "   Minimal Lenght : 0"}) {
    EXPECT_NE(report.find(shown), std::string::npos) << shown << "\n" << report;
  }
  for (const char* absent : {"Now :", "Machine Alias", "DB Size", "Total objects", "Pending Backup"}) {
    EXPECT_EQ(report.find(absent), std::string::npos) << absent << "\n" << report;
  }
  // In the full report one empty line follows the title; here a second one stands where the clock
  // would be.
  EXPECT_NE(report.find("               Status\n\n\n"), std::string::npos) << "an empty line for the clock";
  c.Answer("\r");
  EXPECT_EQ(Leave(c), 0);
}

// Three HSMs on port 4433 at addresses of their own, each with its replication node list.
struct ThreeNodes {
  std::string address[3];
  std::vector<EmulatorProcess> nodes;
  ThreeNodes() {
    for (int i = 0; i < 3; ++i) {
      // Salts 40 to 42 give consecutive numbers and so three different addresses: for process 1000
      // they are 7040 to 7042, and the addresses end in 129, 130 and 131.
      address[i] = OwnLoopbackAddress(40 + i);
      nodes.push_back(EmulatorProcess::Start(
          {.users = {{"alice", "secret", kOperator}}, .address = address[i], .port = 4433}));
    }
  }
  void SetList(int node, const std::string& list) { nodes[node].Command("replication nodes=" + list); }
};

// To be called in the replication menu, where 4 is the check. It returns with the closing pause
// still unanswered, so the caller can cut the run out of the transcript before pressing ENTER.
bool CrossCheck(PtyConsole& c) {
  return Walk(c, {{"Option: ", "4"},
                  See("Node List"),
                  {"HSM User ID : ", "alice"},
                  Secret("HSM User Password :", "secret"),
                  {"OTP [optional, ENTER for none] : ", ""},
                  See("Replication Cross Check finished.")});
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ConsoleReplication, CrossCheckOfThreeNodesAndTheNodeItems) {
  ThreeNodes hsm;
  const std::string& a = hsm.address[0];
  const std::string& b = hsm.address[1];
  const std::string& c3 = hsm.address[2];
  hsm.SetList(0, b + "," + c3);
  hsm.SetList(1, a + "," + c3);
  hsm.SetList(2, a + "," + b);
  PtyConsole c({a, "alice", "-p", "4433"});
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Choose(c, "40", "HSM - Replication"));

  // All lists agree: every test is OK.
  ASSERT_TRUE(CrossCheck(c));
  ASSERT_TRUE(c.Expect("Press ENTER key to continue..."));
  // Starts at the last "Node List", so the counts below do not add up over several runs. The match
  // is case-sensitive, so the "node lists" in the error text is not taken for a start.
  std::string run = Screen(c.transcript(), "Node List", "Press ENTER key to continue...");
  EXPECT_EQ(Count(run, " ... OK"), 6) << run;
  EXPECT_EQ(run.find("Error found"), std::string::npos) << run;
  EXPECT_NE(run.find("Node " + a + " (this):"), std::string::npos) << run;
  c.Answer("\r");

  // A node that refuses the login is reported and the check goes on to the next one.
  hsm.nodes[1].RemoveUser("alice");
  ASSERT_TRUE(CrossCheck(c));
  ASSERT_TRUE(c.Expect("Press ENTER key to continue..."));
  run = Screen(c.transcript(), "Node List", "Press ENTER key to continue...");
  EXPECT_EQ(Count(run, "FAIL. "), 1) << run;
  size_t fail = run.find("FAIL. "), next = run.find("Node " + c3 + " :");
  EXPECT_TRUE(fail != std::string::npos && next != std::string::npos && fail < next) << run;
  EXPECT_NE(run.find("Error found, please verify node lists."), std::string::npos) << run;
  c.Answer("\r");

  // Lists of 3 and 2 nodes: the third node's list lacks symmetry.
  hsm.nodes[1].AddUser({"alice", "secret", kOperator});
  hsm.SetList(2, a + "," + b + ",10.9.9.9");
  ASSERT_TRUE(CrossCheck(c));
  ASSERT_TRUE(c.Expect("Press ENTER key to continue..."));
  run = Screen(c.transcript(), "Node List", "Press ENTER key to continue...");
  EXPECT_EQ(Count(run, "!! This HSM node list lacks symmetry with the first HSM !!"), 1) << run;
  EXPECT_NE(run.find("Error found, please verify node lists."), std::string::npos) << run;
  c.Answer("\r");

  // The node items, on the first node. A mistyped address never travels.
  int64_t messages = hsm.nodes[0].Counter("requests.518");
  // The first 2 opens the submenu of nodes, the second is its item for adding. The steps after it
  // stay in that submenu and send an item's number alone, until 0 goes back.
  ASSERT_TRUE(Walk(c, {{"Option: ", "2"}, See("HSM - Replication - Nodes"), {"Option: ", "2"},
                       {"Node IP Address to Add : ", "10.9.9"}, See("Invalid IP address.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(hsm.nodes[0].Counter("requests.518"), messages);
  ASSERT_TRUE(Walk(c, {{"Option: ", "2"}, {"Node IP Address to Add : ", "10.9.9.7"},
                       See("Replication Node IP 10.9.9.7 successfully added.")}));
  ASSERT_TRUE(Continue(c));
  // Makes the test of this one node fail with 5004, while the first node in the list still passes.
  hsm.nodes[0].Command("replication fail=10.9.9.7:5004");
  ASSERT_TRUE(Walk(c, {{"Option: ", "4"}, See(" 3 - 10.9.9.7"), {"Node to test [choose number] : ", "3"},
                       See("Error testing HSM IP.")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "4"}, {"Node to test [choose number] : ", "1"},
                       See("Connection to Replication Node IP " + b + " successfully tested.")}));
  ASSERT_TRUE(Continue(c));
  // Deleting goes by address, not by number, and brings the list back to the two nodes expected at
  // the end.
  ASSERT_TRUE(Walk(c, {{"Option: ", "3"}, {"Node IP Address to Delete : ", "10.9.9.7"},
                       See("Replication Node IP 10.9.9.7 successfully removed.")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "1"}, See("Node IP"), See(b), See(c3)}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "0"}, See("HSM - Replication"), {"Option: ", "5"},
                       {"Node Down IP Address : ", "10.9.9.8"}, See("Node Down notification of 10.9.9.8 successfully sent.")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "3"}, {"Update Replication Service (y/[n]):", "y"},
                       See("Replication service updated successfully.")}));
  ASSERT_TRUE(Continue(c));
  // The added node is gone again, and the node reported down is kept apart from the list, to which
  // it was not added.
  EXPECT_EQ(hsm.nodes[0].Command("replication"), "nodes=" + b + "," + c3 + " down=10.9.9.8");
  EXPECT_EQ(hsm.nodes[0].Counter("replication_updates"), 1);
  ASSERT_TRUE(Walk(c, {{"Option: ", "0"}, {"Press ENTER key to continue...", ""}}));
  EXPECT_EQ(Leave(c), 0);
}

TEST(ConsoleIpFilter, EntriesWithAndWithoutUserAndTheStatus) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}, {"bob", "secret", 0}}});
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Choose(c, "42", "HSM - IP Filter"));
  ASSERT_TRUE(Walk(c, {{"Option: ", "1"}, See("IP Filter is Disabled."), {"User Id (optional, ENTER for none): ", ""},
                       {"Host IP: ", "10.1.1.1"}, See("Entry IP: 10.1.1.1 successfuly added.")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "1"}, {"User Id (optional, ENTER for none): ", "bob"}, {"Host IP: ", "10.1.1.2"},
                       See("Entry IP: 10.1.1.2, user: bob successfuly added.")}));
  ASSERT_TRUE(Continue(c));
  // Baseline for the next step: 300 is above 255, the limit of an address part, so the entry
  // itself must not be sent. The one request more comes from the state, which the console shows
  // before its questions.
  int64_t filter_requests = emu.Counter("requests.519");
  ASSERT_TRUE(Walk(c, {{"Option: ", "1"}, {"User Id (optional, ENTER for none): ", ""}, {"Host IP: ", "10.1.1.300"},
                       See("Invalid IP address.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("requests.519"), filter_requests + 1) << "only the state was asked";
  ASSERT_TRUE(Walk(c, {{"Option: ", "3"}, See("Host IP    User"), See("         10.1.1.1    "),
                       See("         10.1.1.2    bob")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "4"},
                       {"IP Filter is currently Disabled, do you want enable it (y/[n])?", "y"},
                       See("IP Filter is now enabled.")}));
  ASSERT_TRUE(Continue(c));
  // Each entry reads user@address, with nothing before the @ when no user was given.
  EXPECT_EQ(emu.Command("ip-filter"), "enabled=1 @10.1.1.1 bob@10.1.1.2");
  // The removal names user and address together and leaves the entry without a user in place.
  ASSERT_TRUE(Walk(c, {{"Option: ", "2"}, See("IP Filter is Enabled."), {"User Id (optional, ENTER for none): ", "bob"},
                       {"Host IP: ", "10.1.1.2"}, See("Entry IP: 10.1.1.2, user: bob successfuly removed.")}));
  ASSERT_TRUE(Continue(c));
  // An empty answer counts as no, so the filter stays on, as the emulator's own state confirms
  // below.
  ASSERT_TRUE(Walk(c, {{"Option: ", "4"}, {"IP Filter is currently Enabled, do you want disable it (y/[n])?", ""},
                       See("IP Filter remains enabled.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Command("ip-filter"), "enabled=1 @10.1.1.1");
  ASSERT_TRUE(Walk(c, {{"Option: ", "0"}, {"Press ENTER key to continue...", ""}}));
  EXPECT_EQ(Leave(c), 0);
}

}  // namespace
}  // namespace kelcon_test
