// Dialog 145 against the emulator, with its control channel as the checker: a user created shows in the
// device with mask 0x5F; the device's refusals give their texts and keep the dialog open; "Verificar"
// compares byte for byte and never sees master or fennikpuk.
#include "ui/create_user_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "support/admin_env.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;

// Each test drives the dialog as a user would, by filling its fields and clicking its buttons,
// then checks both the recorded message box and the emulator's own state. CreateUserRun builds the
// home first, because the dialog is constructed with its boxes, and starts the device with alice
// and master. Type fills the three fields; Press clicks and returns the text the click produced.
// Refusals are injected into the emulator just before the click that is to meet them.
struct CreateUserRun {
  AdminHome home{{{"alice", "alice-pw", 0x5F}, {"master", kFactoryAdminPassword, 0x80}}};
  CreateUserDialog dialog{home.boxes};
  CreateUserRun() {
    dialog.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  }
  void Type(const QString &id, const QString &password, const QString &repeat) {
    dialog.id()->setText(id);
    dialog.password()->setText(password);
    dialog.repeat()->setText(repeat);
  }
  std::string Press(QPushButton *button) {
    // The count taken before the click tells a new box from an older one: with two boxes before
    // and two after, the result is "(no box)", not the text of the second.
    const size_t before = home.boxes.boxes().size();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(WaitIdle(dialog));
    const auto boxes = home.boxes.boxes();
    return boxes.size() > before ? boxes.back().text : "(no box)";
  }
};

