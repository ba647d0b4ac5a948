// Mechanism tables and the mapping to the library's algorithm ids.
#include "mechanisms.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace qelvop11;

// Pins the size and both ends of the list, and uses a set to show that no entry is repeated. Each
// listed mechanism needs a row, or an application could list it and then get no information about
// it. CKM_ECDSA_SHA224 has no row, although the signing functions below do map it.
TEST(Mechanisms, ListHas41DistinctEntriesEachWithInformation) {
  auto list = MechanismList();
  ASSERT_EQ(list.size(), 41u);
  EXPECT_EQ(list.front(), CKM_SHA_1_HMAC);
  EXPECT_EQ(list.back(), CKM_ECDSA_SHA512);
  EXPECT_EQ(std::set<CK_MECHANISM_TYPE>(list.begin(), list.end()).size(), 41u);
  for (CK_MECHANISM_TYPE m : list) EXPECT_NE(FindMechanism(m), nullptr) << m;
  EXPECT_EQ(FindMechanism(CKM_ECDSA_SHA224), nullptr);
}

// The unit of the sizes depends on the mechanism: RSA rows count bits (512 to 4096), AES rows
// count bytes (16 to 32).
struct InfoCase {
  CK_MECHANISM_TYPE type;
  CK_ULONG min, max;
  CK_FLAGS flags;
};

// The flags are sums of the standard CKF_ bits. For example 0x2801 is CKF_HW, CKF_SIGN and
// CKF_VERIFY, and 0x62801 for CKM_RSA_PKCS adds CKF_WRAP and CKF_UNWRAP.
TEST(Mechanisms, InformationRows) {
  for (const InfoCase &c : {InfoCase{CKM_SHA256_RSA_PKCS, 512, 4096, 0x2801}, InfoCase{CKM_RSA_PKCS, 512, 4096, 0x62801},
                            InfoCase{CKM_RSA_X_509, 512, 4096, 0x62B01}, InfoCase{CKM_AES_CBC_PAD, 16, 32, 0x60301},
                            InfoCase{CKM_DES_CBC, 8, 8, 0x301}, InfoCase{CKM_SHA224_HMAC, 28, 28, 0xA801},
                            InfoCase{CKM_EC_KEY_PAIR_GEN, 112, 521, 0x10001}, InfoCase{CKM_SHA512, 64, 64, 0x401},
                            InfoCase{CKM_DES3_ECB_ENCRYPT_DATA, 16, 24, 0x80001}, InfoCase{CKM_RC4, 16, 16, 0x301},
                            InfoCase{CKM_GENERIC_SECRET_KEY_GEN, 16, 64, 0x8001}}) {
    const MechanismRow *row = FindMechanism(c.type);
    // Has to be an ASSERT, since the next lines read through the pointer.
    ASSERT_NE(row, nullptr) << c.type;
    EXPECT_EQ(row->min_key_size, c.min) << c.type;
    EXPECT_EQ(row->max_key_size, c.max) << c.type;
    EXPECT_EQ(row->flags, c.flags) << c.type;
  }
}

// Mechanisms that name no hash still get one: SHA-1 for the two plain RSA forms, SHA-512 for plain
// ECDSA. A mechanism that does not sign or hash gives 0.
TEST(Mechanisms, SignVerifyHash) {
  struct Case {
    CK_MECHANISM_TYPE m;
    uint32_t alg;
  };
  for (const Case &c : {Case{CKM_RSA_PKCS, ALG_SHA1}, Case{CKM_RSA_X_509, ALG_SHA1}, Case{CKM_MD5_RSA_PKCS, ALG_MD5},
                        Case{CKM_SHA256, ALG_SHA2_256}, Case{CKM_ECDSA_SHA384, ALG_SHA2_384},
                        Case{CKM_ECDSA, ALG_SHA2_512}, Case{CKM_SHA224_RSA_PKCS, ALG_SHA2_224},
                        Case{CKM_ECDSA_SHA224, ALG_SHA2_224}, Case{CKM_SHA224_HMAC, ALG_HMAC_SHA2_224},
                        Case{CKM_SHA384_HMAC, ALG_HMAC_SHA2_384}, Case{CKM_AES_CBC, 0}}) {
    EXPECT_EQ(Mech2SignVerifyAlgId(c.m), c.alg) << c.m;
  }
}

