// Dialog 153 against the emulator: the lists as the device's users and trusts give them, moves both ways
// changing the trust table (read back through the client library) and leaving the trustee's own mask as it
// was, relations granted elsewhere with other trust bits shown as trusted, failures that leave the lists,
// and directory mode with a mapping object.
#include "ui/trust_lists_dialog.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "support/admin_env.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;

// Texts come out in row order, so comparing the result with a vector checks the order of the list
// as well as its content.
std::vector<std::string> Items(QListWidget *list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
  return out;
}

// Returns null when no row has exactly this text; the callers assert on that before they touch the
// item.
QListWidgetItem *Find(QListWidget *list, const char *name) {
  auto found = list->findItems(QString::fromUtf8(name), Qt::MatchExactly);
  return found.isEmpty() ? nullptr : found.first();
}

// alice (the workstation's user, who may administer users) trusts carol with create rights only, as
// another tool may grant it, and master; bob holds system rights and the M-of-N bit.
struct TrustRun {
  // The masks differ from user to user and are read back later as eight hex digits, so 0x550 for
  // bob is expected as "0x00000550". A move that wrote a mask of its own would show there.
  AdminHome home{{{"alice", "alice-pw", 0x5F},
                  {"bob", "bob-pw", 0x550},
                  {"carol", "carol-pw", 0x50},
                  {"dave", "dave-pw", 0x40},
                  {"master", kFactoryAdminPassword, 0x80},
                  {"fennikpuk", "puk-pw", 0x5F}}};
  // Declared after home and so destroyed before it: the dialog was built with home.boxes.
  std::unique_ptr<TrustListsDialog> dialog;

  // Both relations are made by emulator commands before any dialog opens. Carol's bits=4 differ
  // from the 2 that a move in the dialog stores, which lets the tests tell an untouched relation
  // from a rewritten one.
  TrustRun() {
    home.emu.Command("obj-trust owner=alice grantee=carol bits=4");
    home.emu.Command("obj-trust owner=alice grantee=master bits=2");
  }
  // May be called again in a test. The new dialog replaces the old one, which is destroyed, so a
  // reference from an earlier call must not be used afterwards. The wait ends on loaded(), which
  // is expected to turn true after a refused load too, with empty lists.
  TrustListsDialog &Open() {
    dialog = std::make_unique<TrustListsDialog>(home.boxes);
    dialog->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->loaded(); }, 20000));
    return *dialog;
  }
  // Makes the named row current, clicks the button and waits until the dialog is idle, because the
  // callers compare the lists and the device's table right after it. A failed ASSERT leaves only
  // this helper; the test itself goes on.
  void Move(QListWidget *list, const char *name, QPushButton *button) {
    QListWidgetItem *item = Find(list, name);
    ASSERT_NE(item, nullptr) << name;
    list->setCurrentItem(item);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(WaitIdle(*dialog));
  }
  void DoubleClick(QListWidget *list, const char *name) {
    QListWidgetItem *item = Find(list, name);
    ASSERT_NE(item, nullptr) << name;
    // The item's rectangle is in viewport coordinates, and an item view takes its mouse events on
    // the viewport, so both clicks go there and not to the list itself.
    const QPoint at = list->visualItemRect(item).center();
    // The view accepts a double click only on the item that its last press hit, so a plain click
    // has to come first.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(WaitIdle(*dialog));
  }
};