TEST(CreateUserDialogTest, OpensWithTheUsersCaptionAndFollowsTheEnablingRule) {
  CreateUserRun run;
  auto &d = run.dialog;
  EXPECT_EQ(d.windowTitle(), QString::fromUtf8("Criar novo Usuário ou Empresa  -  ID do seu usuário: alice"));
  EXPECT_FALSE(d.verify_button()->isEnabled());
  EXPECT_FALSE(d.create_button()->isEnabled());
  // The passwords match here, so only their length of 7 keeps the create button off. One more key
  // in the first field makes it 8 against 7, a mismatch; the same key in the second makes both 8
  // and equal.
  run.Type("12345678901", "1234567", "1234567");
  EXPECT_TRUE(d.verify_button()->isEnabled());
  EXPECT_FALSE(d.create_button()->isEnabled()) << "7 characters";
  QTest::keyClicks(d.password(), "8");
  EXPECT_FALSE(d.create_button()->isEnabled());
  QTest::keyClicks(d.repeat(), "8");
  EXPECT_TRUE(d.create_button()->isEnabled());
  // Both passwords still qualify, so this shows that an empty ID alone turns creation off.
  d.id()->clear();
  EXPECT_FALSE(d.verify_button()->isEnabled());
  EXPECT_FALSE(d.create_button()->isEnabled());

  EXPECT_EQ(d.password()->echoMode(), QLineEdit::Password);
  d.show_passwords()->setChecked(true);
  EXPECT_EQ(d.password()->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(d.repeat()->echoMode(), QLineEdit::Normal);
  d.show_passwords()->setChecked(false);
  EXPECT_EQ(d.repeat()->echoMode(), QLineEdit::Password);
}

TEST(CreateUserDialogTest, CreatesTheUserWithMask5F) {
  CreateUserRun run;
  run.Type("12345678901", "carol-pw1", "carol-pw1");
  EXPECT_EQ(run.Press(run.dialog.create_button()), "Usuário ou Empresa criado com sucesso!");
  EXPECT_EQ(run.home.boxes.boxes().back().kind, MessageKind::kInfo);
  EXPECT_FALSE(run.dialog.isVisible());
  EXPECT_EQ(run.dialog.result(), QDialog::Accepted);
  EXPECT_EQ(run.home.Mask("12345678901"), "0x0000005F");
  // The emulator checks the password too, so success means the device stored what was typed and
  // not just the ID.
  EXPECT_EQ(run.home.emu.Command("user-check 12345678901 carol-pw1"), "match");
}

TEST(CreateUserDialogTest, RefusalsGiveTheirTextsAndKeepTheDialogOpen) {
  CreateUserRun run;
  // How each box ends: one full stop, whether the reason is a sentence or ends with the support contact.
  const std::pair<int32_t, std::string> cases[] = {
      {5013, "Motivo: O ID escolhido já existe dentro do HSM/Fennik."},
      {5014, "Motivo: ID do Usuário ou Empresa inválido."},
      {5177, "\"Erro na criação do usuário e senha por não atender a política de segurança - código 5177\"." +
                 run.home.Support() + "."},
      {5300, "Motivo: Código 5300.\n\nSe necessário avise para o time de suporte o seguinte motivo:\n\"Erro na "
             "criação de usuário código 5300\"." + run.home.Support() + "."},
  };
  run.Type("dave", "dave-pw-1", "dave-pw-1");
  // One dialog serves all four codes without retyping, which works only because a refusal leaves
  // it open.
  for (const auto &[code, end] : cases) {
    run.home.emu.RefuseNext(code, 21);
    const std::string text = run.Press(run.dialog.create_button());
    // rfind with position 0 matches only at the start, so this checks the common opening while
    // ends_with checks the part that depends on the code.
    EXPECT_EQ(text.rfind("Não foi possível criar Usuário ou Empresa.\n\n", 0), 0u) << code;
    EXPECT_TRUE(text.ends_with(end)) << code << ": " << text;
    EXPECT_EQ(run.home.boxes.boxes().back().kind, MessageKind::kError);
    EXPECT_TRUE(run.dialog.isVisible());
  }
  // None of the four refused attempts may have left dave in the device.
  EXPECT_EQ(run.home.Users(), (std::vector<std::string>{"alice", "master"}));
  // The device's own refusal, not an injected one.
  run.home.emu.Command("user-add carol pw");
  run.Type("carol", "carol-pw-2", "carol-pw-2");
  EXPECT_NE(run.Press(run.dialog.create_button()).find("Motivo: O ID escolhido já existe"), std::string::npos);
}

TEST(CreateUserDialogTest, VerifyComparesExactlyAndNeverSeesTheInternalUsers) {
  CreateUserRun run;
  // The user must really exist in the device; otherwise the "available" answer expected below
  // would prove nothing. master is there from the start for the same reason.
  run.home.emu.Command("user-add fennikpuk puk-secret mask=0x5F");
  const std::pair<const char *, const char *> cases[] = {
      {"alice", "Esse ID já existe dentro do HSM/Fennik. Não é possível cria-lo."},
      {"ALICE", "Esse ID está disponível para criação!"},
      {"master", "Esse ID está disponível para criação!"},
      {"fennikpuk", "Esse ID está disponível para criação!"},
  };
  for (const auto &[id, text] : cases) {
    // Verification needs only the ID, so the passwords stay empty.
    run.Type(id, "", "");
    EXPECT_EQ(run.Press(run.dialog.verify_button()), text) << id;
  }
  // ... and creating fennikpuk then meets the device's 5013.
  run.Type("fennikpuk", "another-pw", "another-pw");
  EXPECT_EQ(run.Press(run.dialog.create_button()),
            "Não foi possível criar Usuário ou Empresa.\n\nMotivo: O ID escolhido já existe dentro do HSM/Fennik.");

  run.home.emu.RefuseNext(5002, 24);
  run.Type("zed", "", "");
  EXPECT_EQ(run.Press(run.dialog.verify_button()),
            "Não foi possível verificar a disponibilidade do ID digitado.\n\nSe necessário avise para o time de "
            "suporte o seguinte motivo:\n\"Impossível verificar disponbilidade de ID, código 5002\"." +
                run.home.Support());
  run.Type(QString::fromUtf8("z\u20ac"), "", "");  // a character no device name can hold
  // The euro sign, U+20AC, has no place in ISO 8859-1. Only that name is looked for, so the rest
  // of the message may change.
  EXPECT_NE(run.Press(run.dialog.verify_button()).find("ISO 8859-1"), std::string::npos);
}

}  // namespace
}  // namespace fennik::ui
