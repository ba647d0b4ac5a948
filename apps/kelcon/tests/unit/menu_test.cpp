// The menu engine's permission filter, drawing and choices, and the built menu tree.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "handlers.h"
#include "menu.h"
#include "menu_tree.h"
#include "term.h"

namespace kelcon {
namespace {

// Tests the menu engine piece by piece, then the menu tree built on it. The engine tests fill a
// Menu by hand through AddMenuItem, which moves a row counter on as it places items. The input
// tests run RunMenu on scripted text with no session, so choices that would probe the session are
// left to a death test. The tree tests find a menu by title, build it for given permissions and
// options, and compare a flat listing of its items.
int32_t Dummy(HSESSIONCTX, MenuItem*) { return 0; }

TEST(ConsoleMenuEngine, PermissionFilter) {
  // acl holds the user's permission bits and mask those the item asks for. A mask of 0 shows the
  // item to everyone, and otherwise one shared bit is enough: 64 passes 576, which is 512 + 64,
  // while 16 does not. 128 passes 16 and 512 without sharing a bit with them.
  const struct {
    uint32_t acl;
    uint32_t mask;
    bool shown;
  } cases[] = {
      {0, 0, true},      {0, 16, false},    {64, 64, true},    {64, 576, true},  {64, 16, false},
      {128, 16, true},   {128, 512, true},  {16, 576, false},  {512, 576, true}, {0xFFFFFFFF, 256, true},
  };
  for (const auto& c : cases) {
    Menu menu;
    ClearMenu(&menu);
    // The counter starts at 1, leaving row 0 for a column header. A shown item lands in row 1 and
    // moves the counter to 2; a hidden one leaves it alone, so no gap appears in the numbering.
    int rows = 1;
    AddMenuItem(&menu, 1, &rows, c.acl, c.mask, "Item", nullptr, "Title", kAction, Dummy);
    EXPECT_EQ(rows == 2, c.shown) << "acl " << c.acl << " mask " << c.mask;
    if (c.shown) {
      EXPECT_STREQ(menu.slots[1][1].name, "Item");
      EXPECT_EQ(menu.slots[1][1].acl, c.acl);
    }
  }
}

TEST(ConsoleMenuEngine, AColumnHoldsSixteenRows) {
  Menu menu;
  ClearMenu(&menu);
  int rows = 0;
  for (int i = 0; i < 20; ++i) AddMenuItem(&menu, 0, &rows, 0, 0, "x", nullptr, nullptr, kAction, Dummy);
  // The last four items are dropped without an error and the counter stays at 16, so a column that
  // grows past its rows loses its final entries silently.
  EXPECT_EQ(rows, 16);
}

TEST(ConsoleMenuEngine, NumbersAndSlots) {
  // The menu is not cleared because only slot addresses are compared, never their contents.
  Menu menu;
  EXPECT_EQ(MenuNumber(0, 1), 1);
  // A number is 15 * column + row: 15 + 1 = 16 and 30 + 15 = 45. Row 0 holds headers and is not a
  // choice, which leaves 1 to 45 as valid numbers; MenuSlot answers null outside them.
  EXPECT_EQ(MenuNumber(1, 1), 16);
  EXPECT_EQ(MenuNumber(2, 15), 45);
  EXPECT_EQ(MenuSlot(&menu, 16), &menu.slots[1][1]);
  EXPECT_EQ(MenuSlot(&menu, 45), &menu.slots[2][15]);
  EXPECT_EQ(MenuSlot(&menu, 0), nullptr);
  EXPECT_EQ(MenuSlot(&menu, 46), nullptr);
}

TEST(ConsoleMenuEngine, ShowMenuLayout) {
  Menu menu;
  ClearMenu(&menu);
  // Each column has its own counter. Column 1 stays empty on purpose, to show that it still takes
  // its full width.
  int rows[3] = {0, 0, 0};
  AddMenuItem(&menu, 0, &rows[0], 0, 0, "Keys", nullptr, nullptr, kColumnHeader, nullptr);
  AddMenuItem(&menu, 2, &rows[2], 0, 0, "HSM", nullptr, nullptr, kColumnHeader, nullptr);
  AddMenuItem(&menu, 0, &rows[0], 0, 0, "Create...", nullptr, nullptr, kSubMenu, Dummy);
  AddMenuItem(&menu, 2, &rows[2], 0, 0, "Info", nullptr, nullptr, kAction, Dummy);
  testing::internal::CaptureStdout();
  ShowMenu(&menu, "Main Menu", "HEADER", 1);
  std::string out = testing::internal::GetCapturedStdout();
  std::string expected = "HEADER\n\nMain Menu\n\n";
  // The columns are 26, 29 and 23 characters wide: "Keys" gets 4 + 22, the empty column 29 and
  // "HSM" 3 + 20. Trailing spaces are part of the expected text.
  expected += std::string("Keys") + std::string(22, ' ') + std::string(29, ' ') + "HSM" + std::string(20, ' ') + "\n\n";
  expected += " 1 - Create...            " + std::string(29, ' ') + "31 - Info              \n";
  // Empty rows are printed as 78 spaces and not left out.
  for (int row = 2; row < 15; ++row) expected += std::string(26 + 29 + 23, ' ') + "\n";
  expected += "\n 0 - Exit\n\nOption: ";
  EXPECT_EQ(out, expected);

  testing::internal::CaptureStdout();
  // The last argument tells whether this is the main menu, and it decides the text for choice 0:
  // "Exit" for 1, "Main Menu" for 0.
  ShowMenu(&menu, "Sub", "H", 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\n 0 - Main Menu\n\nOption: "), std::string::npos);
}

TEST(ConsoleMenuEngine, TitleBox) {
  // The empty string ends the list, so PrintTitleBox needs no count and would run past an array
  // without one. "\n" stands for a blank line inside the box.
  const char* texts[] = {"ab", "\n", "abc", ""};
  testing::internal::CaptureStdout();
  PrintTitleBox('*', texts);
  std::string out = testing::internal::GetCapturedStdout();
  std::string border(79, '*');
  std::string blank = '*' + std::string(77, ' ') + "*";
  std::string expected = border + "\n" + blank + "\n";
  // Between the border signs there are 77 characters. "ab" leaves 75, split as 37 and 38 with the
  // odd space on the right; "abc" leaves 74, an even 37 on each side.
  expected += '*' + std::string(37, ' ') + "ab" + std::string(38, ' ') + "*\n";
  expected += '*' + std::string(38, ' ') + " " + std::string(38, ' ') + "*\n";
  expected += '*' + std::string(37, ' ') + "abc" + std::string(37, ' ') + "*\n";
  expected += blank + "\n" + border + "\n\n";
  EXPECT_EQ(out, expected);
}

// The choices that never reach the session: an empty slot or a number in range would probe it.
int calls = 0;
// Counts handler runs, so a test can show that a choice was turned away before it reached the
// item.
int32_t CountCall(HSESSIONCTX, MenuItem*) {
  ++calls;
  return 0;
}

std::string RunWithInput(const std::string& input, int main_menu) {
  Menu menu;
  ClearMenu(&menu);
  // Row 1 makes the only item number 1; each other slot is empty.
  int rows = 1;
  AddMenuItem(&menu, 0, &rows, 0, 0, "Only", nullptr, "T", kAction, CountCall);
  term::UseInputTextForTests(input);
  testing::internal::CaptureStdout();
  // The session is null, so only choices that leave or are rejected return from here. A choice
  // from 1 to 45 probes the session and ends the process.
  RunMenu(nullptr, &menu, "Menu", "H", main_menu);
  return testing::internal::GetCapturedStdout();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(ConsoleMenuEngine, ChoicesThatLeaveOrAreInvalid) {
  calls = 0;
  // Main menu: a bare ENTER, "7a", "-1" and 46 are invalid (each pauses); 0 leaves.
  std::string out = RunWithInput("\n\n7a\n\n-1\n\n46\n\n0\n", 1);
  // Each invalid choice uses up two input lines, the choice itself and the ENTER that ends its
  // pause, so "7a\n\n" is one attempt. A missing pause line would make the next choice be
  // swallowed.
  EXPECT_EQ(Count(out, "Invalid option."), 4u);
  EXPECT_EQ(Count(out, "Press ENTER key to continue..."), 4u);
  // Sub-menu: "7a" returns to the parent at once.
  out = RunWithInput("7a\n", 0);
  EXPECT_EQ(Count(out, "Invalid option."), 0u);
  // In a sub-menu a bare ENTER leaves as well: the menu is drawn once and no error is printed.
  out = RunWithInput("\n", 0);
  EXPECT_EQ(Count(out, "Option: "), 1u);
  // End of input leaves any menu, the main menu too, without a loop.
  out = RunWithInput("", 1);
  EXPECT_EQ(Count(out, "Option: "), 1u);
  // The input ends during the pause after 46. The loop must stop there and not draw the menu
  // again.
  out = RunWithInput("46\n", 1);
  EXPECT_EQ(Count(out, "Invalid option."), 1u);
  EXPECT_EQ(calls, 0);
}

// EXPECT_EXIT runs the statement in a child process, since the menu really exits. A status of -1
// arrives as 255 because only its low eight bits are passed on, and the message is matched against
// the child's stderr.
TEST(ConsoleMenuEngineDeathTest, ChoiceProbesTheSessionFirst) {
  // A failed probe ends the console with -1, also before an empty slot is found to be empty.
  EXPECT_EXIT(RunWithInput("12\n", 1), testing::ExitedWithCode(255), "Error session expired\\.");
  EXPECT_EXIT(RunWithInput("1\n", 1), testing::ExitedWithCode(255), "Error session expired\\.");
}

// ---- The built tree -----------------------------------------------------------------------------

// "number name" of every item of a built menu, column by column; headers as "[name]".
std::vector<std::string> Listing(const Menu& menu) {
  std::vector<std::string> out;
  for (int column = 0; column < kMenuColumns; ++column) {
    for (int row = 0; row < kMenuRows; ++row) {
      const MenuItem& item = menu.slots[column][row];
      // A header without text is listed as "[]", so the lists below also show that row 0 is taken
      // when a column has no heading.
      if (item.kind == kColumnHeader) out.push_back('[' + std::string(item.name) + "]");
      // Empty slots have neither kind and are skipped. The number comes from the position, so a
      // gap between items would show up as a jump in the listing.
      if (item.kind == kAction || item.kind == kSubMenu) {
        out.push_back(std::to_string(MenuNumber(column, row)) + " " + item.name);
      }
    }
  }
  return out;
}

std::vector<std::string> MainListing(uint32_t acl, const ConsoleOptions& options) {
  Menu menu;
  BuildMenu(*FindTreeMenu(kMainMenuTitle), &menu, acl, "H", options);
  return Listing(menu);
}

ConsoleOptions AllOn() {
  // Switches on the gates the tests care about; a ConsoleOptions as constructed serves as the
  // opposite case.
  ConsoleOptions o;
  o.legacy_enabled = o.token_menu_enabled = o.hardware_logs_enabled = true;
  o.fw_object_backup = o.fw_ecx_keys = o.fw_object_metadata = o.fw_key_info_extras = true;
  return o;
}

TEST(ConsoleMenuTree, OperatorWithEverythingOn) {
  // The columns start at 1, 16 and 31, whatever the length of the one before.
  std::vector<std::string> expected = {
      "[Keys/Objects]", "1 Create...", "2 Remove", "3 Attributes", "4 Import...", "5 Export...", "6 List",
      "7 List(Pkcs11)", "8 Permissions...", "9 Backup", "10 Restore",
      "[Users]", "16 Create", "17 Remove", "18 List", "19 Attributes", "20 Trust Relations", "21 Password Policy",
      "22 My Password", "23 Access Tokens...",
      "[HSM]", "31 Info", "32 Retrieve logs", "33 Clear logs", "34 Backup", "35 Restore", "36 Monitor events",
      "37 Monitor resources", "38 Monitor sessions", "39 Firmware update", "40 Replication...", "41 SPB...",
      "42 IP Filter...", "43 Tests...", "44 Hardware logs"};
  EXPECT_EQ(MainListing(128, AllOn()), expected);
}

TEST(ConsoleMenuTree, MainMenuByMaskOptionsAndGates) {
  ConsoleOptions off;
  const struct {
    // Numbers are positions among the shown items, not fixed ids: "Permissions..." is 7 while
    // "List(Pkcs11)" is hidden and 8 once it is shown. Bit 64 brings the user list and the
    // password policy, while bit 16 brings creating and removing users but not the policy.
    const char* what;
    uint32_t acl;
    ConsoleOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {"no permission, options off", 0, off,
       {"[Keys/Objects]", "1 Create...", "2 Remove", "3 Attributes", "4 Import...", "5 Export...", "6 List",
        "7 Permissions...", "[Users]", "16 Attributes", "17 My Password", "[HSM]", "31 SPB...", "32 Tests..."}},
      {"list users", 64, off,
       {"[Keys/Objects]", "1 Create...", "2 Remove", "3 Attributes", "4 Import...", "5 Export...", "6 List",
        "7 Permissions...", "[Users]", "16 List", "17 Attributes", "18 Password Policy", "19 My Password", "[HSM]",
        "31 SPB...", "32 Tests..."}},
      {"remote log, backup and firmware", 32 | 256 | 512, AllOn(),
       {"[Keys/Objects]", "1 Create...", "2 Remove", "3 Attributes", "4 Import...", "5 Export...", "6 List",
        "7 List(Pkcs11)", "8 Permissions...", "9 Backup", "10 Restore", "[Users]", "16 Attributes",
        "17 Password Policy", "18 My Password", "19 Access Tokens...", "[HSM]", "31 Info", "32 Retrieve logs",
        "33 Clear logs", "34 Backup", "35 Restore", "36 Monitor events", "37 Monitor resources",
        "38 Monitor sessions", "39 Firmware update", "40 Replication...", "41 SPB...", "42 IP Filter...",
        "43 Tests...", "44 Hardware logs"}},
      {"user administration", 16, off,
       {"[Keys/Objects]", "1 Create...", "2 Remove", "3 Attributes", "4 Import...", "5 Export...", "6 List",
        "7 Permissions...", "[Users]", "16 Create", "17 Remove", "18 Attributes", "19 My Password", "[HSM]",
        "31 SPB...", "32 Tests..."}},
  };
  for (const auto& c : cases) EXPECT_EQ(MainListing(c.acl, c.options), c.expected) << c.what;
}

std::vector<std::string> SubListing(const char* title, uint32_t acl, const ConsoleOptions& options) {
  const TreeMenu* tree = FindTreeMenu(title);
  EXPECT_NE(tree, nullptr) << title;
  // ASSERT_NE cannot be used in a function that returns a value, so the null case is left by hand.
  // The empty list then fails the caller's comparison too, without a crash.
  if (tree == nullptr) return {};
  Menu menu;
  BuildMenu(*tree, &menu, acl, "H", options);
  return Listing(menu);
}

TEST(ConsoleMenuTree, SubMenus) {
  ConsoleOptions off;
  // Access Tokens shows how permissions move the numbers: with bit 32, "Info" comes first and
  // "Issue" goes from 1 to 2, with "Run GC" added at the end. The options add ECX and PKCS11 MAP
  // to the Create menu, each at the end of its column.
  const struct {
    const char* title;
    uint32_t acl;
    ConsoleOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {"Keys/Objects - Create", 0, off,
       {"[Symmetric keys]", "1 DES", "2 3DES", "3 DESX", "4 AES", "5 ARC4", "6 HMAC", "[Asymmetric keys]", "16 RSA",
        "17 ECC", "[Objects]", "31 MAP"}},
      {"Keys/Objects - Create", 0, AllOn(),
       {"[Symmetric keys]", "1 DES", "2 3DES", "3 DESX", "4 AES", "5 ARC4", "6 HMAC", "[Asymmetric keys]", "16 RSA",
        "17 ECC", "18 ECX", "[Objects]", "31 MAP", "32 PKCS11 MAP"}},
      {"Keys/Objects - Permissions", 0, off, {"[]", "1 Add", "2 Remove", "3 List Trustees", "4 List Trusters"}},
      {"Keys/Objects - Import", 0, off, {"[]", "1 Symmetric Keys", "2 Asymmetric Keys", "3 Others"}},
      {"Keys/Objects - Import - Symmetric Keys", 0, off,
       {"[]", "1 With KEK DES/3DES", "2 With KEK RSA", "3 Key Components", "4 Clear Text Key"}},
      {"Keys/Objects - Import - Asymmetric Keys", 0, off,
       {"[]", "1 PKCS#1", "2 PKCS#8", "3 PKCS#12", "4 HSM Public Key"}},
      {"Keys/Objects - Import - Others", 0, off, {"[]", "1 File", "2 Certificate", "3 PKCS#7", "4 PSKC Translate"}},
      {"Keys/Objects - Export", 0, off, {"[]", "1 Symmetric Keys", "2 Asymmetric Keys", "3 Others"}},
      {"Keys/Objects - Export - Symmetric Keys", 0, off,
       {"[]", "1 With KEK DES/3DES", "2 With KEK LMK", "3 With KEK RSA", "4 Key Components", "5 Clear Text Key"}},
      {"Keys/Objects - Export - Asymmetric Keys", 0, off, {"[]", "1 PKCS#1", "2 PKCS#8", "3 PKCS#12"}},
      {"Keys/Objects - Export - Others", 0, off, {"[]", "1 File", "2 Certificate Request"}},
      {"Keys/Objects - Export - Others - Certificate Request", 0, off, {"[]", "1 PKCS#10 CSR", "2 EMV CSR"}},
      {"Users - Access Tokens", 0, off, {"[]", "1 Issue", "2 Revoke", "3 Details", "4 List"}},
      {"Users - Access Tokens", 32, off, {"[]", "1 Info", "2 Issue", "3 Revoke", "4 Details", "5 List", "6 Run GC"}},
      {"HSM - SPB", 0, off,
       {"[]", "1 Generate Key", "2 Generate PKCS#10 CSR", "3 Import Certificate", "4 Import PKCS#12",
        "5 Export PKCS#12", "6 Import PKCS#8", "7 Activate Certificate", "8 Get Certificate", "9 Encode Message",
        "10 Decode Message", "11 Dump Message"}},
      {"HSM - Tests", 0, off,
       {"[]", "1 Symmetric", "2 Asymmetric", "3 RNG", "4 Hashing", "5 XML", "6 CVV", "7 PKCS#7", "8 OATH check"}},
      {"HSM - Replication", 0, off, {"[]", "1 Info", "2 Nodes", "3 Refresh", "4 Cross Check", "5 Notify Node Down"}},
      {"HSM - IP Filter", 0, off, {"[]", "1 Add", "2 Remove", "3 List", "4 Status"}},
      {"HSM - Replication - Nodes", 0, off, {"[]", "1 List", "2 Add", "3 Delete", "4 Test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SubListing(c.title, c.acl, c.options), c.expected) << c.title;
  EXPECT_EQ(MenuTree().size(), 18u);  // the main menu and seventeen sub-menus
}

TEST(ConsoleMenuTree, KindsTitlesAndHandlers) {
  std::set<std::string> titles;
  // The titles are gathered first because an opener may name a menu that comes later in the tree.
  for (const TreeMenu& menu : MenuTree()) titles.insert(menu.title);
  std::map<std::string, std::set<std::string>> handler_items;
  for (const TreeMenu& menu : MenuTree()) {
    for (const TreeItem& item : menu.items) {
      // The tree refers to handlers by name, so the text is compared and not a pointer; BuildMenu
      // puts the function in the built item.
      if (std::strcmp(item.handler, kOpenSubMenu) == 0) {
        // Every opener names a sub-menu of the tree by its title.
        ASSERT_NE(item.title, nullptr) << item.name;
        EXPECT_TRUE(titles.count(item.title)) << item.title;
      } else {
        EXPECT_EQ(item.kind, kAction) << item.name;
        // The menu title goes into the key because item names repeat: "File" occurs under both
        // Import and Export.
        handler_items[item.handler].insert(std::string(menu.title) + "/" + item.name);
      }
    }
  }
  // Items that share one handler.
  EXPECT_EQ(handler_items["import.file"],
            (std::set<std::string>{"Keys/Objects - Import - Others/File", "Keys/Objects - Import - Others/PKCS#7"}));
  EXPECT_EQ(handler_items["export.file"],
            (std::set<std::string>{"Keys/Objects - Export - Others/File",
                                   "Keys/Objects - Export - Symmetric Keys/Clear Text Key"}));

  // Replication and IP Filter open sub-menus as actions (so leaving them pauses); the others as sub-menus.
  Menu menu;
  BuildMenu(*FindTreeMenu(kMainMenuTitle), &menu, 128, "H", AllOn());
  EXPECT_EQ(MenuSlot(&menu, 40)->kind, kAction);
  EXPECT_EQ(MenuSlot(&menu, 42)->kind, kAction);
  EXPECT_EQ(MenuSlot(&menu, 41)->kind, kSubMenu);
  // For an opener the title is that of the menu it opens, while a plain action carries its group's
  // title, as "Keys/Objects" for Remove. Changing an opener's title would break the lookup.
  EXPECT_STREQ(MenuSlot(&menu, 40)->title, "HSM - Replication");
  EXPECT_STREQ(MenuSlot(&menu, 2)->title, "Keys/Objects");
  EXPECT_STREQ(MenuSlot(&menu, 16)->title, "Users");
  EXPECT_EQ(MenuSlot(&menu, 40)->handler, &OpenSubMenu);
  // A built item keeps the permission bits given to BuildMenu.
  EXPECT_EQ(MenuSlot(&menu, 16)->acl, 128u);
  EXPECT_EQ(HandlerRegistrationConflicts(), 0);
}

TEST(ConsoleMenuTree, UnbuiltHandlersSayNotAvailable) {
  Menu menu;
  BuildMenu(*FindTreeMenu(kMainMenuTitle), &menu, 128, "HEAD", AllOn());
  // 22 is column 1, row 7: 15 + 7. The name is checked next, since a change in the tree or the
  // options would move another item to this number.
  MenuItem* item = MenuSlot(&menu, 22);  // My Password
  ASSERT_STREQ(item->name, "My Password");
  // Whatever is built now, a name no family registers runs the not-available handler.
  EXPECT_EQ(FindHandler("no.such.handler"), NotAvailableHandler);
  testing::internal::CaptureStdout();
  // The handler gets no session and must not need one. It prints the menu's header and then the
  // item's title and name joined by " - ".
  EXPECT_EQ(NotAvailableHandler(nullptr, item), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "HEAD\n\nUsers - My Password\n\nThis function is not available in this build.\n");
}

}  // namespace
}  // namespace kelcon
