/*
 * Turns stored certificates into dialog rows and ties a certificate to a key container. The link
 * between the two is the public key: a row's key is looked up among the HSM keys, and the names of
 * the keys that match are then looked up in the settings' container table. Associating repeats
 * that lookup to pick the key spec, then writes the binding to the certificate store; the settings
 * are only read.
 */
#include "core/certificates_model.h"

#include "core/containers_model.h"
#include "core/texts.h"

#include <algorithm>

namespace kelagent {
namespace cs = qelvo::certstore;

std::vector<CertificateRow> CertificateRows(const std::vector<cs::StoredCertificate> &certificates) {
  std::vector<CertificateRow> rows;
  for (const cs::StoredCertificate &c : certificates) {
    if (rows.size() == kMaxCertificateRows) break;
    CertificateRow row;
    row.thumbprint = c.thumbprint;
    row.issued_to = cs::SimpleDisplayName(c.der);
    const auto &info = c.properties.key_prov_info;
    // A certificate bound through another provider still gets a row, with its container left
    // empty.
    if (info && info->provider == kCspProviderName) row.container = info->container;
    // Works on pairs and so relies on an even number of digits: "AB12" becomes "ab 12".
    for (size_t i = 0; i < c.thumbprint.size(); i += 2) {
      if (i > 0) row.thumbprint_text += ' ';
      for (size_t j = i; j < i + 2; ++j) {
        row.thumbprint_text += static_cast<char>(std::tolower(static_cast<unsigned char>(c.thumbprint[j])));
      }
    }
    row.public_key = cs::SubjectPublicKeyBits(c.der);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string MetaText(const qelvocsp::CConfigBag &bag, const std::string &container) {
  std::string signature, exchange;
  // The signature entry decides whether the container exists at all; an unknown container gives an
  // empty text.
  if (container.empty() || !bag.find_container(container.c_str(), kAtSignature, nullptr, &signature)) return {};
  bag.find_container(container.c_str(), kAtKeyExchange, nullptr, &exchange);
  return exchange.empty() ? signature : signature + ";" + exchange;
}

std::vector<ContainerChoice> MatchingContainers(const qelvocsp::CConfigBag &bag, const std::vector<HsmKey> &keys,
                                                const std::vector<uint8_t> &public_key) {
  const std::string user = bag.usr;
  std::vector<std::string> matching;
  for (const HsmKey &key : keys) {
    // An empty certificate key must match nothing, or it would equal an HSM key whose public key
    // is empty too.
    if (!public_key.empty() && key.public_key == public_key) matching.push_back(WithoutOwner(key.name, user));
  }
  auto matches = [&](const std::string &name) {
    // A container may have no key of one kind; its empty name must not count as a match.
    return !name.empty() && std::find(matching.begin(), matching.end(), WithoutOwner(name, user)) != matching.end();
  };
  std::vector<ContainerChoice> choices;
  std::string name, signature, exchange;
  for (int n = 0; !matching.empty() && bag.nth_container(n, kAtSignature, &name, &signature); ++n) {
    bag.find_container(name.c_str(), kAtKeyExchange, nullptr, &exchange);
    if (matches(exchange)) {
      choices.push_back({name, kAtKeyExchange});
    } else if (matches(signature)) {
      choices.push_back({name, kAtSignature});
    }
  }
  std::sort(choices.begin(), choices.end(),
            [](const ContainerChoice &a, const ContainerChoice &b) { return a.container < b.container; });
  return choices;
}

Outcome AssociateCertificate(cs::Store *store, const qelvocsp::CConfigBag &bag, const std::vector<HsmKey> &keys,
                             const CertificateRow &row, const std::string &container) {
  if (container.empty()) return {BoxKind::kError, text::kNoContainer};
  std::optional<cs::StoredCertificate> stored = store != nullptr ? store->Find(row.thumbprint) : std::nullopt;
  if (!stored) return {BoxKind::kError, text::kCertificateMissing};
  // Writing now would replace property fields that could not be read.
  if (stored->properties_unreadable) return {BoxKind::kError, text::kReadFailed};
  cs::KeyProvInfo info = stored->properties.key_prov_info.value_or(cs::KeyProvInfo{});
  uint32_t key_spec = 0;
  // The choice is worked out from the current table and keys; key_spec stays 0 when this container
  // is not among the matches.
  for (const ContainerChoice &choice : MatchingContainers(bag, keys, row.public_key)) {
    if (choice.container == container) key_spec = choice.key_spec;
  }
  if (key_spec == 0) {
    // This must run before the fields below are overwritten, as info still holds the old binding
    // here. An old spec of 2 on the same container stays 2; a different container gets 1.
    bool same = info.provider == kCspProviderName && info.container == container && info.key_spec != 0;
    key_spec = same ? info.key_spec : kAtKeyExchange;
  }
  info.container = container;
  info.provider = kCspProviderName;
  info.provider_type = kProvRsaFull;
  info.key_spec = key_spec;
  if (store->SetKeyProvInfo(row.thumbprint, info) != cs::Status::kOk) return {BoxKind::kError, text::kSaveFailed};
  return {BoxKind::kInfo, text::kSaved};
}

}  // namespace kelagent
