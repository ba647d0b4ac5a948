// PKCS #12 files, built and read here with OpenSSL: DExportPKCS12 packs an RSA key and a certificate
// read from the HSM; Pkcs12ToHSM opens a file (legacy encryptions included) for the imports.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certs/certs_internal.h"
#include "certs/pkcs12_reader.h"
#include "conn/connection.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "key_mng/key_transfer.h"
#include "log.h"
#include "spb/spb_id.h"

namespace qelvo {
namespace {

// The friendly name of the key and certificate in the files we write.
constexpr char kFriendlyName[] = "Zubera hsm";
// Larger files are no PKCS #12 a caller would keep a key in.
constexpr long kMaxPkcs12File = 16L * 1024 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct P12Free {
  void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
struct FileClose {
  void operator()(FILE *f) const { fclose(f); }
};

// Files written by older tools protect their contents with RC2 or single DES, which OpenSSL keeps in
// its legacy provider. The file is opened in a library context of its own with the default and the
// legacy providers, made the calling thread's default for the time of the parse, so that the
// process's own OpenSSL set-up is left as it is.
class LegacyScope {
 public:
  LegacyScope() : ctx_(OSSL_LIB_CTX_new()) {
    if (ctx_ == nullptr) return;
    default_ = OSSL_PROVIDER_load(ctx_, "default");
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    if (legacy_ == nullptr) QLOG_DEBUG(nullptr, "Legacy algorithms are not available.", nullptr);
    ERR_clear_error();
    previous_ = OSSL_LIB_CTX_set0_default(ctx_);
  }
  ~LegacyScope() {
    if (ctx_ == nullptr) return;
    OSSL_LIB_CTX_set0_default(previous_);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  LegacyScope(const LegacyScope &) = delete;
  LegacyScope &operator=(const LegacyScope &) = delete;

 private:
  OSSL_LIB_CTX *ctx_;
  OSSL_LIB_CTX *previous_ = nullptr;
  OSSL_PROVIDER *default_ = nullptr;
  OSSL_PROVIDER *legacy_ = nullptr;
};

// A DAlloc copy of DER written by `i2d`.
template <class T>
uint8_t *DerBlock(T *obj, int (*i2d)(const T *, unsigned char **), uint32_t *len) {
  unsigned char *der = nullptr;
  const int n = i2d(obj, &der);
  if (n <= 0) return nullptr;
  auto *block = static_cast<uint8_t *>(DAlloc(static_cast<uint32_t>(n)));
  if (block != nullptr) {
    memcpy(block, der, static_cast<size_t>(n));
    *len = static_cast<uint32_t>(n);
  }
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return block;
}

uint32_t RsaAlgIdOfModulus(uint32_t modulus_bytes) {
  for (uint32_t id : {ALG_RSA_512, ALG_RSA_1024, ALG_RSA_1152, ALG_RSA_1408, ALG_RSA_1984, ALG_RSA_2048,
                      ALG_RSA_2304, ALG_RSA_2560, ALG_RSA_2816, ALG_RSA_3072, ALG_RSA_4096, ALG_RSA_8192}) {
    if (GetRsaModulusLength(id) == modulus_bytes) return id;
  }
  return 0;
}

// Reads the whole file into memory, at most kMaxPkcs12File bytes.
int32_t ReadFileBytes(const char *path, std::vector<uint8_t> *out) {
  std::unique_ptr<FILE, FileClose> f(fopen(path, "rb"));
  if (!f) {
    QLOG_ERROR(nullptr, "File access error.", D_FILE_ACCESS_ERROR, "path=\"%s\"", path);
    return D_FILE_ACCESS_ERROR;
  }
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f.get())) > 0) {
    if (out->size() + n > static_cast<size_t>(kMaxPkcs12File)) {
      QLOG_ERROR(nullptr, "Bad data.", D_BAD_DATA, "max_file_size=%ld", kMaxPkcs12File);
      return D_BAD_DATA;
    }
    out->insert(out->end(), chunk, chunk + n);
  }
  if (ferror(f.get())) {
    QLOG_ERROR(nullptr, "File access error.", D_FILE_ACCESS_ERROR, "path=\"%s\"", path);
    return D_FILE_ACCESS_ERROR;
  }
  return 0;
}

int32_t BuildPkcs12(const char *password, const uint8_t *key_blob, uint32_t key_blob_len, const uint8_t *cert,
                    uint32_t cert_len, uint8_t **out, uint32_t *out_len) {
  uint32_t pkcs1_len = 0;
  if (HSMPri2Pkcs1(key_blob, key_blob_len, nullptr, &pkcs1_len) != D_SUCCESS) {
    QLOG_ERROR(nullptr, "Failed to decode RSA private key(remove pub key).", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  const unsigned char *p = key_blob + (key_blob_len - pkcs1_len);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1_len)));
  if (!key) {
    QLOG_ERROR(nullptr, "Failed to decode RSA private key(DER).", D_INVALID_KEY, nullptr);
    return D_INVALID_KEY;
  }
  X509 *parsed = nullptr;
  if (Bin2X509(cert, cert_len, &parsed) != 0) {
    QLOG_ERROR(nullptr, "Failed parse the certificate.", D_CERTIFICATE_PARSE_FAILED, nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  std::unique_ptr<X509, X509Free> x(parsed);
  // OpenSSL's defaults protect key, certificate and MAC with the password; without one the file is
  // written in the clear (no encryption, no MAC), as the caller asked.
  const int nid = password ? 0 : -1;
  const int mac_iter = password ? 0 : -1;
  std::unique_ptr<PKCS12, P12Free> p12(PKCS12_create(password, kFriendlyName, key.get(), x.get(), nullptr, nid, nid,
                                                     0, mac_iter, 0));
  if (!p12) {
    ERR_clear_error();
    QLOG_ERROR(nullptr, "Failed to generate PKCS12.", D_GENERATE_PKCS12_ERROR, nullptr);
    return D_GENERATE_PKCS12_ERROR;
  }
  const int n = i2d_PKCS12(p12.get(), nullptr);
  if (n <= 0) {
    QLOG_ERROR(nullptr, "Failed retrieve PKCS#12 buffer size.", D_GENERATE_PKCS12_ERROR, nullptr);
    return D_GENERATE_PKCS12_ERROR;
  }
  auto *block = static_cast<uint8_t *>(DAlloc(static_cast<uint32_t>(n)));
  if (block == nullptr) {
    QLOG_ERROR(nullptr, "Can't allocate PKCS#12 output memory.", D_MEMORY_ALLOC, "requested_size=%d", n);
    return D_MEMORY_ALLOC;
  }
  unsigned char *w = block;
  if (i2d_PKCS12(p12.get(), &w) != n) {
    DFree(block);
    QLOG_ERROR(nullptr, "Failed retrieve PKCS#12 buffer.", D_GENERATE_PKCS12_ERROR, nullptr);
    return D_GENERATE_PKCS12_ERROR;
  }
  *out = block;
  *out_len = static_cast<uint32_t>(n);
  return 0;
}

int32_t ExportPkcs12(SESSION_CTX *session, const char *password, const char *key_id, const char *cert_id,
                     uint8_t **out, uint32_t *out_len) {
  if (int32_t rv = CheckNotNull(session, key_id && cert_id && out && out_len); rv != 0) return rv;
  uint8_t *key = nullptr, *cert = nullptr;
  uint32_t key_len = 0, cert_len = 0;
  int32_t rv = Mod_Core_Obj_Exp(session, Op::kObjectRead, key_id, &key, &key_len, false);
  if (rv) {
    QLOG_ERROR(session, "Error exporting private key.", rv, nullptr);
  } else if ((rv = Mod_Core_Obj_Exp(session, Op::kObjectRead, cert_id, &cert, &cert_len, false)) != 0) {
    QLOG_ERROR(session, "Error exporting certificate key.", rv, nullptr);
  } else if ((rv = BuildPkcs12(password, key, key_len, cert, cert_len, out, out_len)) != 0) {
    QLOG_ERROR(session, "Error encoding PKCS#12 buffer.", rv, nullptr);
  }
  SecureFree(key);
  SecureFree(cert);
  return rv;
}

}  // namespace

namespace {

// ---- Reading a file under a bound on its work ----------------------------------------------------
//
// Each key derivation of a file (its MAC's, its encrypted parts', its key's) runs as many iterations as the
// file asks for, with the right password or a wrong one. Every derivation is bounded by itself, and all of
// one file together by a total: a file that repeats an encrypted part a thousand times asks for each part
// little but for the whole far too much. What the file declares is counted before any derivation runs; the
// MAC is checked before any part is decrypted, so that a wrong password costs the MAC alone; the key inside
// an encrypted part is counted when it is reached, before its own derivation. Nothing is derived twice.
// OpenSSL writes 2048 iterations; a million for one derivation and the total below are far beyond what any
// tool writes.
// scrypt's cost: N at most 2^20 (1 GiB of work per block at r = 8 is what OpenSSL itself caps), r and p
// small; its N counts toward the total.
constexpr int64_t kMaxScryptN = int64_t{1} << 20, kMaxScryptR = 32, kMaxScryptP = 16;

// The derivations still allowed to one file.
class WorkBudget {
 public:
  explicit WorkBudget(int64_t total) : left_(total), each_(std::min(total, kMaxPkcs12Iterations)) {}
  // Whether one derivation of `iterations` is within the bound of one.
  bool Allows(int64_t iterations) const { return iterations >= 0 && iterations <= each_; }
  // Takes one derivation of `iterations`; false (nothing taken) when it is beyond the bound of one or of the rest.
  bool Take(int64_t iterations) {
    if (!Allows(iterations) || iterations > left_) return false;
    left_ -= iterations;
    return true;
  }

