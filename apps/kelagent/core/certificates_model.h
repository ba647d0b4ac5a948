// The rules of the certificates dialog (124): the rows of the user's certificate store, the containers whose
// HSM key matches a certificate's public key, and what "Associar" writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "certstore/certstore.h"
#include "core/hsm_keys.h"
#include "core/ui_services.h"
#include "qelvocsp/config_bag.h"

namespace kelagent {

inline constexpr const char *kCspProviderName = "Zubera HSM Cryptographic Provider";
inline constexpr uint32_t kProvRsaFull = 1;
inline constexpr size_t kMaxCertificateRows = 2048;

struct CertificateRow {
  std::string thumbprint;       // the store's name for it (upper-case hex)
  std::string issued_to;        // "Emitido Para": the subject's simple display name
  std::string container;        // "Container": bound by our provider, else empty
  std::string thumbprint_text;  // "Impressão Digital": lower-case hex pairs separated by blanks
  std::vector<uint8_t> public_key;
};

std::vector<CertificateRow> CertificateRows(const std::vector<qelvo::certstore::StoredCertificate> &certificates);

// "Meta": the container's signature-key name and, when it has one, ";" and its exchange-key name.
std::string MetaText(const qelvocsp::CConfigBag &bag, const std::string &container);

struct ContainerChoice {
  std::string container;
  uint32_t key_spec = 0;  // the key of the container that matched: kAtSignature or kAtKeyExchange
  bool operator==(const ContainerChoice &) const = default;
};

// The containers (sorted by name) whose signature or exchange key is an HSM key with the certificate's
// public key. Key names compare without a leading "<user>/" of the settings' user. When both keys of a
// container match, the exchange key is the one named.
std::vector<ContainerChoice> MatchingContainers(const qelvocsp::CConfigBag &bag, const std::vector<HsmKey> &keys,
                                                const std::vector<uint8_t> &public_key);

struct Outcome {
  BoxKind kind;
  const char *message;
};

// "Associar" on a row whose container is `container`: binds the store's certificate to that container of our
// provider, with the key spec of the key that matched (the one it had, or AT_KEYEXCHANGE, when no HSM key
// is known to match), keeping the property's other fields. A certificate whose properties cannot be read is
// left as it is.
Outcome AssociateCertificate(qelvo::certstore::Store *store, const qelvocsp::CConfigBag &bag,
                             const std::vector<HsmKey> &keys, const CertificateRow &row, const std::string &container);

}  // namespace kelagent
