// The rules of the signing dialogs without windows: the request gathered for a row (owner-qualified key
// names, the stored password decoded, the timestamp URL only when its use is on, the module setting), the
// checks made before the engine is called, the message for each outcome, the search for signatures, the
// signatures' rows, and the timestamp settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/pdfsign/dialog_texts.h"
#include "core/pdfsign/signatures_view.h"
#include "core/pdfsign/signing_form.h"
#include "core/pdfsign/timestamp_form.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "pdfsign/env/pdfsign_env.h"

namespace fennik::pdfsign {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

constexpr const char *kSupport = "suporte@example.com";

// Values that the tests expect to find again in requests and messages. EXPECT is used because
// googletest's ASSERT macros return from the function, which a constructor does not allow.
struct FormHome : SettingsHome {
  FormHome() {
    AddInstallationSetting("pkcs11_module = /opt/zubera/libqelvop11.so");
    AddInstallationSetting(std::string("support_contact = ") + kSupport);
    EXPECT_TRUE(SetCSPHost("10.1.2.3"));
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", "pw-alice"));
  }
};

// Follows the settings into the request through PrepareSigning. The two callbacks given to the
// form are empty substitutes, since nothing is signed here.
TEST(SigningForm, RequestForTheChosenRow) {
  FormHome home;
  const SigningForm form([] { return DeviceCertificateList{}; }, [](const SigningRequest &, qelvo::http::CancelSource *) { return 0; });
  struct Case {
    const char *name;
    DeviceCertificateRow row;
    const char *tsa_use;  // [tsa] utilizar
    const char *key, *cert_object, *tsa_url;
  };
  // A row of one's own uses the bare key name, while another owner's name goes in front with a
  // slash: "joao" and "0123456789AB" give "joao/0123456789AB". The certificate's object name is
  // that result with "_cer" added.
  const Case cases[] = {
      {"own key, timestamp on", {"Alice", "desabilitado", "01/01/2030", std::string(kOwnerIsYou), "ABCDEF123456"}, "sim",
       "ABCDEF123456", "ABCDEF123456_cer", "http://tsa.example/ts"},
      {"shared key, timestamp off", {"Joao", "habilitado", "01/01/2030", "joao", "0123456789AB"}, "nao",
       "joao/0123456789AB", "joao/0123456789AB_cer", ""},
      {"\"yes\" counts as on", {"Alice", "", "", std::string(kOwnerIsYou), "K"}, "yes", "K", "K_cer",
       "http://tsa.example/ts"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The address is stored in the "nao" case too, so the empty tsa_url expected there comes from
    // the switch and not from a missing address.
    ASSERT_TRUE(SetAssistantIniValue("tsa", "url", "http://tsa.example/ts"));
    ASSERT_TRUE(SetAssistantIniValue("tsa", "utilizar", c.tsa_use));
    const SigningForm::SignStart start = form.PrepareSigning(&c.row, "/docs/a.pdf");
    ASSERT_FALSE(start.refusal);
    const SigningRequest &r = start.request;
    EXPECT_EQ(r.pdf_path, "/docs/a.pdf");
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.password, "pw-alice") << "the stored password, decoded";
    EXPECT_EQ(r.host, "10.1.2.3");
    EXPECT_EQ(r.key_name, c.key);
    EXPECT_EQ(r.cert_object_name, c.cert_object);
    EXPECT_EQ(r.cert_text, c.row.certificate);
    EXPECT_EQ(r.filter_name, "Assistente do HSM/Fennik");
    EXPECT_EQ(r.tsa_url, c.tsa_url);
    EXPECT_EQ(r.provider_path, "/opt/zubera/libqelvop11.so");
  }
  const DeviceCertificateRow row{"Alice", "", "", std::string(kOwnerIsYou), "K"};
  // First a row without a file, then a file without a row; both must give the same refusal. The
  // second pair spells out its type because a bare nullptr would deduce another one, and a braced
  // list needs a single type.
  for (const auto &[chosen, file] : {std::pair{&row, ""}, std::pair<const DeviceCertificateRow *, const char *>{nullptr, "/a.pdf"}}) {
    const auto start = form.PrepareSigning(chosen, file);
    ASSERT_TRUE(start.refusal);
    EXPECT_EQ(*start.refusal, (FormMessage{MessageKind::kError, std::string(text::kChooseCertificateAndFile)}));
  }
}

// The counter in the substitute engine tells a refusal made by the form from one made by the
// engine, which a return code alone would not show.
TEST(SigningForm, EngineCalledOnlyWithEveryTextAndAnExistingFile) {
  FormHome home;
  const std::string pdf = home.root() + "/a.pdf";
  WriteText(pdf, "%PDF-1.4\n");
  int calls = 0;
  const SigningForm form([] { return DeviceCertificateList{}; }, [&](const SigningRequest &r, qelvo::http::CancelSource *) {
    ++calls;
    // Success depends on the password, so the first row also proves that the request reaches the
    // engine with its contents.
    return r.password == "pw" ? kSuccess : kLoginFailed;
  });
  // A fresh, complete request for each row, so that one change is tested at a time. The key and
  // certificate names stay empty and the unchanged request must still succeed: they are not among
  // the texts Sign requires.
  auto request = [&] {
    SigningRequest r;
    r.pdf_path = pdf;
    r.user = "alice";
    r.password = "pw";
    r.host = "10.1.2.3";
    r.provider_path = "/lib/p11.so";
    return r;
  };
  // An empty path counts as a missing argument, whereas a path to a file that does not exist has
  // its own code.
  const std::pair<std::function<void(SigningRequest &)>, int32_t> table[] = {
      {[](SigningRequest &) {}, kSuccess},
      {[](SigningRequest &r) { r.user.clear(); }, kBadArguments},
      {[](SigningRequest &r) { r.password.clear(); }, kBadArguments},
      {[](SigningRequest &r) { r.host.clear(); }, kBadArguments},
      {[](SigningRequest &r) { r.provider_path.clear(); }, kBadArguments},
      {[](SigningRequest &r) { r.pdf_path.clear(); }, kBadArguments},
      {[&](SigningRequest &r) { r.pdf_path = home.root() + "/missing.pdf"; }, kFileNotFound},
  };
  for (const auto &[change, expected] : table) {
    SigningRequest r = request();
    change(r);
    EXPECT_EQ(form.Sign(r), expected);
  }
  // Seven rows, but just the unchanged one gets through; the other six must be stopped before the
  // engine.
  EXPECT_EQ(calls, 1);
}

// Pins the exact wording, including which messages end with the support contact: -4791 and -4790
// do not, the other failures do. In the last two rows the code is part of the text, written
// without its minus sign, so -4785 appears as E-4785.
TEST(SigningForm, MessageForEachOutcome) {
  FormHome home;
  const std::string failed = "Não foi possível concluir a Assinatura Digital.";
  const std::string support = std::string("\n\nServiço de Atendimento ao Consumidor:\n") + kSupport;
  const std::pair<int32_t, FormMessage> table[] = {
      {0, {MessageKind::kInfo, "O arquivo foi assinado com sucesso!"}},
      {-4794, {MessageKind::kError, failed + std::string(text::kSignTimestampDown) + support}},
      {-4791, {MessageKind::kError, failed + std::string(text::kSignNotPdf)}},
      {-4790, {MessageKind::kError, failed + std::string(text::kSignInUse)}},
      {-4787, {MessageKind::kError, failed + std::string(text::kSignVarious) + support}},
      {-4789, {MessageKind::kError, failed + "\n\nProcure o Atendimento de Suporte e dê a seguinte informação:\n\n"
                                             "\"Os campos Usuário, Senha e Endereço IP devem ser preenchidos "
                                             "corretamente - código E-4789\"." + support}},
      {-4785, {MessageKind::kError, failed + "\n\nProcure o Atendimento de Suporte e dê a seguinte informação:\n\n"
                                             "\"Consulte os manuais da Zubera Networks para obtenção da descrição - "
                                             "código E-4785\"." + support}},
  };
  for (const auto &[code, message] : table) EXPECT_EQ(SigningForm::SigningOutcome(code), message) << code;
}

// Uses the real engine and token, because a record with verified integrity needs a real signature.
// Signing changes the file in place, so the path that was signed is the one verified at the end.
TEST(SigningForm, VerifyAnswersWithAMessageOrTheSignatures) {
  SigningHome home;
  const std::string signed_pdf = home.HaruPdf("signed.pdf");
  ASSERT_EQ(SignPdfWithDevice(home.Request(signed_pdf)), kSuccess);
  const std::string plain = home.HaruPdf("plain.pdf");
  WriteText(home.dir + "/notes.pdf", "text\n");
  fs::create_directories(home.dir + "/folder.pdf");
  const std::string failed = "Não foi possível verificar a existência de Assinatura Digital.";
  // An unsigned PDF is an answer and not a failure, hence kInfo for that row alone. The folder
  // named like a PDF exists but cannot be read as a file, and must give the "in use" text.
  const std::pair<std::string, FormMessage> table[] = {
      {"", {MessageKind::kError, std::string(text::kVerifyNoFile)}},
      {home.dir + "/missing.pdf", {MessageKind::kError, std::string(text::kVerifyMissingFile)}},
      {plain, {MessageKind::kInfo, "O arquivo PDF que você indicou não contém Assinatura Digital !"}},
      {home.dir + "/notes.pdf", {MessageKind::kError, failed + std::string(text::kVerifyNotPdf)}},
      {home.dir + "/folder.pdf", {MessageKind::kError, failed + std::string(text::kVerifyInUse)}},
  };
  for (const auto &[path, message] : table) {
    const auto result = SigningForm::Verify(path);
    ASSERT_TRUE(result.message) << path;
    EXPECT_EQ(*result.message, message) << path;
    // A message and records exclude each other: here there is a message and no record, below a
    // record and no message.
    EXPECT_TRUE(result.records.empty());
  }
  const auto result = SigningForm::Verify(signed_pdf);
  EXPECT_FALSE(result.message);
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_EQ(result.records[0].integrity, Integrity::kIntact);
}

// Builds the records by hand from one certificate, so broken and unchecked signatures can be
// described without making such PDFs. No token is needed, which is why SettingsHome is enough.
TEST(SignaturesView, TextsAndOneRowPerSignature) {
  SettingsHome home;
  fs::create_directories(home.root() + "/pki");
  const SigningPki pki = SigningPki::Create(home.root() + "/pki");
  const std::string der = Slurp(pki.signer.cert_der);
  const PdfSignatureInfo intact{{std::vector<uint8_t>(der.begin(), der.end())}, Integrity::kIntact};
  const PdfSignatureInfo broken{{std::vector<uint8_t>(der.begin(), der.end())}, Integrity::kBroken};
  const PdfSignatureInfo empty{{}, Integrity::kNotChecked};

  const SignaturesView one = DescribeSignatures({intact});
  EXPECT_EQ(one.count_text, "O arquivo PDF indicado contém 1 assinatura digital.");
  EXPECT_EQ(one.below_text, "No quadro abaixo está o Certificado Digital que foi utilizado na assinatura digital.");
  ASSERT_EQ(one.rows.size(), 1u);
  // The name is shown in reverse: NewCert adds O first and CN second, yet CN leads here.
  EXPECT_EQ(one.rows[0].subject, "CN=Alice Signer,O=Fennik Test");
  EXPECT_EQ(one.rows[0].integrity, "Íntegra");
  // The end date depends on when the test runs, 30 days after the certificate is made, so just its
  // presence is checked.
  EXPECT_FALSE(one.rows[0].valid_until.empty());

  // The record without certificates stands in the middle: were its row dropped, the broken one
  // would move up to index 1 and the checks below would fail.
  const SignaturesView three = DescribeSignatures({intact, empty, broken});
  EXPECT_EQ(three.count_text, "O arquivo PDF indicado contém 3 assinaturas digitais.");
  EXPECT_EQ(three.below_text,
            "No quadro abaixo estão os Certificados Digitais que foram utilizados nas assinaturas digitais.");
  ASSERT_EQ(three.rows.size(), 3u) << "a signature without certificates keeps its row";
  EXPECT_EQ(three.rows[1].subject, "");
  EXPECT_EQ(three.rows[1].integrity, "Não verificada");
  EXPECT_EQ(three.rows[2].integrity, std::string(text::kBroken));
}

// The three parts build on one stored state: blanks go when settings are loaded, then when they
// are saved, and finally an address of nothing but blanks counts as none.
TEST(TimestampForm, BlanksRemovedAndACheckedBoxNeedsAnAddress) {
  FormHome home;
  ASSERT_TRUE(SetAssistantIniValue("tsa", "url", "http://tsa .example/ts"));
  ASSERT_TRUE(SetAssistantIniValue("tsa", "utilizar", "sim"));
  TimestampSettings loaded = LoadTimestampSettings();
  EXPECT_EQ(loaded.url, "http://tsa.example/ts");
  EXPECT_TRUE(loaded.use);

  TimestampSettings stored;
  // No message means the settings were accepted. The address is read back from the ini file to
  // show that it was stored without the blank, not merely cleaned on loading.
  EXPECT_FALSE(SaveTimestampSettings("http://other .example/ts", true, &stored));
  EXPECT_EQ(GetAssistantIniValue("tsa", "url"), "http://other.example/ts");
  EXPECT_EQ(GetAssistantIniValue("tsa", "utilizar"), "sim");

  // The box is passed as checked, but without an address it cannot stay so: the user gets a
  // notice, and both `stored` and the ini file must say off, replacing the "sim" saved before.
  const auto message = SaveTimestampSettings("  ", true, &stored);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind, MessageKind::kInfo);
  EXPECT_EQ(message->text, std::string(text::kTimestampNoUrl) + "\n\nServiço de Atendimento ao Consumidor:\n" + kSupport);
  EXPECT_FALSE(stored.use);
  EXPECT_EQ(GetAssistantIniValue("tsa", "url"), "");
  EXPECT_EQ(GetAssistantIniValue("tsa", "utilizar"), "nao");
}

}  // namespace
}  // namespace fennik::pdfsign