 private:
  int64_t left_;
  int64_t each_;
};

// The iteration count an INTEGER gives (absent: one); -1 when it is not a usable count.
int64_t IterationsOf(const ASN1_INTEGER *iter) {
  if (iter == nullptr) return 1;
  int64_t n = 0;
  return ASN1_INTEGER_get_int64(&n, iter) == 1 && n >= 0 ? n : -1;
}

// The work of the derivation behind an encryption algorithm: the PKCS #12 PBE schemes (salt, iterations) and
// PBES2 with PBKDF2 or scrypt. Others derive nothing from the password here (0), and are left to OpenSSL to
// refuse or read; -1 for parameters beyond every bound.
int64_t DerivationWork(const X509_ALGOR *alg) {
  if (alg == nullptr || alg->parameter == nullptr) return 0;
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
    PBE2PARAM *pbe2 = static_cast<PBE2PARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    if (pbe2 == nullptr) return 0;  // not readable: OpenSSL refuses it without deriving
    int64_t work = 0;
    const X509_ALGOR *kdf = pbe2->keyfunc;
    const int kdf_nid = kdf ? OBJ_obj2nid(kdf->algorithm) : NID_undef;
    if (kdf_nid == NID_id_pbkdf2 && kdf->parameter) {
      auto *p = static_cast<PBKDF2PARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter));
      if (p) work = IterationsOf(p->iter);
      PBKDF2PARAM_free(p);
    } else if (kdf_nid == NID_id_scrypt && kdf->parameter) {
      auto *p = static_cast<SCRYPT_PARAMS *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter));
      if (p) {
        int64_t n = 0, r = 0, q = 0;
        const bool within = ASN1_INTEGER_get_int64(&n, p->costParameter) == 1 &&
                            ASN1_INTEGER_get_int64(&r, p->blockSize) == 1 &&
                            ASN1_INTEGER_get_int64(&q, p->parallelizationParameter) == 1 && n >= 0 &&
                            n <= kMaxScryptN && r <= kMaxScryptR && q <= kMaxScryptP;
        work = within ? n : -1;
      }
      SCRYPT_PARAMS_free(p);
    }
    PBE2PARAM_free(pbe2);
    return work;
  }
  PBEPARAM *pbe = static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
  if (pbe == nullptr) return 0;
  const int64_t work = IterationsOf(pbe->iter);
  PBEPARAM_free(pbe);
  return work;
}

