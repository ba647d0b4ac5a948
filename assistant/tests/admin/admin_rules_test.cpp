// The rules of the administration dialogs that need no device: which buttons are enabled, the backup
// pass phrase, file name and extension, the restore's confirmation word, the texts of the user-creation
// failures, and how the trust lists are filled from what the device reports.
#include <gtest/gtest.h>

#include "core/admin/backup.h"
#include "core/admin/trust_lists.h"
#include "core/admin/user_creation.h"
#include "support/settings_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

// The two buttons follow different rules. Verifying needs nothing but a non-empty ID, so a row
// with an ID and no password still enables it. Creating needs the ID, a password of at least 8
// characters and an identical repetition. The accented rows fix the unit of length: four "ã" take
// 8 bytes in UTF-8 yet are too short, while nine are enough.
TEST(UserCreationRules, EnablingTable) {
  const struct {
    const char *id, *password, *repeat;
    bool verify, create;
  } cases[] = {
      {"", "", "", false, false},
      {"", "12345678", "12345678", false, false},
      {"123", "", "", true, false},
      {"123", "1234567", "1234567", true, false},   // 7 characters
      {"123", "12345678", "12345678", true, true},  // 8
      {"123", "12345678", "12345679", true, false},
      {"123", "12345678", "", true, false},
      {"123", "ãããã", "ãããã", true, false},                  // 8 bytes, 4 characters
      {"123", "ããããããããã", "ããããããããã", true, true},  // characters count, not bytes
  };
  for (const auto &c : cases) {
    EXPECT_EQ(user_creation::VerifyEnabled(c.id), c.verify) << c.id;
    EXPECT_EQ(user_creation::CreateEnabled(c.id, c.password, c.repeat), c.create) << c.id << " " << c.password;
  }
}

// Codes 5013 and 5014 give a fixed reason and stop there. 5177 and 5002 also ask the user to
// contact support, so their texts end with the configured contact; 5002 shows its number twice.
TEST(UserCreationRules, FailureTextsByCode) {
  SettingsHome home;
  // The contact must be in the settings before FailureText runs, since the expected texts for 5177
  // and 5002 contain it.
  home.AddInstallationSetting("support_contact = suporte@example.test");
  const std::string support = "\n\nServiço de Atendimento ao Consumidor:\nsuporte@example.test";
  const std::pair<int32_t, std::string> cases[] = {
      {5013, "Não foi possível criar Usuário ou Empresa.\n\nMotivo: O ID escolhido já existe dentro do HSM/Fennik."},
      {5014, "Não foi possível criar Usuário ou Empresa.\n\nMotivo: ID do Usuário ou Empresa inválido."},
      {5177, "Não foi possível criar Usuário ou Empresa.\n\nMotivo: A senha não atende a política de segurança do "
             "HSM/Fennik. Tente uma senha com pelo menos 8 caracteres.\n\nSe ainda assim você não conseguir digitar "
             "uma senha que atenda a política de segurança, procure o Atendimento de Suporte e dê a seguinte "
             "informação:\n\n\"Erro na criação do usuário e senha por não atender a política de segurança - código "
             "5177\"." + support + "."},
      {5002, "Não foi possível criar Usuário ou Empresa.\n\nMotivo: Código 5002.\n\nSe necessário avise para o time de "
             "suporte o seguinte motivo:\n\"Erro na criação de usuário código 5002\"." + support + "."},
  };
  for (const auto &[code, text] : cases) EXPECT_EQ(user_creation::FailureText(code), text) << code;
}

TEST(BackupRules, PassPhraseTable) {
  // 40 characters, so its prefixes can fall on either side of the 32 limit. Going over that limit
  // costs more than the excess: 32 characters stay 32, but 33 become 31. Any change to this rule
  // alters the pass phrase derived from the same password.
  const std::string p40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abcabcabcabc"},  // 3 characters: four times
      {"abcd", "abcdabcd"},     // 4: twice
      {"abcde", "abcdeabcde"},
      {"12345678", "12345678"},
      {p40.substr(0, 32), p40.substr(0, 32)},  // 32: unchanged
      {p40.substr(0, 33), p40.substr(0, 31)},  // more than 32: the first 31
      {p40, p40.substr(0, 31)},
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},
  };
  for (const auto &[password, pin] : cases) EXPECT_EQ(backup::BackupPin(password), pin) << password;
}

