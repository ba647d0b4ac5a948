// Template parsing for object creation and key generation.
#include "templates.h"

#include "attributes.h"
#include "log.h"
#include "mechanisms.h"
#include "provider.h"

namespace qelvop11 {
namespace {

// Splits a PKCS#11 template into parameters for the library and attributes for the object's
// metadata. ParseKeyTemplate offers each attribute to TakeKeyParameter, which records it in
// KeyTemplate or answers CKR_ATTRIBUTE_TYPE_INVALID, the signal to store it in the metadata set
// instead. Attributes may come in any order, so export flags, conflicts and the algorithm are
// settled after the loop. The result points into the caller's template, which must outlive it. The
// two mechanism checks at the end share the kSha3KeyGens list.
constexpr const char *kTag = "GetKeyInfoFromP11Template";

// SHA-3 key generators (Cryptoki 3.0; the platform's 2.40 header has no names for them).
constexpr CK_MECHANISM_TYPE kSha3KeyGens[] = {0x2B3, 0x2B8, 0x2C3, 0x2D3};

// A null pValue gives an empty span whatever ulValueLen claims, so the length tests that follow
// never lead to a read through null.
std::span<const uint8_t> Bytes(const CK_ATTRIBUTE &a) {
  return {static_cast<const uint8_t *>(a.pValue), a.pValue != nullptr ? a.ulValueLen : 0};
}

// One attribute: CKR_OK when it is a key parameter (taken into `out`), CKR_ATTRIBUTE_TYPE_INVALID when
// it belongs in the metadata, another code when its value is refused.
CK_RV TakeKeyParameter(const CK_ATTRIBUTE &a, const TemplateRequest &request, KeyTemplate &out) {
  const ProviderConfig &config = Provider::Get().config;
  bool flag = false;
  CK_ULONG number = 0;
  switch (a.type) {
    case CKA_CLASS:
      if (CK_RV rv = TemplateUlong(a, &number); rv != CKR_OK) return rv;
      out.object_class = number;
      Log(kLogTrace, kTag, "CKA_CLASS: %lu ", number);
      return CKR_OK;
    case CKA_TOKEN:
      if (CK_RV rv = TemplateBool(a, &flag); rv != CKR_OK) return rv;
      out.token = flag;
      Log(kLogTrace, kTag, "CKA_TOKEN: %lu", static_cast<unsigned long>(flag));
      return CKR_OK;
    case CKA_PRIVATE:
      if (CK_RV rv = TemplateBool(a, &flag); rv != CKR_OK) return rv;
      // CKA_PRIVATE leaves nothing behind: TRUE passes, FALSE passes when
      // config.non_private_objects is set, and CKR_OK keeps the attribute out of the metadata in
      // both cases.
      if (!flag) {
        if (!config.non_private_objects) {
          Log(kLogError, kTag, "CKA_PRIVATE must always be TRUE.");
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        Log(kLogTrace, kTag, "CKA_PRIVATE set to TRUE. (Non private objects support).");
      }
      return CKR_OK;
    case CKA_VALUE:
      // The same attribute is a parameter for one caller and metadata for another; `request`
      // decides which.
      if (!request.want_value) return CKR_ATTRIBUTE_TYPE_INVALID;
      out.value = &a;
      // CKA_VALUE, CKA_MODULUS_BITS and CKA_VALUE_LEN share key_length, and the last one in the
      // template wins. The unit depends on the source: a 32-byte value gives 32, a 2048-bit
      // modulus gives 2048.
      out.key_length = a.ulValueLen;
      Log(kLogTrace, kTag, "CKA_VALUE: len: %lu", a.ulValueLen);
      return CKR_OK;
    case CKA_EC_POINT:
      if (!request.want_value) return CKR_ATTRIBUTE_TYPE_INVALID;
      out.ec_point = Bytes(a);
      return CKR_OK;
    case CKA_CERTIFICATE_TYPE:
      // Answering CKR_OK without recording anything is how an attribute is dropped:
      // ParseKeyTemplate sends just the refused types on to the metadata.
      Log(kLogTrace, kTag, "CKA_CERTIFICATE_TYPE is a read only attribute. Recovered directly from certificate. Ignored!");
      return CKR_OK;
    case CKA_ISSUER:
      Log(kLogTrace, kTag, "CKA_ISSUER is a read only attribute. Recovered directly from certificate. Ignored!");
      return CKR_OK;
    case CKA_SERIAL_NUMBER:
      Log(kLogTrace, kTag, "CKA_SERIAL_NUMBER: len: %lu ", a.ulValueLen);
      return CKR_OK;
    case CKA_KEY_TYPE:
      if (CK_RV rv = TemplateUlong(a, &number); rv != CKR_OK) return rv;
      out.key_type = number;
      Log(kLogTrace, kTag, "CKA_KEY_TYPE: %lu ", number);
      return CKR_OK;
    case CKA_SENSITIVE:
      if (CK_RV rv = TemplateBool(a, &flag); rv != CKR_OK) return rv;
      // "Given" and "true" are separate bits, so an attribute left out can be told from one set to
      // FALSE: kSensitiveGiven without kSensitiveTrue means an explicit FALSE.
      out.sensitivity |= kSensitiveGiven;
      if (flag) {
        out.sensitivity |= kSensitiveTrue;
      } else {
        out.key_flags |= EXPORTABLE_KEY;
      }
      Log(kLogTrace, kTag, "CKA_SENSITIVE: %lu", static_cast<unsigned long>(flag));
      return CKR_OK;
    case CKA_MODULUS:
      out.modulus = Bytes(a);
      Log(kLogTrace, kTag, "CKA_MODULUS");
      Log(kLogTrace, kTag, "Modulus len: %lu", a.ulValueLen);
      return CKR_OK;
    case CKA_MODULUS_BITS:
      if (CK_RV rv = TemplateUlong(a, &number); rv != CKR_OK) return rv;
      out.key_length = number;
      Log(kLogTrace, kTag, "CKA_MODULUS_BITS: %lu ", number);
      return CKR_OK;
    case CKA_PUBLIC_EXPONENT: {
      Log(kLogTrace, kTag, "CKA_PUBLIC_EXPONENT");
      std::span<const uint8_t> e = Bytes(a);
      // Two encodings are accepted, 03 and 01 00 01. The size is compared too, so 00 01 00 01, the
      // same number with a leading zero, is refused.
      if (e.size() == 1 && e[0] == 3) {
        out.key_flags |= RSA_PUB_EXP3;
        Log(kLogTrace, kTag, "Using public exponent: 0x03");
      } else if (e.size() == 3 && e[0] == 1 && e[1] == 0 && e[2] == 1) {
        Log(kLogTrace, kTag, "Using default public exponent: 0x010001 (65537)");
      } else {
        Log(kLogError, kTag, "Invalid public exponent: size(%lu)", a.ulValueLen);
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      out.exponent = e;
      return CKR_OK;
    }
    case CKA_VALUE_LEN:
      if (CK_RV rv = TemplateUlong(a, &number); rv != CKR_OK) return rv;
      out.key_length = number;
      Log(kLogTrace, kTag, "CKA_VALUE_LEN: %lu ", number);
      return CKR_OK;
    case CKA_EXTRACTABLE:
      if (CK_RV rv = TemplateBool(a, &flag); rv != CKR_OK) return rv;
      out.sensitivity |= kExtractableGiven;
      // FALSE does not clear EXPORTABLE_KEY here, because a CKA_SENSITIVE of FALSE later in the
      // template would set it again. ParseKeyTemplate clears it after the loop.
      if (flag) {
        out.key_flags |= EXPORTABLE_KEY;
        out.sensitivity |= kExtractableTrue;
      }
      Log(kLogTrace, kTag, "CKA_EXTRACTABLE: %lu", static_cast<unsigned long>(flag));
      return CKR_OK;
    case CKA_MODIFIABLE:
      if (CK_RV rv = TemplateBool(a, &flag); rv != CKR_OK) return rv;
      if (!flag) {
        Log(kLogError, kTag, "CKA_MODIFIABLE must always be TRUE.");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      return CKR_OK;
    case CKA_EC_PARAMS: {
      std::span<const uint8_t> params = Bytes(a);
      uint32_t alg_id = 0;
      // The length is tested before it is narrowed to 32 bits. An algorithm of 0 is refused
      // because ParseKeyTemplate reads alg_id 0 as "not set yet".
      if (!FitsLibraryLength(params.size()) ||
          DECParam2AlgId(params.data(), static_cast<uint32_t>(params.size()), &alg_id, 0) != 0 || alg_id == 0) {
        Log(kLogError, kTag, "Invalid or unsupported ECparam: size(%lu)", a.ulValueLen);
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      out.alg_id = alg_id;
      out.ec_params = params;
      Log(kLogTrace, kTag, "CKA_EC_PARAMS : len(%lu)", a.ulValueLen);
      return CKR_OK;
    }
    case CKA_MECHANISM_TYPE:
      if (!request.want_mechanism) return CKR_ATTRIBUTE_TYPE_INVALID;
      out.mechanism = &a;
      // The value is read here for the log alone. One that cannot be read is still accepted at
      // this point and refused by ParseKeyTemplate once the loop is done.
      if (TemplateUlong(a, &number) == CKR_OK) Log(kLogTrace, kTag, "CKA_MECHANISM_TYPE: %lu", number);
      return CKR_OK;
    default:
      Log(kLogTrace, kTag, "Not recognized attribute(expected). Type: %s [%lu] Value: %p Len: %lu",
          GetP11AttributeName(a.type), a.type, a.pValue, a.ulValueLen);
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

}  // namespace

CK_RV ParseKeyTemplate(std::span<const CK_ATTRIBUTE> attributes, HOBJMETACTX meta, const TemplateRequest &request,
                       KeyTemplate &out) {
  constexpr const char *kListTag = "GetKeyInfoFromP11TemplateList";
  LogEntry(kListTag,
           "Template: %p Count: %lu SearchParams: %p Mechanism: %p KeyType: %p RsaPubParts: %p AlgId: %p KeyLen: %p "
           "Class: %p KeyFlags: %p, Value: %p OutMechanism: %p",
           static_cast<const void *>(attributes.data()), static_cast<unsigned long>(attributes.size()),
           static_cast<void *>(meta), static_cast<const void *>(request.mechanism ? &*request.mechanism : nullptr),
           static_cast<void *>(&out.key_type), static_cast<void *>(&out.modulus), static_cast<void *>(&out.alg_id),
           static_cast<void *>(&out.key_length), static_cast<void *>(&out.object_class),
           static_cast<void *>(&out.key_flags), static_cast<void *>(request.want_value ? &out.value : nullptr),
           static_cast<void *>(request.want_mechanism ? &out.mechanism : nullptr));
  // Whatever the caller had put in `out` is lost, so values from an earlier parse cannot mix with
  // this one.
  out = KeyTemplate{};
  for (const CK_ATTRIBUTE &a : attributes) {
    Log(kLogTrace, kListTag, "Template type: %s (%lu)  len: %lu  pointer: %p", GetP11AttributeName(a.type), a.type,
        a.ulValueLen, a.pValue);
    CK_RV rv = TakeKeyParameter(a, request, out);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
      rv = SetP11Attr2HSMObjMetadata(a, meta);
      if (rv != CKR_OK) {
        Log(kLogError, kListTag, "Failed to include template in metadata object. Template type: %s (%lu)  len: %lu  pointer: %p",
            GetP11AttributeName(a.type), a.type, a.ulValueLen, a.pValue);
        // Attributes ahead of the failing one are already in `meta`, so after an error the caller
        // holds a partly filled set.
        return rv;
      }
    } else if (rv != CKR_OK) {
      Log(kLogError, kListTag, "Invalid metadata(failed in pre metadata check). Template type: %s (%lu)  len: %lu  pointer: %p",
          GetP11AttributeName(a.type), a.type, a.ulValueLen, a.pValue);
      return rv;
    }
  }
  // A session object lives as long as the session's HSM session: the HSM keeps it as a temporary object.
  if (!out.token) out.key_flags |= TEMPORARY_KEY;
  // A key the caller asked to keep inside never leaves, even when it need not be sensitive.
  const bool kept_in = (out.sensitivity & kExtractableGiven) && !(out.sensitivity & kExtractableTrue);
  // With CKA_SENSITIVE and CKA_EXTRACTABLE both FALSE, the loop sets EXPORTABLE_KEY for the first
  // and this line takes it away for the second, in whichever order they came.
  if (kept_in) out.key_flags &= ~EXPORTABLE_KEY;
  // Both attributes must be given as TRUE to conflict; one that is missing does not count.
  if (!Provider::Get().config.disable_conflicting_attributes && (out.sensitivity & kSensitiveTrue) &&
      (out.sensitivity & kExtractableTrue)) {
    Log(kLogError, kListTag, "Sensitive and Extractable attributes are conflicting. Sensitive: %d Extractable: %d", 1, 1);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  std::optional<CK_MECHANISM_TYPE> mechanism = request.mechanism;
  // A mechanism named in the template replaces the requested one for the key-type check below. The
  // algorithm is still worked out from request.mechanism.
  if (out.mechanism != nullptr) {
    CK_ULONG value = 0;
    if (TemplateUlong(*out.mechanism, &value) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
    mechanism = value;
  }
  // The pair is compared when both are known and the mechanism is below 0xFFFFFFFF; a template
  // without CKA_KEY_TYPE passes here.
  if (mechanism && *mechanism < 0xFFFFFFFFul && out.key_type &&
      !CheckGenKeyTypeMechanismRelation(*out.key_type, *mechanism)) {
    Log(kLogError, kListTag, "Mechanism and key type do not match. KeyType: %lu Mechanism: %lu", *out.key_type,
        *mechanism);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // Has to wait for the end of the loop: CKA_SUBJECT goes into the metadata like other unlisted
  // attributes, and the class may come after it.
  if (out.object_class == CKO_CERTIFICATE) {
    // The HSM fills a certificate's subject from the certificate itself.
    DUnsetObjMetadata(meta, OBJ_META_CKA_SUBJECT, 0);
    Log(kLogTrace, kListTag, "CKA_SUBJECT(read only) removed from CKO_CERTIFICATE metadata handle.");
  }
  if (request.mechanism) {
    // An algorithm taken from CKA_EC_PARAMS has priority. Otherwise mechanism and length decide:
    // CKM_AES_KEY_GEN with CKA_VALUE_LEN 32 asks CalculateAlgId for that mechanism and 32.
    if (out.alg_id == 0) out.alg_id = CalculateAlgId(*request.mechanism, out.key_length);
  } else if (out.object_class == CKO_PUBLIC_KEY) {
    // A public key is an HSM public-key object whatever its curve.
    out.alg_id = ALG_OBJ_PUBKEY;
    out.key_flags |= EXPORTABLE_KEY;
  } else if (out.alg_id == 0 && out.object_class != CKO_PRIVATE_KEY) {
    // The classes below CKO_PUBLIC_KEY are CKO_DATA (0) and CKO_CERTIFICATE (1), which are kept as
    // files. The first test matters because a template without a class must fall through to the
    // key type.
    if (out.object_class && *out.object_class < CKO_PUBLIC_KEY) {
      out.alg_id = ALG_OBJ_FILE;
      out.key_flags |= EXPORTABLE_KEY;
    } else if (out.key_type) {
      // For an imported key the length is that of CKA_VALUE, so 16 bytes with CKK_AES asks for AES
      // at length 16.
      out.alg_id = KeyType2AlgId(*out.key_type, out.key_length);
      // A secret key keeps what its template says: it leaves the HSM only when it may.
      if (!kept_in && !(out.sensitivity & kSensitiveTrue)) out.key_flags |= EXPORTABLE_KEY;
    }
  }
  // alg_id can still be 0 when no mechanism was requested: for a private key without
  // CKA_EC_PARAMS, or when neither class nor key type settles it. CKR_OK says that the attributes
  // were accepted, not that an algorithm was found.
  return CKR_OK;
}

bool CheckGenKeyTypeMechanismRelation(CK_KEY_TYPE key_type, CK_MECHANISM_TYPE mechanism) {
  Log(kLogTrace, "CheckGenKeyTypeMechanismRelation", "Attribute type: %lu Mechanism type: %lu", key_type, mechanism);
  // Compares the captured mechanism with the whole list, so a generator added to kSha3KeyGens is
  // accepted here and in IsKeyGenMechanism alike.
  auto sha3_gen = [&] {
    for (CK_MECHANISM_TYPE m : kSha3KeyGens) {
      if (m == mechanism) return true;
    }
    return false;
  };
  switch (key_type) {
    case CKK_RSA: return mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    case CKK_EC: return mechanism == CKM_EC_KEY_PAIR_GEN;
    case CKK_GENERIC_SECRET:
    case CKK_MD5_HMAC:
    case CKK_SHA_1_HMAC:
    case CKK_SHA256_HMAC:
    case CKK_SHA384_HMAC:
    case CKK_SHA512_HMAC:
    case CKK_SHA224_HMAC:
    case 0x36:
    case 0x37:
    case 0x38:
    case 0x39:
      // Generic secrets and the HMAC types share one rule, and the digest is not compared:
      // CKK_SHA256_HMAC passes with CKM_GENERIC_SECRET_KEY_GEN or with any entry of kSha3KeyGens.
      return mechanism == CKM_GENERIC_SECRET_KEY_GEN || sha3_gen();
    case CKK_RC4: return mechanism == CKM_RC4_KEY_GEN;
    case CKK_DES: return mechanism == CKM_DES_KEY_GEN;
    case CKK_DES2: return mechanism == CKM_DES2_KEY_GEN;
    case CKK_DES3: return mechanism == CKM_DES3_KEY_GEN;
    case CKK_AES: return mechanism == CKM_AES_KEY_GEN;
    // A key type without a case fails with every mechanism, and ParseKeyTemplate turns that into
    // CKR_TEMPLATE_INCONSISTENT. Supporting a new type therefore starts with a case here.
    default: return false;
  }
}

// Covers generators of single secret keys. The RSA and EC pair generators give false, and so does
// CKM_RC4_KEY_GEN, although the check above pairs it with CKK_RC4.
bool IsKeyGenMechanism(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_DES_KEY_GEN:
    case CKM_DES2_KEY_GEN:
    case CKM_DES3_KEY_GEN:
    case CKM_GENERIC_SECRET_KEY_GEN:
    case CKM_AES_KEY_GEN:
      return true;
    default:
      for (CK_MECHANISM_TYPE m : kSha3KeyGens) {
        if (m == mechanism) return true;
      }
      return false;
  }
}

}  // namespace qelvop11