const X509_ALGOR *EncryptedPartAlgorithm(const PKCS7 *p7) {
  if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr) return nullptr;
  return p7->d.encrypted->enc_data->algorithm;
}

struct SafesFree {
  void operator()(STACK_OF(PKCS7) *s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) *b) const { sk_PKCS12_SAFEBAG_pop_free(b, PKCS12_SAFEBAG_free); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) *s) const { sk_X509_pop_free(s, X509_free); }
};
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

// What a file holds for the import: its first key and its certificates.
struct Pkcs12Contents {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;  // the first key of the file
  std::unique_ptr<STACK_OF(X509), X509StackFree> certs{sk_X509_new_null()};
};

// The password the file's MAC was made with, as OpenSSL reads the conventions of an empty one (no password,
// or an empty text). False when the MAC does not match, or a password was given for a file without a MAC.
// Each derivation tried is taken from the budget first (D_BAD_DATA in *rv when beyond it).
bool CheckMac(PKCS12 *p12, const char **password, WorkBudget *budget, int32_t *rv) {
  const bool present = PKCS12_mac_present(p12) != 0;
  int64_t iterations = 1;
  if (present) {
    const ASN1_INTEGER *iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
    iterations = IterationsOf(iter);
  }
  auto verify = [&](const char *pass, int len) {
    if (!budget->Take(iterations)) {
      *rv = D_BAD_DATA;
      return false;
    }
    return PKCS12_verify_mac(p12, pass, len) == 1;
  };
  if (*password == nullptr || **password == '\0') {
    if (!present || verify(nullptr, 0)) {
      *password = nullptr;
      return true;
    }
    if (*rv == 0 && verify("", 0)) {
      *password = "";
      return true;
    }
    return false;
  }
  return present && verify(*password, -1);
}

