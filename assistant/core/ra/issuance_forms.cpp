/*
 * Holds the rules behind the issuance dialogs: the short-lived RA login cache, the upper-casing of
 * the user name and the texts to display. TermoEmissaoForm::Open copies the cache into the form's
 * fields, and Continue writes the typed values back with the current time. By default each form
 * works on the one process-wide cache, which has no lock.
 */
#include "core/ra/issuance_forms.h"

#include <string.h>

#include <ctime>

#include "core/ra/issuance_texts.h"
#include "core/ra/ra_settings.h"
#include "qelvo_common/utf8.h"

namespace fennik {
namespace {

// clear() alone only resets the length and would leave the characters in memory, so they are
// overwritten first.
void Wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The lead byte carries the top bits and each further byte six more: U+00C1 becomes C3 81.
void AppendUtf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

// Leaves time and first_use alone; callers set the time themselves.
void RaLoginCache::Clear() {
  Wipe(user);
  Wipe(password);
  termo_digital = false;
}

RaLoginCache &ProcessRaLoginCache() {
  static RaLoginCache cache;
  return cache;
}

void SetRaLoginCache(RaLoginCache &cache, std::string_view user, std::string_view password, bool termo_digital,
                     int64_t now) {
  // Wipes the old strings first, so user and password must not be views into this same cache.
  cache.Clear();
  cache.user = user;
  cache.password = password;
  cache.termo_digital = termo_digital;
  cache.time = now;
}

std::string UpperCaseName(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const auto c = qelvo::NextUtf8CodePoint(text, pos);
    if (!c) {  // not UTF-8: the byte as it is
      out += text[pos++];
      continue;
    }
    uint32_t upper = *c;
    // 0xF7 is the division sign, not a letter, and 0xFF has its capital outside Latin-1, so both
    // stay. "joão" becomes "JOÃO": E3 less 20 is C3.
    if ((upper >= 'a' && upper <= 'z') || (upper >= 0xE0 && upper <= 0xFE && upper != 0xF7)) upper -= 0x20;
    AppendUtf8(out, upper);
  }
  return out;
}

TermoEmissaoForm::TermoEmissaoForm(RaLoginCache &cache, Clock clock) : cache_(cache), clock_(std::move(clock)) {}

int64_t TermoEmissaoForm::Now() const { return clock_ ? clock_() : static_cast<int64_t>(time(nullptr)); }

void TermoEmissaoForm::Open() {
  if (cache_.first_use) {
    cache_.first_use = false;
    cache_.time = 0;
    cache_.Clear();
  }
  const int64_t now = Now();
  // An entry stored at 1000 still fills the fields at 1120 and lapses at 1121. An opening at 1100
  // renews it, moving the last good second to 1220.
  if (now > cache_.time + kCacheSeconds) {
    cache_.Clear();
    cache_.time = 0;
  } else {
    cache_.time = now;
  }
  user = cache_.user;
  password = cache_.password;
  termo_digital = cache_.termo_digital;
}

bool TermoEmissaoForm::ContinueEnabled(std::string_view user, std::string_view password) {
  return !user.empty() && !password.empty();
}

void TermoEmissaoForm::Continue(std::string_view typed_user, std::string_view typed_password, bool termo) {
  user = UpperCaseName(typed_user);
  password = typed_password;
  termo_digital = termo;
  // Caches the capitalised name, so a reopened dialog shows it that way.
  SetRaLoginCache(cache_, user, password, termo_digital, Now());
}

ValidacaoTexts MakeValidacaoTexts(const SDadosEmissao &dados, std::string_view device_user) {
  // Filled by position: the order must match the fields of ValidacaoTexts, and as all are strings
  // the compiler would not notice a swap.
  return {dados.CN,
          dados.cnpj,
          dados.email,
          dados.midia,
          dados.validade.empty() ? std::string() : dados.validade + " meses",
          dados.categoria,
          dados.nome,
          std::string(device_user)};
}

namespace text::issuance {

std::string WelcomeContact(std::string_view phones, std::string_view site) {
  std::string joined;
  // The separator goes in only once something has been joined, so none stands at the start or end.
  for (const std::string &phone : SplitSettingList(phones)) joined += (joined.empty() ? "" : " | ") + phone;
  return "Caso você ainda não possua o Termo de Emissão entre em contato com a AC Varemma através dos telefones " +
         joined + " ou pelo site " + std::string(site);
}

}  // namespace text::issuance

}  // namespace fennik
