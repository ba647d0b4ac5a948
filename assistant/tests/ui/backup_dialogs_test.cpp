// The backup and restore dialogs against the emulator: a backup made, then a user and an object removed,
// then a restore that gives both back; a pass phrase that does not open the file ("1-5028", nothing
// changed); the typed confirmation; the login and operation failures; the grant of the backup right by an
// authoriser who holds 0x80 only, which leaves the authoriser's trust table as it was; and the options
// page's road through dialogs 214 and 204.
#include "ui/backup_dialogs.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "support/admin_env.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;

struct BackupRun {
  AdminHome home;
  TempDir files;
  std::string chosen;  // what the file chooser answers
  std::vector<std::pair<backup::Mode, std::string>> asked;  // mode and offered name of every question
  DialogHandlers dialogs;

  std::string word;     // what is typed into dialog 208 (empty: it is cancelled)

  explicit BackupRun(std::vector<hsmemu::EmulatorUser> users)
      : home(std::move(users), {{"backup-kdf-iterations", "1000"}}) {
    dialogs.On<ConfirmRestoreDialog>([this](ConfirmRestoreDialog *confirm) {
      confirm->word()->setText(QString::fromStdString(word));
      QTest::mouseClick(confirm->confirm_button(), Qt::LeftButton);
      if (confirm->isVisible()) confirm->reject();  // a wrong word leaves the button off
    });
  }

  BackupFileChooser Chooser() {
    return [this](backup::Mode mode, const std::string &initial, QWidget *) {
      asked.emplace_back(mode, initial);
      return chosen;
    };
  }
  // Dialog 206 in `mode`: the file chosen, the password typed, the run pressed (with `word` typed into
  // dialog 208 before a restore, or 208 cancelled when `word` is empty); the box it ended with.
  std::string Run(backup::Mode mode, const std::string &file, const std::string &password,
                  const std::string &typed = "RESTAURAR") {
    word = typed;
    BackupFileDialog dialog(mode, home.boxes, Chooser());
    dialog.show();
    chosen = file;
    if (!file.empty()) QTest::mouseClick(dialog.choose_button(), Qt::LeftButton);
    dialog.password()->setText(QString::fromStdString(password));
    const size_t before = home.boxes.boxes().size();
    QTest::mouseClick(dialog.run_button(), Qt::LeftButton);
    EXPECT_TRUE(WaitIdle(dialog));
    EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open in every case";
    const auto boxes = home.boxes.boxes();
    return boxes.size() > before ? boxes.back().text : "(no box)";
  }
};

std::string Failure(int family, int code, const std::string &support) {
  return "Não foi possível concluir a operação.\n\nProcure o Atendimento de Suporte e dê a seguinte informação:\n\n"
         "\"Erro na operação de Backup/Restore - código " +
         std::to_string(family) + "-" + std::to_string(code) + "\"." + support;
}

