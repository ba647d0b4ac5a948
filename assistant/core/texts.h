// The assistant's own texts (Portuguese, UTF-8), in one table so that every window and every test
// reads the same words.
#pragma once

#include <string>
#include <string_view>

namespace fennik::text {

// Program identity.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 5;
inline constexpr int kVersionRevision = 2;
inline constexpr std::string_view kProgramTitle = "Assistente do HSM/Fennik v1.5.2  -  Zubera Networks";

// Message boxes.
inline constexpr std::string_view kBoxTitle = "Assistente do HSM/Fennik";
inline constexpr std::string_view kSupportBlock = "\n\nServiço de Atendimento ao Consumidor:\n";
inline constexpr std::string_view kNotAvailable = "Não disponível nesta versão (not available in this build).";

// The sheet and its pages.
inline constexpr std::string_view kSheetCaption = "Fennik Wizard";
inline constexpr std::string_view kWelcomeHeader = "Seja bem vindo ao assistente de configuração do HSM/Fennik !";
inline constexpr std::string_view kSearchHeader = "Comunicação com o HSM/Fennik.";
inline constexpr std::string_view kSearchSubtitle = "Busca automática de HSMs e Fenniks ligados na sua rede.";
inline constexpr std::string_view kOptionsHeader = "Configuração e gestão de certificados digitais e usuários.";
inline constexpr std::string_view kOptionsSubtitle = "Opções disponíveis para você.";
inline constexpr std::string_view kNextButton = "Avançar";
inline constexpr std::string_view kBackButton = "Voltar";

// The welcome page's text, lines joined by line feeds.
std::string WelcomeText();

// The options page's title: the program title, the device's host, and the workstation's user (or the
// logon name and "  -  Active Directory" in directory mode).
std::string OptionsTitle(std::string_view host, std::string_view user, bool directory_mode);

}  // namespace fennik::text
