/*
 * Builds the messages that depend on a value from the constant texts in the header. The functions
 * keep no state and return new strings, so their order matters only where one result feeds
 * another. A reason with "%d" or "%s" places goes through Fill first and then as the reason into
 * WithReason, which closes with SupportBlock. SupportBlock asks for the contact setting on each
 * call.
 */
#include "core/texts.h"

#include "qelvo_common/installation_settings.h"

namespace fennik::text {

std::string WelcomeText() {
  static const char *const kActivities[] = {
      "Importar certificados digitais para dentro do HSM/Fennik.",
      "Configurar a estação de trabalho para usar um certificado que está dentro do HSM/Fennik.",
      "Gerar novos certificados digitais a partir do HSM/Fennik.",
      "Exportar certificados (sem a chave privada) que estão dentro do HSM/Fennik.",
      "Alterar as permissões de uso dos seus certificados digitais que estão dentro do HSM/Fennik.",
      "Criar novo usuário ou empresa dentro do HSM/Fennik.",
      "Alterar senha de acesso aos certificados que estão dentro do HSM/Fennik.",
      "Alterar o nome do usuário para acesso ao HSM/Fennik a partir desta estação de trabalho.",
      "Assinatura Digital de arquivos PDF.",
      "Criar ou restaurar um Backup de todo o conteúdo do HSM/Fennik.",
  };
  std::string t;
  t += "Bem vindo ao assistente de configuração do Zubera HSM/Fennik.\n\n";
  t += "Com o assistente você pode realizar os princípais procedimentos de configuração para manter o seu "
       "HSM/Fennik\nfuncionando da maneira mais fácil para você.\n\n";
  t += "Confira quais são as atividades que o assistente pode fazer:\n\n";
  int n = 1;
  for (const char *activity : kActivities) {
    // Two spaces after a one-digit number and one after a two-digit number keep the activities
    // aligned: "9.  " and "10. " are both four characters wide.
    t += std::to_string(n) + (n < 10 ? ".  " : ". ") + activity + "\n";
    ++n;
  }
  t += "\nO assistente irá agora garantir que a sua estação de trabalho consiga comunicação com o HSM/Fennik.\n\n";
  t += "A partir daí você poderá escolher a opção desejada. Utilize os botões \"";
  t += kNextButton;
  t += "\" e \"";
  t += kBackButton;
  t += "\" para navegar no assistente.";
  return t;
}

std::string SupportBlock() {
  // Without the setting the heading stays, with nothing below it.
  return std::string(kSupportBlock) + qelvo::InstallationSetting("support_contact").value_or("");
}

std::string WithReason(std::string_view text, std::string_view reason) {
  return std::string(text) + "\"" + std::string(reason) + "\"." + SupportBlock();
}

std::string FirstUserContact(std::string_view site, std::string_view email) {
  if (site.empty() && email.empty()) return {};
  std::string t = "Em caso de dúvidas entre em contato com o Serviço de Atendimento ao Consumidor";
  if (!site.empty()) t += " pelo site " + std::string(site);
  // The joining words depend on the site: with both values the sentence reads "pelo site S ou pelo
  // e-mail E.", with the address alone "pelo e-mail E.".
  if (!email.empty()) t += (site.empty() ? " pelo e-mail " : " ou pelo e-mail ") + std::string(email);
  return t + ".";
}

std::string Fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    // Both markers take the next value as it is, whatever their letter. The bound on i + 1 lets a
    // closing "%" be copied as plain text. Inserted values are not scanned again, and surplus
    // values are ignored.
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'd' || text[i + 1] == 's') && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string YourUserCaption(std::string_view caption, std::string_view user) {
  return std::string(caption) + std::string(kYourUserSuffix) + std::string(user);
}

std::string OptionsTitle(std::string_view host, std::string_view user, bool directory_mode) {
  std::string title(kProgramTitle);
  title += "  -  ";
  title += host;
  title += "  -  ";
  title += user;
  if (directory_mode) title += "  -  Active Directory";
  return title;
}

}  // namespace fennik::text