TEST(BackupDialogsTest, BackupThenRestoreGivesBackWhatWasRemoved) {
  BackupRun run({{"alice", "alice-pw", 0x15F}, {"bob", "bob-pw", 0x40}});
  auto &emu = run.home.emu;
  emu.Command("obj-put owner=alice name=doc alg=12 hex=616263");

  {
    BackupFileDialog dialog(backup::Mode::kBackup, run.home.boxes, run.Chooser());
    EXPECT_EQ(dialog.windowTitle(), "Criar novo arquivo de Backup");
    EXPECT_EQ(dialog.run_button()->text(), "Gerar o Backup agora");
    EXPECT_EQ(dialog.user()->text(), "alice");
    EXPECT_TRUE(dialog.user()->isReadOnly() && dialog.file()->isReadOnly());
  }
  const std::string file = run.files.path + "/copia";
  EXPECT_EQ(run.Run(backup::Mode::kBackup, file, "alice-pw"),
            "O Backup foi realizado com sucesso.\n\nVocê pode continuar usando o HSM/Fennik normalmente.");
  std::string offered = "HSMFennik_" + emu.host() + ".bhf";
  std::replace(offered.begin(), offered.end() - 4, '.', '_');
  ASSERT_EQ(run.asked.size(), 1u);
  EXPECT_EQ(run.asked[0], std::make_pair(backup::Mode::kBackup, offered));
  ASSERT_TRUE(std::filesystem::exists(file + ".bhf")) << "the extension is added";
  EXPECT_EQ(FileMode(file + ".bhf"), 0600u);
  EXPECT_EQ(emu.Counter("backups"), 1);

  emu.Command("user-del bob");
  emu.Command("obj-remove owner=alice name=doc");
  emu.Command("user-add eve eve-pw");
  EXPECT_EQ(run.Run(backup::Mode::kRestore, file + ".bhf", "alice-pw"),
            "ATENÇÃO:\n\nO Backup foi restaurado. Você deve reiniciar o HSM/Fennik nesse momento!\n\nNão utilize mais "
            "o HSM/Fennik até que ele tenha sido reiniciado!\n\nEm caso de dúvidas retire o HSM/Fennik da tomada, "
            "aguarde 10 segundos e religue-o novamente.\n\nEm até 3min após religa-lo ele estará operacional.\n\nÉ "
            "recomendado que você encerre esse aplicativo agora e reinicie após os 3min." +
                run.home.Support());
  EXPECT_EQ(run.asked.back(), std::make_pair(backup::Mode::kRestore, std::string()));
  EXPECT_EQ(run.home.Users(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(emu.Command("obj-list owner=alice"), "alice/doc");
}

TEST(BackupDialogsTest, AnotherPassPhraseGives5028AndChangesNothing) {
  BackupRun run({{"alice", "alice-pw", 0x15F}});
  const std::string file = run.files.path + "/c.BHF";
  ASSERT_EQ(run.Run(backup::Mode::kBackup, file, "alice-pw").rfind("O Backup foi realizado", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(file)) << "a name ending in .BHF is kept";
  run.home.emu.Command("user-set alice password=alice-new");
  run.home.emu.Command("user-add eve eve-pw");
  EXPECT_EQ(run.Run(backup::Mode::kRestore, file, "alice-new"),
            "Não foi possível concluir a operação.\n\nA senha digitada não corresponde a senha utilizada no momento da "
            "geração do Backup.\n\nPossivelmente você alterou a sua senha pessoal APÓS a geração do Backup.\n\nSe for "
            "o seu caso, altere a sua senha atual para a senha anterior e tente restaurar o Backup novamente.\n\nEm "
            "caso de dúvidas procure o Atendimento de Suporte e informe a mensagem abaixo:\n\n\"Erro na operação de "
            "Backup/Restore - código 1-5028\"." +
                run.home.Support());
  EXPECT_EQ(run.home.Users(), (std::vector<std::string>{"alice", "eve"}));
  EXPECT_EQ(run.home.emu.Counter("restores"), 0);
  EXPECT_EQ(run.home.emu.Counter("restore_refusals"), 1);
}

TEST(BackupDialogsTest, ConfirmationFieldsAndFailures) {
  BackupRun run({{"alice", "alice-pw", 0x15F}});
  auto &emu = run.home.emu;
  const std::string file = run.files.path + "/x.bhf";
  EXPECT_EQ(run.Run(backup::Mode::kBackup, "", "alice-pw"), "Você deve preencher a Senha e o Nome do Arquivo.");
  EXPECT_EQ(run.Run(backup::Mode::kBackup, file, ""), "Você deve preencher a Senha e o Nome do Arquivo.");

  // The restore goes ahead only for RESTAURAR typed exactly.
  {
    ConfirmRestoreDialog confirm;
    for (const char *typed : {"restaurar", "RESTAURAR ", "RESTAURA"}) {
      confirm.word()->setText(typed);
      EXPECT_FALSE(confirm.confirm_button()->isEnabled()) << typed;
    }
    confirm.word()->setText("RESTAURAR");
    EXPECT_TRUE(confirm.confirm_button()->isEnabled());
  }
  EXPECT_EQ(run.Run(backup::Mode::kRestore, file, "alice-pw", "restaurar"), "Operação cancelada !");
  EXPECT_EQ(run.Run(backup::Mode::kRestore, file, "alice-pw", ""), "Operação cancelada !");
  EXPECT_EQ(emu.Counter("logins"), 0) << "nothing reached the device";

  EXPECT_EQ(run.Run(backup::Mode::kBackup, file, "wrong-pw"), "A sua senha está incorreta. Digite novamente.");
  emu.SetFault("login-refusal", 5021, 1);
  EXPECT_EQ(run.Run(backup::Mode::kBackup, file, "alice-pw"), Failure(3, 5021, run.home.Support()));
  EXPECT_EQ(run.Run(backup::Mode::kRestore, file, "alice-pw"), Failure(2, D_OPEN_FILE_FAILED, run.home.Support()))
      << "no such file";
  emu.RefuseNext(5002, 13);
  EXPECT_EQ(run.Run(backup::Mode::kBackup, file, "alice-pw"), Failure(2, 5002, run.home.Support()));
  EXPECT_FALSE(std::filesystem::exists(file)) << "a failed backup leaves no file";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.files.path), {}), 0) << "nor a temporary one";
}