// One bag (and the bags nested in it): the first key is taken, its derivation counted first; X.509
// certificates are collected; anything else is passed over.
int32_t ReadBags(const STACK_OF(PKCS12_SAFEBAG) *bags, const char *password, int depth, WorkBudget *budget,
                 Pkcs12Contents *out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        if (out->key) break;
        out->key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
        if (!out->key) return D_AUTH_FAILED;
        break;
      case NID_pkcs8ShroudedKeyBag: {
        if (out->key) break;
        const X509_ALGOR *alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (!budget->Take(DerivationWork(alg))) return D_BAD_DATA;
        PKCS8_PRIV_KEY_INFO *p8 = PKCS12_decrypt_skey(bag, password, -1);
        if (p8 == nullptr) return D_AUTH_FAILED;
        out->key.reset(EVP_PKCS82PKEY(p8));
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (!out->key) return D_AUTH_FAILED;
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509 *x = PKCS12_SAFEBAG_get1_cert(bag);
        if (x == nullptr) return D_AUTH_FAILED;
        if (!sk_X509_push(out->certs.get(), x)) {
          X509_free(x);
          return D_MEMORY_ALLOC;
        }
        break;
      }
      case NID_safeContentsBag:
        // Nested contents, as deep as OpenSSL itself would follow them.
        if (depth > 10) return D_BAD_DATA;
        if (int32_t rv = ReadBags(PKCS12_SAFEBAG_get0_safes(bag), password, depth + 1, budget, out); rv != 0) return rv;
        break;
      default:
        break;
    }
  }
  return 0;
}

