// EC key helpers: the curve table against keys made by `openssl genpkey`, and the EC key information
// records against `openssl ecparam -param_enc explicit -text` and `openssl ec -text`.
#include <map>
#include <sstream>

#include "certs_fixture.h"

namespace certs_test {
namespace {

// The tests have the openssl tool make keys and curve parameters, pass the resulting DER bytes to
// the library, and compare its answers with the table's ids or with numbers taken from openssl's
// text output. Files pass between the two through the directory of the shared Pki object, so each
// test uses file names of its own. TextNumbers, Minimal and Field bring both sides to one spelling
// of hex, so that plain string comparison decides. The remaining tests feed cut, foreign or null
// input and check the error codes.
struct CurveRow {
  uint32_t alg_id;
  const char *algorithm;  // `openssl genpkey -algorithm`
  const char *curve;      // its ec_paramgen_curve, or null
};

// Ids 18 to 51 are chosen by curve name; 201 to 204 have a null curve because the algorithm alone
// fixes it, so those rows skip the check of separate parameters.
const CurveRow kCurveRows[] = {
    {18, "EC", "secp112r1"},       {19, "EC", "secp112r2"},       {20, "EC", "secp128r1"},
    {21, "EC", "secp128r2"},       {22, "EC", "secp160k1"},       {23, "EC", "secp160r1"},
    {24, "EC", "secp160r2"},       {25, "EC", "secp192k1"},       {26, "EC", "prime192v1"},
    {27, "EC", "secp224k1"},       {28, "EC", "secp224r1"},       {29, "EC", "secp256k1"},
    {30, "EC", "prime256v1"},      {31, "EC", "secp384r1"},       {32, "EC", "secp521r1"},
    {33, "EC", "prime192v2"},      {34, "EC", "prime192v3"},      {35, "EC", "prime239v1"},
    {36, "EC", "prime239v2"},      {37, "EC", "prime239v3"},      {38, "EC", "brainpoolP160r1"},
    {39, "EC", "brainpoolP160t1"}, {40, "EC", "brainpoolP192r1"}, {41, "EC", "brainpoolP192t1"},
    {42, "EC", "brainpoolP224r1"}, {43, "EC", "brainpoolP224t1"}, {44, "EC", "brainpoolP256r1"},
    {45, "EC", "brainpoolP256t1"}, {46, "EC", "brainpoolP320r1"}, {47, "EC", "brainpoolP320t1"},
    {48, "EC", "brainpoolP384r1"}, {49, "EC", "brainpoolP384t1"}, {50, "EC", "brainpoolP512r1"},
    {51, "EC", "brainpoolP512t1"}, {201, "ED25519", nullptr},     {202, "ED448", nullptr},
    {203, "X25519", nullptr},      {204, "X448", nullptr},
};

TEST(EcCurves, EveryTableRowFromOpensslKeys) {
  for (const CurveRow &row : kCurveRows) {
    SCOPED_TRACE(row.alg_id);
    const std::string tag = "curve" + std::to_string(row.alg_id);
    std::string gen = "openssl genpkey -algorithm " + std::string(row.algorithm);
    // With named_curve the key carries the curve's object identifier instead of its written-out
    // parameters, which gives the lookup an identifier to match.
    if (row.curve) gen += " -pkeyopt ec_paramgen_curve:" + std::string(row.curve) + " -pkeyopt ec_param_enc:named_curve";
    Ossl(gen + " -out " + tag + ".key && openssl pkey -in " + tag + ".key -pubout -outform DER -out " + tag + ".spki");
    const Bytes spki = ReadFile(Pki::Get().File(tag + ".spki"));
    uint32_t alg = 0;
    EXPECT_EQ(DECPubKeyDER2AlgId(spki.data(), static_cast<uint32_t>(spki.size()), &alg, 0), 0);
    EXPECT_EQ(alg, row.alg_id);
    if (row.curve) {
      Ossl("openssl ecparam -name " + std::string(row.curve) + " -outform DER -out " + tag + ".param");
      const Bytes param = ReadFile(Pki::Get().File(tag + ".param"));
      // Cleared so that the id found from the public key cannot make the parameter check pass; no
      // row has id 0.
      alg = 0;
      EXPECT_EQ(DECParam2AlgId(param.data(), static_cast<uint32_t>(param.size()), &alg, 0), 0);
      EXPECT_EQ(alg, row.alg_id);
    }
  }
}

TEST(EcCurves, ParametersMustMatchExactlyAndScansStayInBounds) {
  const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  // 99 is no id of the table, so a call that leaves the output untouched is noticed.
  uint32_t alg = 99;
  EXPECT_EQ(DECParam2AlgId(p256.data(), static_cast<uint32_t>(p256.size()), &alg, 0), 0);
  EXPECT_EQ(alg, 30u);
  Bytes longer = p256;
  // The identifier's own length byte still says 8, so a comparison of the first ten bytes alone
  // would accept this input. The call must count the eleventh byte, and must also reset alg from
  // 30 to 0.
  longer.push_back(0x00);
  EXPECT_EQ(DECParam2AlgId(longer.data(), static_cast<uint32_t>(longer.size()), &alg, 0), D_BAD_DATA);
  EXPECT_EQ(alg, 0u);

  // Keys cut at every length: each scan and comparison must stop at the end of what is given (heap
  // copies of the exact size let AddressSanitizer see any read beyond).
  Ossl("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out cut.key && "
      "openssl pkey -in cut.key -pubout -outform DER -out cut.spki && "
      "openssl genpkey -algorithm ED448 | openssl pkey -pubout -outform DER -out cut-ed.spki");
  for (const char *file : {"cut.spki", "cut-ed.spki"}) {
    const Bytes whole = ReadFile(Pki::Get().File(file));
    for (size_t n = 0; n < 40 && n < whole.size(); ++n) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[n + 1]);
      memcpy(exact.get(), whole.data(), n);
      // Set again for each length, or the 0 left by one refusal would satisfy the check of the
      // next.
      alg = 99;
      const int32_t rv = DECPubKeyDER2AlgId(exact.get(), static_cast<uint32_t>(n), &alg, 0);
      // Both results are allowed because a prefix can already hold the whole algorithm identifier
      // while the key bits are missing. What is fixed is that a refusal clears alg.
      EXPECT_TRUE(rv == 0 || rv == D_BAD_DATA);
      if (rv == D_BAD_DATA) {
        EXPECT_EQ(alg, 0u);
      }
    }
  }
  // The EC key identifier as the very last bytes: no curve follows, and nothing beyond is read.
  const Bytes tail = {0x30, 0x0B, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  EXPECT_EQ(DECPubKeyDER2AlgId(tail.data(), static_cast<uint32_t>(tail.size()), &alg, 0), D_BAD_DATA);
  // The identifier announces three bytes and only two follow, so comparing the third would read
  // past the end.
  const Bytes ed_tail = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65};
  EXPECT_EQ(DECPubKeyDER2AlgId(ed_tail.data(), static_cast<uint32_t>(ed_tail.size()), &alg, 0), D_BAD_DATA);
  // A null pointer with a non-zero length is a caller's error, reported differently from malformed
  // bytes.
  EXPECT_EQ(DECPubKeyDER2AlgId(nullptr, 10, &alg, 0), D_INVALID_PARAM);
}