TEST(BackupDialogsTest, FileDialogOffersTheNameAndTheFilters) {
  TempDir dir;
  WriteText(dir.path + "/old.BHF", "x");
  DialogHandlers dialogs;
  struct Seen {
    QString title, initial;
    QStringList filters;
    QFileDialog::AcceptMode mode;
  } seen;
  std::string pick;
  QPointer<QFileDialog> last;  // the dialog `seen` describes, as it opened
  dialogs.On<QFileDialog>(
      [&](QFileDialog *f) {
        if (last != f) seen = {f->windowTitle(), f->selectedFiles().value(0), f->nameFilters(), f->acceptMode()};
        last = f;
        // selectFile leaves the name field alone while it has the keyboard focus, which the dialog may
        // already have given it (a loaded machine shows the dialog before this runs).
        if (QWidget *focus = f->focusWidget()) focus->clearFocus();
        f->selectFile(QString::fromStdString(pick));
        QMetaObject::invokeMethod(f, "accept");
      },
      DialogHandlers::Retry::kUntilClosed);
  pick = dir.path + "/new";
  EXPECT_EQ(ChooseBackupFile(backup::Mode::kBackup, "HSMFennik_10_0_0_1.bhf", nullptr), dir.path + "/new");
  EXPECT_EQ(seen.title, "Indique a pasta e o nome do arquivo de Backup");
  EXPECT_TRUE(seen.initial.endsWith("/HSMFennik_10_0_0_1.bhf")) << seen.initial.toStdString();
  EXPECT_EQ(seen.filters, (QStringList{"Backup HSM Fennik (.BHF) (*.BHF *.bhf)", "Todos (*.*) (*)"}));
  EXPECT_EQ(seen.mode, QFileDialog::AcceptSave);
  pick = dir.path + "/old.BHF";
  EXPECT_EQ(ChooseBackupFile(backup::Mode::kRestore, "", nullptr), dir.path + "/old.BHF");
  EXPECT_EQ(seen.mode, QFileDialog::AcceptOpen);
}

// carol, the workstation's user, lacks the backup right; admin holds 0x80 only and trusts carol with
// create rights; keeper holds the backup right alone; plain holds neither.
struct GrantRun : BackupRun {
  GrantRun()
      : BackupRun({{"carol", "carol-pw", 0x5F},
                   {"admin", "admin-pw", 0x80},
                   {"keeper", "keeper-pw", 0x100},
                   {"plain", "plain-pw", 0x40}}) {
    home.emu.Command("obj-trust owner=admin grantee=carol bits=4");
  }
  std::string Authorise(const char *user, const char *password, BackupPermissionDialog &dialog) {
    dialog.user()->setText(user);
    dialog.password()->setText(password);
    const size_t before = home.boxes.boxes().size();
    QTest::mouseClick(dialog.authorise_button(), Qt::LeftButton);
    EXPECT_TRUE(WaitIdle(dialog));
    const auto boxes = home.boxes.boxes();
    return boxes.size() > before ? boxes.back().text : "(no box)";
  }
};

