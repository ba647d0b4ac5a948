// Creation and generation templates: which attributes steer the HSM object (class, key type, size,
// curve, exponent, extractability, token or session) and which go into its metadata.
#pragma once

#include "cryptoki.h"

#include <optional>
#include <span>

namespace qelvop11 {

// Sensitivity bits of a template.
inline constexpr uint32_t kExtractableGiven = 1;
inline constexpr uint32_t kExtractableTrue = 2;
inline constexpr uint32_t kSensitiveGiven = 4;
inline constexpr uint32_t kSensitiveTrue = 8;

struct KeyTemplate {
  std::optional<CK_KEY_TYPE> key_type;
  std::optional<CK_OBJECT_CLASS> object_class;
  uint32_t alg_id = 0;
  CK_ULONG key_length = 0;
  uint32_t key_flags = 0;  // EXPORTABLE_KEY, TEMPORARY_KEY, RSA_PUB_EXP3
  uint32_t sensitivity = 0;
  bool token = false;  // CKA_TOKEN: a template without it makes a session object
  std::span<const uint8_t> modulus;
  std::span<const uint8_t> exponent;
  std::span<const uint8_t> ec_params;
  std::span<const uint8_t> ec_point;
  const CK_ATTRIBUTE *value = nullptr;      // CKA_VALUE, when asked for
  const CK_ATTRIBUTE *mechanism = nullptr;  // CKA_MECHANISM_TYPE, when asked for
};

struct TemplateRequest {
  std::optional<CK_MECHANISM_TYPE> mechanism;  // the generation mechanism, when there is one
  bool want_value = false;                      // CKA_VALUE (and an EC public key's CKA_EC_POINT)
  bool want_mechanism = false;                  // CKA_MECHANISM_TYPE
};

// Splits a template (GetKeyInfoFromP11TemplateList): key parameters into `out`, every other attribute
// into `meta`. A template without CKA_TOKEN makes a session object (a temporary HSM object), and one that
// says CKA_EXTRACTABLE false makes a key that never leaves the HSM, whatever CKA_SENSITIVE says. Refuses CKA_PRIVATE or CKA_MODIFIABLE false (the first unless non-private objects are on),
// an exponent other than 3 or 65537, an unknown curve, sensitive together with extractable (unless
// conflicting attributes are allowed) and a key type that the mechanism does not make.
CK_RV ParseKeyTemplate(std::span<const CK_ATTRIBUTE> attributes, HOBJMETACTX meta, const TemplateRequest &request,
                       KeyTemplate &out);

// True when the key type may be generated with the mechanism.
bool CheckGenKeyTypeMechanismRelation(CK_KEY_TYPE key_type, CK_MECHANISM_TYPE mechanism);
// The mechanisms C_GenerateKey accepts.
bool IsKeyGenMechanism(CK_MECHANISM_TYPE mechanism);
// The classes the provider keeps (data, certificate, public, private and secret keys).
inline bool IsSupportedObjectClass(CK_OBJECT_CLASS object_class) { return object_class < 5; }

}  // namespace qelvop11