TEST(BackupRules, FileNamesAndConfirmation) {
  // The extension is added unless the name already ends in it, in upper, lower or mixed case, and
  // the user's spelling is kept. A dot in a folder name does not count, nor does a name that is
  // just "bhf", nor an earlier ".bhf" followed by another extension.
  const std::pair<const char *, const char *> extensions[] = {
      {"x", "x.bhf"},         {"x.bhf", "x.bhf"},           {"x.BHF", "x.BHF"},   {"x.Bhf", "x.Bhf"},
      {"/d/x.bhf.txt", "/d/x.bhf.txt.bhf"}, {"bhf", "bhf.bhf"}, {"/d.bhf/x", "/d.bhf/x.bhf"},
  };
  for (const auto &[chosen, kept] : extensions) EXPECT_EQ(backup::WithExtension(chosen), kept) << chosen;
  // Each dot or slash of the address becomes one underscore: in "../etc/x" the leading "../" gives
  // three, which follow the one after "HSMFennik".
  EXPECT_EQ(backup::DefaultFileName("192.168.0.10"), "HSMFennik_192_168_0_10.bhf");
  EXPECT_EQ(backup::DefaultFileName("../etc/x"), "HSMFennik____etc_x.bhf") << "the name stays in the chosen folder";

  // The word is compared exactly: no folding of case, no trimming of blanks and no acceptance of a
  // prefix.
  const std::pair<const char *, bool> words[] = {{"RESTAURAR", true},   {"restaurar", false}, {"Restaurar", false},
                                                 {" RESTAURAR", false}, {"RESTAURAR ", false}, {"RESTAURA", false},
                                                 {"", false}};
  for (const auto &[typed, ok] : words) EXPECT_EQ(backup::IsConfirmWord(typed), ok) << typed;
}

TEST(TrustListRules, FillTable) {
  // The same snapshot and lists serve all the steps below, so each Fill must replace what the one
  // before it left.
  TrustLists::Snapshot s;
  s.own_user = "alice";
  s.users = {"ALICE", "bob", "carol", "dave", "fennikCeruser", "\xe9lio"};
  s.trusted = {"carol", "master", "gone"};  // "gone" no longer in the device's list
  TrustLists lists;
  EXPECT_TRUE(lists.Fill(s).empty());
  // Of the six users, "ALICE" is dropped as the own user and "carol" as already trusted. The byte
  // E9 of the last name comes out as the UTF-8 "é".
  EXPECT_EQ(lists.left(), (std::vector<std::string>{"bob", "dave", "fennikCeruser", "élio"}))
      << "the own user (any case) and the trusted ones are not offered; names shown as UTF-8";
  EXPECT_EQ(lists.right(), (std::vector<std::string>{"carol", "gone"})) << "master and fennikpuk are never shown";

  // Directory mode: mapped names only; the own user by its mapping, else the logon name.
  s.users = {"alice", "bob", "carol", "dave"};
  s.trusted = {"carol", "dave"};
  s.directory = true;
  s.map = {{"Bob B", "", "bob"}, {"Carol C", "", "carol"}, {"Alice A", "", "alice"}};
  // This name matches Bob's mapping apart from case, but has no effect while alice is mapped: Bob
  // B is still offered in the first Fill below.
  s.logon_name = "bob b";
  ASSERT_TRUE(lists.Fill(s).empty());
  EXPECT_EQ(lists.left(), std::vector<std::string>{"Bob B"}) << "dave has no mapping";
  EXPECT_EQ(lists.right(), std::vector<std::string>{"Carol C"});
  s.map.pop_back();  // alice unmapped: the logon name stands for her
  ASSERT_TRUE(lists.Fill(s).empty());
  // With alice unmapped, "bob b" now counts as the own user and takes Bob B off the list. Alice
  // has no mapped name to show, so nothing is left to offer.
  EXPECT_TRUE(lists.left().empty());

  // The snapshot still holds users and mappings, and the right list still shows Carol C from the
  // last Fill. A device error must empty both lists rather than leave old names on screen.
  s.code = 5002;
  EXPECT_EQ(lists.Fill(s).text, "Não foi possível verificar as permissões!");
  EXPECT_TRUE(lists.left().empty() && lists.right().empty());
}

}  // namespace
}  // namespace fennik