// The derivations of the keys in contents that are not encrypted, seen without deriving anything: each within
// the bound of one, and the first (the only one read) taken from the budget of what the file declares.
bool DeclaredKeysWithin(const STACK_OF(PKCS12_SAFEBAG) *bags, int depth, WorkBudget *declared, bool *key_seen) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        *key_seen = true;
        break;
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR *alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        const int64_t work = DerivationWork(alg);
        if (!declared->Allows(work)) return false;
        if (!*key_seen && !declared->Take(work)) return false;
        *key_seen = true;
        break;
      }
      case NID_safeContentsBag:
        if (depth > 10 || !DeclaredKeysWithin(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, declared, key_seen)) {
          return false;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// The key and certificates of the file, each derivation within the budget: D_BAD_DATA when the file asks for
// more, D_AUTH_FAILED when the password does not open it.
int32_t ReadPkcs12(PKCS12 *p12, const char *password, int64_t max_iterations, Pkcs12Contents *out) {
  std::unique_ptr<STACK_OF(PKCS7), SafesFree> safes(PKCS12_unpack_authsafes(p12));
  if (!safes) return D_BAD_DATA;
  // What the file declares, counted before anything is derived: its MAC (twice for an empty password, which
  // may be either of its two forms), each encrypted part, and the key of the parts in the clear.
  {
    WorkBudget declared(max_iterations);
    bool key_seen = false;
    if (PKCS12_mac_present(p12)) {
      const ASN1_INTEGER *iter = nullptr;
      PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
      for (int k = password == nullptr || *password == '\0' ? 2 : 1; k > 0; --k) {
        if (!declared.Take(IterationsOf(iter))) return D_BAD_DATA;
      }
    }
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7 *p7 = sk_PKCS7_value(safes.get(), i);
      if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted && !declared.Take(DerivationWork(EncryptedPartAlgorithm(p7)))) {
        return D_BAD_DATA;
      }
      if (OBJ_obj2nid(p7->type) == NID_pkcs7_data) {
        Bags bags(PKCS12_unpack_p7data(p7));
        if (bags && !DeclaredKeysWithin(bags.get(), 0, &declared, &key_seen)) return D_BAD_DATA;
      }
    }
  }
  WorkBudget budget(max_iterations);
  int32_t rv = 0;
  if (!CheckMac(p12, &password, &budget, &rv)) return rv != 0 ? rv : D_AUTH_FAILED;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7 *p7 = sk_PKCS7_value(safes.get(), i);
    Bags bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        break;
      case NID_pkcs7_encrypted:
        if (!budget.Take(DerivationWork(EncryptedPartAlgorithm(p7)))) return D_BAD_DATA;
        bags.reset(PKCS12_unpack_p7encdata(p7, password, -1));
        break;
      default:
        continue;
    }
    if (!bags) return D_AUTH_FAILED;
    if ((rv = ReadBags(bags.get(), password, 0, &budget, out)) != 0) return rv;
  }
  return 0;
}

// The certificate that goes with the key: the first one whose public key is the key's.
X509 *CertificateOfKey(STACK_OF(X509) *certs, EVP_PKEY *key) {
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509 *x = sk_X509_value(certs, i);
    if (X509_check_private_key(x, key) == 1) {
      X509_up_ref(x);
      return x;
    }
  }
  return nullptr;
}