// One run in which each step starts from the state the last one left. It covers both gestures in
// both directions: bob goes in by button, carol out by double click, dave in by double click and
// bob out by button.
TEST(TrustListsDialogTest, ListsMovesAndTheDevicesTrustTable) {
  TrustRun run;
  auto &d = run.Open();
  EXPECT_EQ(d.windowTitle(),
            QString::fromUtf8("Alterar permissões de acesso aos Certificados Digitais  -  ID do seu usuário: alice"));
  EXPECT_TRUE(run.home.Texts().empty());
  EXPECT_EQ(Items(d.untrusted()), (std::vector<std::string>{"bob", "dave"})) << "alice, master, fennikpuk: never";
  EXPECT_EQ(Items(d.trusted()), std::vector<std::string>{"carol"}) << "a relation with bit 4 only is a trust";

  run.Move(d.untrusted(), "bob", d.add_button());
  EXPECT_EQ(Items(d.untrusted()), std::vector<std::string>{"dave"});
  EXPECT_EQ(Items(d.trusted()), (std::vector<std::string>{"bob", "carol"}));
  // Bob's new relation is stored with 2, while carol keeps her 4: adding one user leaves the other
  // relations alone. Master's entry is in the table throughout, though neither list shows it.
  EXPECT_EQ(run.home.Trusts("alice", "alice-pw"), (TrustTable{{"bob", 2}, {"carol", 4}, {"master", 2}}));
  EXPECT_EQ(run.home.Mask("bob"), "0x00000550") << "bob's own rights and M-of-N bit stay";

  run.DoubleClick(d.trusted(), "carol");
  EXPECT_EQ(Items(d.untrusted()), (std::vector<std::string>{"carol", "dave"}));
  EXPECT_EQ(Items(d.trusted()), std::vector<std::string>{"bob"});
  // Removing carol drops her whole entry, although its bits were 4 and not the 2 the dialog itself
  // grants.
  EXPECT_EQ(run.home.Trusts("alice", "alice-pw"), (TrustTable{{"bob", 2}, {"master", 2}}));
  EXPECT_EQ(run.home.Mask("carol"), "0x00000050");

  run.DoubleClick(d.untrusted(), "dave");
  run.Move(d.trusted(), "bob", d.remove_button());
  // From bob and master, adding dave and removing bob leaves dave and master.
  EXPECT_EQ(run.home.Trusts("alice", "alice-pw"), (TrustTable{{"dave", 2}, {"master", 2}}));
  EXPECT_EQ(run.home.Mask("bob"), "0x00000550");
  EXPECT_EQ(run.home.Mask("dave"), "0x00000040");
  EXPECT_TRUE(run.home.Texts().empty());

  // A trust that stays after the dialog reopens; a trusted user no longer in the device stays shown.
  run.home.emu.Command("obj-trust owner=alice grantee=gone bits=2");
  // This destroys the dialog behind d, so only again is used from here on. Its lists come from the
  // device: gone was never added as a user and is listed because of the relation alone.
  auto &again = run.Open();
  EXPECT_EQ(Items(again.untrusted()), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(Items(again.trusted()), (std::vector<std::string>{"dave", "gone"}));
}

TEST(TrustListsDialogTest, FailuresLeaveTheListsAsTheyWere) {
  TrustRun run;
  auto &d = run.Open();
  d.untrusted()->clearSelection();
  // A list can keep a current row with nothing selected, so both are cleared before the click that
  // must find no user.
  d.untrusted()->setCurrentItem(nullptr);
  QTest::mouseClick(d.add_button(), Qt::LeftButton);
  QTest::mouseClick(d.remove_button(), Qt::LeftButton);
  EXPECT_EQ(run.home.Texts(), (std::vector<std::string>{"Você deve selecionar algum usuário da lista que você NÃO confia!",
                                                        "Você deve selecionar algum usuário da lista de confiança!"}));

  // The refusal is set just before the move so that the move's own request meets it. Boxes add up
  // over the test, hence back() for the newest one.
  run.home.emu.RefuseNext(5002, 23);
  run.Move(d.untrusted(), "bob", d.add_button());
  EXPECT_EQ(run.home.Texts().back(),
            "Não foi possível acrescentar o usuário na lista de confiança!\n\nAvise para o time de suporte o seguinte "
            "motivo:\n\n\"Impossível acrescentar usuário na lista de confiança\"." + run.home.Support());
  run.home.emu.RefuseNext(5020, 30);  // the trustee's mask cannot be read: nothing is sent
  run.Move(d.trusted(), "carol", d.remove_button());
  EXPECT_EQ(run.home.Texts().back(),
            "Não foi possível remover o usuário da lista de confiança!\n\nAvise para o time de suporte o seguinte "
            "motivo:\n\n\"Impossível remover usuário da lista de confiança\"." + run.home.Support());
  EXPECT_EQ(Items(d.untrusted()), (std::vector<std::string>{"bob", "dave"}));
  EXPECT_EQ(Items(d.trusted()), std::vector<std::string>{"carol"});
  // Carol still has 4. Had the failed removal deleted the relation and granted it again, she would
  // have 2.
  EXPECT_EQ(run.home.Trusts("alice", "alice-pw"), (TrustTable{{"carol", 4}, {"master", 2}}));

  run.home.emu.RefuseNext(5002, 24);
  auto &failed = run.Open();
  EXPECT_EQ(run.home.Texts().back(), "Não foi possível verificar as permissões!");
  EXPECT_EQ(failed.untrusted()->count() + failed.trusted()->count(), 0);
}

// With the mapping object in place, the rows carry the mapped names, while the trust table read
// back from the device still holds the user ids.
TEST(TrustListsDialogTest, DirectoryModeShowsMappedNamesAndMovesDeviceUsers) {
  TrustRun run;
  run.home.emu.Command(std::string("user-add IntegracaoAD ") + kAdPassword + " mask=0x40");
  // Three CRLF-ended fields per user, the first being the device's id and the second the name
  // shown. Alice is mapped too, yet appears in neither list: a mapping does not bring the dialog's
  // own user in.
  const std::string addb = "bob\r\nBob Brand\r\nx\r\ncarol\r\nCarol Cruz\r\nx\r\nalice\r\nAlice Alves\r\nx\r\n";
  std::string hex;
  // The unsigned type matters: a negative char would be widened to int and print as eight digits,
  // too long for b. Here "b" gives 62 and a carriage return 0d.
  for (unsigned char c : addb) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  run.home.emu.Command("obj-put owner=IntegracaoAD name=addb alg=12 hex=" + hex);
  auto &d = run.Open();
  EXPECT_EQ(Items(d.untrusted()), std::vector<std::string>{"Bob Brand"}) << "dave and IntegracaoAD have no mapping";
  EXPECT_EQ(Items(d.trusted()), std::vector<std::string>{"Carol Cruz"});

  run.Move(d.untrusted(), "Bob Brand", d.add_button());
  run.Move(d.trusted(), "Carol Cruz", d.remove_button());
  EXPECT_EQ(Items(d.untrusted()), std::vector<std::string>{"Carol Cruz"});
  EXPECT_EQ(Items(d.trusted()), std::vector<std::string>{"Bob Brand"});
  // Moving "Bob Brand" in and "Carol Cruz" out changed the entries of bob and carol, so each shown
  // name was turned back into its id.
  EXPECT_EQ(run.home.Trusts("alice", "alice-pw"), (TrustTable{{"bob", 2}, {"master", 2}}));
  EXPECT_EQ(run.home.Mask("bob"), "0x00000550");
  EXPECT_TRUE(run.home.Texts().empty());
}

}  // namespace
}  // namespace fennik::ui