// The hex numbers of `openssl ... -text` output: label -> hex (leading zero bytes dropped, upper case).
std::map<std::string, std::string> TextNumbers(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string label;
  for (std::string line; std::getline(lines, line);) {
    // Labels start in the first column and hex dumps are indented. An empty line falls through to
    // the digit loop, adds nothing and keeps the current label.
    if (!line.empty() && line[0] != ' ') {
      label = line.substr(0, line.find(':'));
      const size_t hex = line.find("(0x");
      // Small numbers stand on the label's own line: "Cofactor:  1 (0x1)" gives "1", which the
      // padding below turns into "01".
      if (hex != std::string::npos) out[label] = line.substr(hex + 3, line.find(')', hex) - hex - 3);
      continue;
    }
    // The label outlives the line, so a number spread over several dump lines is joined;
    // "00:a1:b2" adds "00A1B2", the separators being skipped.
    for (char c : line)
      if (isxdigit(static_cast<unsigned char>(c))) out[label] += static_cast<char>(toupper(c));
  }
  // Drops the zero byte printed before a number whose top bit is set: "00FF" becomes "FF". The
  // size test keeps one "00", so zero does not become empty.
  for (auto &[k, v] : out) {
    while (v.size() > 2 && v.compare(0, 2, "00") == 0) v.erase(0, 2);
    if (v.size() % 2) v.insert(0, "0");
  }
  return out;
}