// Lengths are in bits for RSA and bytes for the symmetric keys. One that fits no key size falls
// back to a default instead of failing: RSA 1000 becomes 2048, AES 20 becomes 256 and a generic
// secret of 33 becomes HMAC with SHA-1. Only a mechanism that generates no key gives 0.
TEST(Mechanisms, GenerationAlgorithm) {
  struct Case {
    CK_MECHANISM_TYPE m;
    CK_ULONG len;
    uint32_t alg;
  };
  for (const Case &c :
       {Case{CKM_RSA_PKCS_KEY_PAIR_GEN, 1152, ALG_RSA_1152}, Case{CKM_RSA_PKCS_KEY_PAIR_GEN, 8192, ALG_RSA_8192},
        Case{CKM_RSA_PKCS_KEY_PAIR_GEN, 1000, ALG_RSA_2048}, Case{CKM_AES_KEY_GEN, 16, ALG_AES_128},
        Case{CKM_AES_KEY_GEN, 20, ALG_AES_256}, Case{CKM_DES3_KEY_GEN, 16, ALG_3DES_112},
        Case{CKM_DES3_KEY_GEN, 8, ALG_3DES_168}, Case{CKM_DES2_KEY_GEN, 24, ALG_3DES_112},
        Case{CKM_GENERIC_SECRET_KEY_GEN, 28, ALG_HMAC_SHA2_224}, Case{CKM_GENERIC_SECRET_KEY_GEN, 33, ALG_HMAC_SHA1},
        Case{CKM_EC_KEY_PAIR_GEN, 256, ALG_ECC_SECP521R1}, Case{CKM_RC4_KEY_GEN, 0, ALG_ARC4},
        Case{CKM_SHA256, 32, 0}}) {
    EXPECT_EQ(CalculateAlgId(c.m, c.len), c.alg) << c.m << "/" << c.len;
  }
}

// Unlike CalculateAlgId, a generic secret whose length matches no HMAC gives 0 here, as 40 and 100
// show. RSA and AES keep their fallbacks, so 100 bits still means RSA 2048.
TEST(Mechanisms, KeyTypeAlgorithm) {
  struct Case {
    CK_KEY_TYPE t;
    CK_ULONG len;
    uint32_t alg;
  };
  for (const Case &c : {Case{CKK_RSA, 3072, ALG_RSA_3072}, Case{CKK_RSA, 100, ALG_RSA_2048}, Case{CKK_EC, 0, 18},
                        Case{CKK_GENERIC_SECRET, 48, ALG_HMAC_SHA2_384}, Case{CKK_GENERIC_SECRET, 40, 0},
                        Case{CKK_GENERIC_SECRET, 100, 0}, Case{CKK_DES2, 0, ALG_3DES_112},
                        Case{CKK_AES, 24, ALG_AES_192}, Case{CKK_AES, 1, ALG_AES_256}, Case{CKK_DSA, 0, 0}}) {
    EXPECT_EQ(KeyType2AlgId(c.t, c.len), c.alg) << c.t << "/" << c.len;
  }
}

// The ECDSA test covers signing only, so generating an EC key pair does not count, while
// CKM_ECDSA_SHA224 does even though it is not in the list.
TEST(Mechanisms, Classifiers) {
  EXPECT_TRUE(IsHmacMechanism(CKM_SHA512_HMAC));
  EXPECT_TRUE(IsHmacMechanism(0x2D1));
  EXPECT_FALSE(IsHmacMechanism(CKM_SHA512));
  EXPECT_TRUE(IsEcdsaMechanism(CKM_ECDSA));
  EXPECT_TRUE(IsEcdsaMechanism(CKM_ECDSA_SHA224));
  EXPECT_FALSE(IsEcdsaMechanism(CKM_EC_KEY_PAIR_GEN));
  // The plain id of a key pair counts as asymmetric but not as public; only the id wrapped in
  // ALG_PUBLIC does. The two answers must not be mixed up.
  for (uint32_t id : {ALG_RSA_2048, ALG_ECC_SECP112R1, ALG_ECC_BRAINPOOL_P512T1, ALG_EC_X448}) {
    EXPECT_TRUE(IsAsymmetricAlgId(id)) << id;
    EXPECT_FALSE(IsPublicKeyAlgId(id)) << id;
    EXPECT_TRUE(IsPublicKeyAlgId(ALG_PUBLIC(id))) << id;
  }
  // Wrapping is not enough on its own: ALG_PUBLIC around an id that is not asymmetric must still
  // be refused, so the id inside has to be checked too.
  for (uint32_t id : {ALG_AES_128, ALG_HMAC_SHA1, ALG_OBJ_FILE, 52u, 200u}) {
    EXPECT_FALSE(IsAsymmetricAlgId(id)) << id;
    EXPECT_FALSE(IsPublicKeyAlgId(ALG_PUBLIC(id))) << id;
  }
}

}  // namespace