TEST(BackupDialogsTest, GrantByAnAuthoriserKeepsItsTrustTable) {
  GrantRun run;
  BackupPermissionDialog dialog(run.home.boxes);
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), "Permissão para operação de Backup/Restore");
  const std::string failed =
      "Não foi possível lhe conceder a permissão para realizar Backup e Restore.\n\nVocê deve procurar o Atendimento "
      "de Suporte.\n\nDurante o Atendimento acrescente a seguinte informação:\n\n\"Não foi possível conceder "
      "permissão de Backup - código ";
  EXPECT_EQ(run.Authorise("admin", "", dialog), "Os campos Usuário e Senha devem ser preenchidos !");
  EXPECT_EQ(run.Authorise("admin", "nope", dialog),
            "Não foi possível conectar com o HSM/Fennik.\n\nVerifique os campos Usuário e Senha!");
  EXPECT_EQ(run.Authorise("plain", "plain-pw", dialog),
            "O Usuário indicado não possui autorização para realizar operações de Backup e Restore.\n\nPortanto ele "
            "não poderá lhe conceder a autorização. Indique outro Usuário e Senha.");
  // The user's mask cannot be read: nothing is written.
  run.home.emu.RefuseAfter(5020, 30, 1);
  EXPECT_EQ(run.Authorise("admin", "admin-pw", dialog), failed + "5106.\"" + run.home.Support());
  // A device that takes the request but does not give the right (the authoriser may not change rights).
  EXPECT_EQ(run.Authorise("keeper", "keeper-pw", dialog), failed + "5002.\"" + run.home.Support());
  EXPECT_EQ(run.home.Mask("carol"), "0x0000005F");
  EXPECT_TRUE(dialog.isVisible());

  EXPECT_EQ(run.Authorise("admin", "admin-pw", dialog), "Permissão concedida !");
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(run.home.Mask("carol"), "0x00000150") << "the right added to carol's own rights";
  EXPECT_EQ(run.home.Trusts("admin", "admin-pw"), (TrustTable{{"carol", 4}})) << "admin's keys: as before";
}

TEST(BackupDialogsTest, OptionsPageRoadThroughPermissionAndChoice) {
  GrantRun run;
  std::vector<std::string> seen;
  bool authorise = true;
  run.dialogs.On<BackupPermissionDialog>([&](BackupPermissionDialog *d) {
    seen.push_back(d->windowTitle().toStdString());
    if (!authorise) {
      QTimer::singleShot(0, d, &QDialog::reject);
      return;
    }
    d->user()->setText("admin");
    d->password()->setText("admin-pw");
    QTimer::singleShot(0, d->authorise_button(), &QPushButton::click);
  });
  run.dialogs.On<BackupChoiceDialog>([&](BackupChoiceDialog *d) {
    seen.push_back(d->windowTitle().toStdString());
    QTimer::singleShot(0, d->restore_button(), &QPushButton::click);
    QTimer::singleShot(0, d, &QDialog::reject);  // once the file dialog it opened has closed
  });
  run.dialogs.On<BackupFileDialog>([&](BackupFileDialog *d) {
    seen.push_back(d->windowTitle().toStdString());
    seen.push_back(d->findChild<QLabel *>("explanation")->text().toStdString());
    QTimer::singleShot(0, d, &QDialog::reject);
  });
  const std::function<bool()> holds_right = backup::HoldsRight;
  EXPECT_FALSE(holds_right());
  RunBackupDialogs(run.home.boxes, holds_right(), holds_right, run.Chooser());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Permissão para operação de Backup/Restore", "Criar ou restaurar um Backup",
                      "Restaurar um Backup feito anteriormente",
                      "Para restaurar um Backup feito anteriormente você deve digitar a sua senha e indicar a pasta e "
                      "o nome do arquivo."}));
  EXPECT_EQ(run.home.Texts(), std::vector<std::string>{"Permissão concedida !"});

  EXPECT_TRUE(holds_right());

  // Without the grant the choice never opens, whether the right is checked again or the dialog's outcome
  // tells; with it and no second check, the choice follows.
  run.home.emu.Command("user-set carol mask=0x50");
  authorise = false;
  for (const auto &check : {holds_right, std::function<bool()>()}) {
    seen.clear();
    RunBackupDialogs(run.home.boxes, holds_right(), check, run.Chooser());
    EXPECT_EQ(seen, std::vector<std::string>{"Permissão para operação de Backup/Restore"});
  }
  authorise = true;
  seen.clear();
  RunBackupDialogs(run.home.boxes, holds_right(), {}, run.Chooser());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], "Criar ou restaurar um Backup");
}

}  // namespace
}  // namespace fennik::ui