// The parse itself; every OpenSSL object it makes is freed before it returns.
int32_t ParsePkcs12(const uint8_t *data, size_t size, const char *password, uint8_t **key, uint32_t *key_len,
                    uint32_t *key_alg, uint8_t **cert, uint32_t *cert_len, char *ispb, int32_t *ispb_kind,
                    int64_t max_iterations) {
  const unsigned char *p = data;
  std::unique_ptr<PKCS12, P12Free> p12(size == 0 || size > static_cast<size_t>(kMaxPkcs12File)
                                           ? nullptr
                                           : d2i_PKCS12(nullptr, &p, static_cast<long>(size)));
  if (!p12) {
    ERR_clear_error();
    QLOG_ERROR(nullptr, "Bad data.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  Pkcs12Contents contents;
  int32_t read = contents.certs ? ReadPkcs12(p12.get(), password, max_iterations, &contents) : D_MEMORY_ALLOC;
  std::unique_ptr<X509, X509Free> x(read == 0 && contents.key ? CertificateOfKey(contents.certs.get(), contents.key.get())
                                                              : nullptr);
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(std::move(contents.key));
  if (read == D_BAD_DATA) {
    QLOG_ERROR(nullptr, "Bad data.", D_BAD_DATA, "reason=\"key derivations beyond the bound\" max_iterations=%lld",
               static_cast<long long>(max_iterations));
    return D_BAD_DATA;
  }
  if (read == D_MEMORY_ALLOC) {
    QLOG_ERROR(nullptr, "Can't allocate memory.", D_MEMORY_ALLOC, nullptr);
    return D_MEMORY_ALLOC;
  }
  if (read != 0 || !x || !pkey) {
    QLOG_ERROR(nullptr, "Authentication failed.", D_AUTH_FAILED, nullptr);
    return D_AUTH_FAILED;
  }
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
    QLOG_ERROR(nullptr, "Can't recover RSA key from PKCS#12.", D_INTERNAL_ERROR, nullptr);
    return D_INTERNAL_ERROR;
  }
  const uint32_t alg = RsaAlgIdOfModulus(static_cast<uint32_t>(EVP_PKEY_get_size(pkey.get())));
  if (alg == 0) {
    QLOG_ERROR(nullptr, "Invalid key algorithm.", D_INVALID_KEY_ALG, nullptr);
    return D_INVALID_KEY_ALG;
  }
  if (ispb != nullptr) {
    int32_t kind = 0;
    const std::string code = GetCertSPBId(x.get(), &kind);
    if (code.empty()) {
      QLOG_ERROR(nullptr, "Error recovering certificate ISPB.", D_CERTIFICATE_PARSE_FAILED, nullptr);
      return D_CERTIFICATE_PARSE_FAILED;
    }
    memset(ispb, 0, 9);
    memcpy(ispb, code.data(), code.size() < 8 ? code.size() : 8);
    if (ispb_kind != nullptr) *ispb_kind = kind;
  }
  *cert = DerBlock<X509>(x.get(), i2d_X509, cert_len);
  if (*cert == nullptr) {
    QLOG_ERROR(nullptr, "Can't recover X509 DER from PKCS#12.", D_MEMORY_ALLOC, nullptr);
    return D_MEMORY_ALLOC;
  }
  *key = DerBlock<EVP_PKEY>(pkey.get(), i2d_PrivateKey, key_len);  // RSA: PKCS #1 RSAPrivateKey
  if (*key == nullptr) {
    DFree(*cert);
    *cert = nullptr;
    *cert_len = 0;
    QLOG_ERROR(nullptr, "Can't recover Private Key DER.", D_MEMORY_ALLOC, nullptr);
    return D_MEMORY_ALLOC;
  }
  *key_alg = alg;
  return 0;
}

}  // namespace

