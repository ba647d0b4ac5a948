// The rules of the issuance entry and confirmation dialogs (175 to 188), without windows: the RA login
// cache of dialog 180, its enabling rule and its "Continuar", and the texts of dialogs 184 and 186.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/ra/records.h"

namespace fennik {

// Dialog 180's memory of the last RA login: it lets a user who comes back within 120 seconds find the
// fields filled. Process-wide, in memory only; the password is wiped when the entry lapses.
struct RaLoginCache {
  std::string user, password;
  bool termo_digital = false;
  int64_t time = 0;        // seconds since 1970 of the last store or renewal
  bool first_use = true;   // set at process start: the first opening always starts empty

  void Clear();
};
RaLoginCache &ProcessRaLoginCache();

// `SetRaLoginCache`: stores the three values with the time.
void SetRaLoginCache(RaLoginCache &cache, std::string_view user, std::string_view password, bool termo_digital,
                     int64_t now);

// Letters in capitals (ASCII and Latin-1 letters; other characters as they are), UTF-8 in and out.
std::string UpperCaseName(std::string_view text);

// Dialog 180.
class TermoEmissaoForm {
 public:
  using Clock = std::function<int64_t()>;  // seconds since 1970
  static constexpr int64_t kCacheSeconds = 120;

  explicit TermoEmissaoForm(RaLoginCache &cache = ProcessRaLoginCache(), Clock clock = {});

  // The opening: the fields as the cache gives them (empty when it lapsed or on first use); each
  // opening within the time renews it.
  void Open();
  // "Continuar" is enabled exactly when both fields hold text.
  static bool ContinueEnabled(std::string_view user, std::string_view password);
  // "Continuar": the user name in capitals, the values cached; what the processing is given.
  void Continue(std::string_view user, std::string_view password, bool termo_digital);

  std::string user, password;
  bool termo_digital = false;

 private:
  int64_t Now() const;
  RaLoginCache &cache_;
  Clock clock_;
};

// Dialog 184's eight value texts: CN, CNPJ or CPF, e-mail, medium, validity (" meses" added when not
// empty), category, name, and the device user of the CSP settings.
struct ValidacaoTexts {
  std::string cn, cnpj, email, midia, validade, categoria, nome, usuario;
};
ValidacaoTexts MakeValidacaoTexts(const SDadosEmissao &dados, std::string_view device_user);

}  // namespace fennik
