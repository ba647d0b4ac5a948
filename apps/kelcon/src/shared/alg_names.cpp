// Display names and sizes of algorithm ids.
#include "shared/alg_names.h"

#include <deque>
#include <string>
#include <vector>

#include "qelvo_common/alg.h"
#include "qelvolib.h"

namespace kelcon {

namespace {

// Turns numeric algorithm ids into display names and answers a few short questions about an id,
// such as its size in bits. Fixed row lists are joined into one table on first use, and the RSA
// and curve rows are added a second time as public forms, with a flag set in the id and " pub"
// after the name. Lookups and the row accessors share that table, which stays unchanged once
// built. The order of the lists matters, because an id may occur in several rows and the last one
// decides.
constexpr AlgNameRow kSymmetricRows[] = {
    {0, "invalid"}, {1, "des"}, {2, "3des112"}, {3, "3des168"}, {91, "desx"},
    {7, "aes128"},  {8, "aes192"}, {9, "aes256"}, {10, "arc4"},
};

constexpr AlgNameRow kRsaRows[] = {
    {4, "rsa512"},    {5, "rsa1024"},   {6, "rsa2048"},   {11, "rsa4096"},
    {121, "rsa1152"}, {122, "rsa1408"}, {123, "rsa1984"}, {124, "rsa8192"},
    {126, "rsa2304"}, {127, "rsa2560"}, {128, "rsa2816"}, {129, "rsa3072"},
};

// Curves, Edwards and Montgomery keys: the rows that also have a public form. prime192v1 and
// prime256v1 are the SEC 2 curves 26 and 30 under their X9.62 names.
constexpr AlgNameRow kCurveRows[] = {
    {18, "secp112r1"},        {19, "secp112r2"},        {20, "secp128r1"},        {21, "secp128r2"},
    {22, "secp160k1"},        {23, "secp160r1"},        {24, "secp160r2"},        {25, "secp192k1"},
    {26, "secp192r1"},        {27, "secp224k1"},        {28, "secp224r1"},        {29, "secp256k1"},
    {30, "secp256r1"},        {31, "secp384r1"},        {32, "secp521r1"},        {26, "prime192v1"},
    {33, "prime192v2"},       {34, "prime192v3"},       {35, "prime239v1"},       {36, "prime239v2"},
    {37, "prime239v3"},       {30, "prime256v1"},       {38, "brainpoolP160r1"},  {39, "brainpoolP160t1"},
    {40, "brainpoolP192r1"},  {41, "brainpoolP192t1"},  {42, "brainpoolP224r1"},  {43, "brainpoolP224t1"},
    {44, "brainpoolP256r1"},  {45, "brainpoolP256t1"},  {46, "brainpoolP320r1"},  {47, "brainpoolP320t1"},
    {48, "brainpoolP384r1"},  {49, "brainpoolP384t1"},  {50, "brainpoolP512r1"},  {51, "brainpoolP512t1"},
    {201, "Ed25519"},         {202, "Ed448"},           {203, "X25519"},          {204, "X448"},
};

constexpr AlgNameRow kObjectRows[] = {
    {12, "file"},       {13, "x.509"},     {14, "pkcs#7"},        {15, "crl"},
    {16, "hotp"},       {17, "go3"},       {90, "map"},           {125, "map-e"},
    {350, "publicKey"}, {351, "rsaPubKey"}, {352, "eccPubKey"},   {353, "spkiRsaPubKey"},
    {92, "hmac-md5"},   {93, "hmac-sha1"}, {97, "hmac-sha-224"},  {94, "hmac-sha-256"},
    {95, "hmac-sha-384"}, {96, "hmac-sha-512"}, {98, "hmac-sha3-224"}, {99, "hmac-sha3-256"},
    {100, "hmac-sha3-384"}, {101, "hmac-sha3-512"}, {120, "pkcs#11 map"},
};

// The last rows: they win over "invalid" and "file" for ids 0 and 12.
constexpr AlgNameRow kLastRows[] = {{0, "null"}, {12, "object"}};

// The rows hold bare pointers, either to string literals or into public_names of the same object.
// A copy of the table would still point into the strings of its source, so use it by reference.
struct NameTable {
  std::deque<std::string> public_names;  // stable storage for the " pub" names
  std::vector<AlgNameRow> rows;

  NameTable() {
    auto add = [this](const auto& list) {
      for (const AlgNameRow& row : list) rows.push_back(row);
    };
    auto add_public = [this](const auto& list) {
      for (const AlgNameRow& row : list) {
        public_names.push_back(std::string(row.name) + " pub");
        // The pointer stays valid while more names are added, because a deque does not move its
        // elements on push_back. A vector of strings could move them, and short texts such as
        // "rsa512 pub" may be stored inside the string object itself.
        rows.push_back({row.id | ALG_PUBLIC_KEY_FLAG, public_names.back().c_str()});
      }
    };
    add(kSymmetricRows);
    add(kRsaRows);
    add(kCurveRows);
    // The object rows sit between the private keys and their public forms.
    add(kObjectRows);
    add_public(kRsaRows);
    add_public(kCurveRows);
    add(kLastRows);
  }
};

const NameTable& Names() {
  // Built once, at the first call, and kept until the program ends, which is what lets callers
  // keep the returned name pointers.
  static const NameTable table;
  return table;
}

}  // namespace

// Counts rows, not distinct ids: 9 symmetric, 12 RSA, 40 curve, 23 object, 52 public and 2 last
// rows give 138. A new RSA or curve row raises it by two.
int AlgNameRowCount() { return static_cast<int>(Names().rows.size()); }
const AlgNameRow* AlgNameRows() { return Names().rows.data(); }

const char* AlgIdToName(uint32_t alg_id) {
  const char* name = "invalid";
  // The walk does not stop at the first match. Id 26 meets "secp192r1" first and "prime192v1"
  // later, so the result is "prime192v1"; id 12 ends as "object".
  for (const AlgNameRow& row : Names().rows) {
    if (row.id == alg_id) name = row.name;  // the last row with the id wins
  }
  return name;
}

uint32_t GetAlgKeyBits(uint32_t alg_id) { return 8 * qelvo::GetAlgKeyLength(alg_id); }

bool IsEdOrAlg354(uint32_t alg_id) {
  return qelvo::IsEdDsaAlg(alg_id) || qelvo::IsEdDsaPublicAlg(alg_id) || alg_id == ALG_OBJ_EDDSA_PUBKEY;
}

bool IsCertificateType(uint32_t alg_id) { return alg_id == ALG_OBJ_X509; }

}  // namespace kelcon