int32_t Pkcs12ToHSM(const char *path, const char *password, uint8_t **key, uint32_t *key_len, uint32_t *key_alg,
                    uint8_t **cert, uint32_t *cert_len, char *ispb, int32_t *ispb_kind) {
  *key = nullptr;
  *cert = nullptr;
  *key_len = *cert_len = *key_alg = 0;
  if (path == nullptr) {
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  std::vector<uint8_t> file;
  int32_t rv = ReadFileBytes(path, &file);
  if (rv == 0) {
    rv = Pkcs12BytesToHSM(file.data(), file.size(), password, key, key_len, key_alg, cert, cert_len, ispb, ispb_kind);
  }
  Wipe(file.data(), file.size());
  return rv;
}

int32_t Pkcs12BytesToHSM(const uint8_t *data, size_t len, const char *password, uint8_t **key, uint32_t *key_len,
                         uint32_t *key_alg, uint8_t **cert, uint32_t *cert_len, char *ispb, int32_t *ispb_kind,
                         int64_t max_iterations) {
  *key = nullptr;
  *cert = nullptr;
  *key_len = *cert_len = *key_alg = 0;
  LegacyScope legacy;
  return ParsePkcs12(data, len, password, key, key_len, key_alg, cert, cert_len, ispb, ispb_kind, max_iterations);
}

namespace {

// The key of the file under key_id, then its certificate as a certificate object under cert_id, so
// that the HSM gives it the certificate's attributes (subject, issuer, serial) and programs that look
// for certificate objects find it. The import is whole or nothing: a key stored before the
// certificate fails is removed again.
int32_t ImportPkcs12(SESSION_CTX *session, const char *path, const char *password, const char *key_id,
                     uint32_t key_attributes, const char *cert_id) {
  if (int32_t rv = CheckNotNull(session, path && key_id && cert_id); rv != 0) return rv;
  const size_t cert_id_len = ByteWriter::NameLen(cert_id);
  if (cert_id_len == 0 || cert_id_len > kMaxObjectIdLen) {
    QLOG_ERROR(session, "Invalid object ID.", D_INVALID_KEY_ID, "cert_id_len=%zu max_cert_id_len=%zu", cert_id_len,
               kMaxObjectIdLen);
    return D_INVALID_KEY_ID;
  }
  uint8_t *key = nullptr, *cert = nullptr;
  uint32_t key_len = 0, cert_len = 0, key_alg = 0;
  int32_t rv = Pkcs12ToHSM(path, password, &key, &key_len, &key_alg, &cert, &cert_len);
  if (rv != 0) {
    QLOG_ERROR(session, "Error decoding PKCS#12 file.", rv, nullptr);
    return rv;
  }
  HKEYCTX handle = nullptr;
  rv = DImportKey(session, key_id, nullptr, PRIVATEKEY_BLOB, key_alg, key_attributes, key, key_len, &handle);
  if (rv != 0) {
    QLOG_ERROR(session, "Failed to import key.", rv, nullptr);
  } else {
    DDestroyKey(&handle, 0);  // the handle goes, the key stays
    rv = ImportUnwrappedKey(session, cert_id, ALG_OBJ_X509, 0, cert, cert_len, &handle);
    if (rv != 0) {
      QLOG_ERROR(session, "Failed to store certificate.", rv, "cert_id=\"%s\"", cert_id);
      if (RemoveObject(session, key_id, Op::kRemoveObject) != 0)
        QLOG_ERROR(session, "Failed to remove the key of a failed import.", D_INTERNAL_ERROR, "key_id=\"%s\"", key_id);
    } else {
      DDestroyKey(&handle, 0);
    }
  }
  SecureFree(key);
  SecureFree(cert);
  return rv;
}

}  // namespace

extern "C" DAPI int32_t DImportPKCS12(HSESSIONCTX session, const char *path, const char *password, const char *key_id,
                                      uint32_t key_attributes, const char *cert_id) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p path=\"%s\" password=%s key_id=\"%.49s\" key_attributes=%u cert_id=\"%.49s\"",
                    static_cast<void *>(session), Printable(path), password ? "true" : "NULL", Printable(key_id),
                    key_attributes, Printable(cert_id));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(ImportPkcs12(session, path, password, key_id, key_attributes, cert_id));
}

extern "C" DAPI int32_t DExportPKCS12(HSESSIONCTX session, const char *password, const char *key_id,
                                      const char *cert_id, const char *reserved, uint8_t **pkcs12,
                                      uint32_t *pkcs12_len, uint32_t reserved_num) {
  ExportScope scope(QLOG_SITE, session,
                    "session_ptr=%p password=%s key_id=\"%.49s\" cert_id=\"%.49s\" pkcs12_ptr=%p pkcs12_len_ptr=%p",
                    static_cast<void *>(session), password ? "true" : "NULL", Printable(key_id), Printable(cert_id),
                    static_cast<void *>(pkcs12), static_cast<void *>(pkcs12_len));
  if (int32_t rv = CheckSessionState(session); rv != 0) return scope.Exit(rv);
  return scope.Exit(ExportPkcs12(session, password, key_id, cert_id, pkcs12, pkcs12_len));
}

}  // namespace qelvo