// A hex number without its leading zero bytes: the records hold numbers at their own length, while a
// point's coordinates in OpenSSL's text keep the field's width.
std::string Minimal(std::string hex) {
  while (hex.size() > 2 && hex.compare(0, 2, "00") == 0) hex.erase(0, 2);
  // A zero coordinate stays "00", and an empty string stays empty.
  return hex;
}

// In the hex form the record holds characters and len counts them; in the binary form it holds
// bytes, converted here. One expected string thus serves both forms.
std::string Field(const EC_NUMBER &n, uint32_t form) {
  return form == EC_INFO_HEX ? std::string(reinterpret_cast<const char *>(n.value), n.len)
                             : qelvo_test::Hex(n.value, n.len, true);
}

TEST(EcKeyInfo, RecordsMatchOpensslText) {
  for (const char *curve : {"prime256v1", "brainpoolP256r1"}) {
    SCOPED_TRACE(curve);
    const std::string tag = std::string("info-") + curve;
    Ossl("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + std::string(curve) + " -out " + tag + ".key");
    Ossl("openssl pkey -in " + tag + ".key -pubout -outform DER -out " + tag + ".spki");
    Ossl("openssl ec -in " + tag + ".key -outform DER -out " + tag + ".ecpriv");
    auto params = TextNumbers(Ossl("openssl ecparam -name " + std::string(curve) + " -param_enc explicit -text -noout"));
    auto key = TextNumbers(Ossl("openssl ec -in " + tag + ".key -text -noout"));
    const std::string gen = params["Generator (uncompressed)"];
    const std::string pub = key["pub"];
    // The point is "04", then X, then Y. For these 256-bit curves that is 130 digits, so half is
    // 64: X starts at digit 2 and Y at digit 66.
    const size_t half = (gen.size() - 2) / 2;
    const Bytes spki = ReadFile(Pki::Get().File(tag + ".spki"));
    const Bytes ecpriv = ReadFile(Pki::Get().File(tag + ".ecpriv"));
    for (uint32_t form : {EC_INFO_BINARY, EC_INFO_HEX}) {
      // A fresh record for each form, so values left by the binary pass cannot satisfy the hex
      // pass.
      auto info = std::make_unique<EC_KEY_INFO>();
      ASSERT_EQ(DECPublicKey2Info(spki.data(), static_cast<uint32_t>(spki.size()), 0, info.get(), form, 0), 0);
      EXPECT_EQ(info->field_type, EC_FIELD_PRIME);
      EXPECT_EQ(Field(info->p, form), params["Prime"]);
      EXPECT_EQ(Field(info->a, form), params["A"]);
      EXPECT_EQ(Field(info->b, form), params["B"]);
      EXPECT_EQ(Field(info->order, form), params["Order"]);
      EXPECT_EQ(Field(info->cofactor, form), params["Cofactor"]);
      EXPECT_EQ(Field(info->gx, form), Minimal(gen.substr(2, half)));
      EXPECT_EQ(Field(info->gy, form), Minimal(gen.substr(2 + half)));
      // The key is new on each run, and about one coordinate in 256 begins with a zero byte;
      // without Minimal the test would then fail now and then.
      EXPECT_EQ(Field(info->public_x, form), Minimal(pub.substr(2, half)));
      EXPECT_EQ(Field(info->public_y, form), Minimal(pub.substr(2 + half)));

      auto priv = std::make_unique<EC_PRIVATE_KEY_INFO>();
      ASSERT_EQ(DECPrivateKey2Info(ecpriv.data(), static_cast<uint32_t>(ecpriv.size()), 0, priv.get(), form, 0), 0);
      EXPECT_EQ(Field(priv->p, form), params["Prime"]);
      // No Minimal is needed, as TextNumbers has already dropped the leading zero bytes.
      EXPECT_EQ(Field(priv->private_value, form), key["priv"]);
    }
    // Form 3: the uncompressed point inside a DER OCTET STRING.
    EC_POINT_INFO point{};
    // The form decides the type of the output argument: here an EC_POINT_INFO, not an EC_KEY_INFO.
    ASSERT_EQ(DECPublicKey2Info(spki.data(), static_cast<uint32_t>(spki.size()), 0, &point, EC_INFO_POINT, 0), 0);
    // Two header bytes and the 65-byte point make 67. This must hold before the bytes are indexed
    // below.
    ASSERT_EQ(point.point_len, 2 + pub.size() / 2);
    // This 0x04 is the OCTET STRING tag; the point's own 0x04 marker comes at index 2 and is
    // compared as part of pub.
    EXPECT_EQ(point.point[0], 0x04);
    EXPECT_EQ(qelvo_test::Hex(point.point + 2, point.point_len - 2, true), pub);
    // The library allocates the point, and the caller releases it with DFree.
    DFree(point.point);
  }
}

TEST(EcKeyInfo, BadKeysAndFormsAreRefused) {
  Ossl("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | openssl pkey -pubout -outform DER -out rsa.spki");
  Ossl("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out bad.key && "
      "openssl pkey -in bad.key -pubout -outform DER -out bad.spki");
  const Bytes rsa = ReadFile(Pki::Get().File("rsa.spki"));
  const Bytes ec = ReadFile(Pki::Get().File("bad.spki"));
  // Five bytes short, so the outer DER length promises more than is there.
  const Bytes cut(ec.begin(), ec.begin() + static_cast<long>(ec.size() - 5));
  auto info = std::make_unique<EC_KEY_INFO>();
  auto priv = std::make_unique<EC_PRIVATE_KEY_INFO>();
  // A well-formed key of another algorithm, a truncated EC key and plain text must all give the
  // same code.
  for (const Bytes &bad : {rsa, cut, B("garbage")}) {
    EXPECT_EQ(DECPublicKey2Info(bad.data(), static_cast<uint32_t>(bad.size()), 0, info.get(), EC_INFO_BINARY, 0),
              D_INVALID_KEY);
    EXPECT_EQ(DECPrivateKey2Info(bad.data(), static_cast<uint32_t>(bad.size()), 0, priv.get(), EC_INFO_BINARY, 0),
              D_INVALID_KEY);
  }
  // The key is valid here, so only the form, which is none of the three used above, can cause the
  // refusal.
  EXPECT_EQ(DECPublicKey2Info(ec.data(), static_cast<uint32_t>(ec.size()), 0, info.get(), 4, 0), D_INVALID_PARAM);
  // The point form exists for public keys only. These bytes are no private key either, so
  // D_INVALID_PARAM shows that the form is judged before the key.
  EXPECT_EQ(DECPrivateKey2Info(ec.data(), static_cast<uint32_t>(ec.size()), 0, priv.get(), EC_INFO_POINT, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(DECPublicKey2Info(ec.data(), static_cast<uint32_t>(ec.size()), 0, nullptr, EC_INFO_BINARY, 0),
            D_INVALID_PARAM);
}

}  // namespace
}  // namespace certs_test
