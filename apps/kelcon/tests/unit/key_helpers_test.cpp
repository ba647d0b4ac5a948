// The shared routines of the key and object screens: algorithm names and sizes, the pickers, the
// hexadecimal and password readers, the output of result bytes, the date filter and the permission
// texts. Input comes from text, output is captured.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console_io.h"
#include "objects/permissions.h"
#include "options.h"
#include "shared/alg_names.h"
#include "shared/key_readers.h"
#include "shared/object_lists.h"
#include "shared/output.h"
#include "shared/pickers.h"
#include "term.h"

namespace kelcon {
namespace {

// Runs the helpers shared by the key screens against tables of typed input and expected results.
// The ConsoleKeyReaders fixture saves the global options, captures both output streams and puts
// the options back at the end, so a test may switch firmware flags freely. Feed supplies the
// keystrokes for the readers that follow it. The first call of Out or Err ends both captures, so
// everything whose text is checked must have run by then. The date, permission text and list
// helpers are tested without the fixture.
TEST(ConsoleAlgNames, NamesAndBits) {
  const struct {
    uint32_t id;
    const char* name;
    uint32_t bits;
  } cases[] = {
      {0, "null", 0},                 {12, "object", 0},           {9999, "invalid", 0},
      {26, "prime192v1", 192},        {30, "prime256v1", 256},     {0x8000001E, "prime256v1 pub", 256},
      {0x80000004, "rsa512 pub", 512}, {0x800000CC, "X448 pub", 448}, {7, "aes128", 128},
      {6, "rsa2048", 2048},           {10, "arc4", 128},           {3, "3des168", 192},
      {1, "des", 64},                 {91, "desx", 192},           {32, "secp521r1", 528},
      {201, "Ed25519", 256},          {94, "hmac-sha-256", 256},   {120, "pkcs#11 map", 0},
      {13, "x.509", 0},               {353, "spkiRsaPubKey", 0},   {126, "rsa2304", 2304},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(AlgIdToName(c.id), c.name) << c.id;
    EXPECT_EQ(GetAlgKeyBits(c.id), c.bits) << c.id;
  }
  EXPECT_EQ(AlgNameRowCount(), 138);
  EXPECT_TRUE(IsEdOrAlg354(202));
  // 0x800000C9 is 201 with the top bit set, the form that the name table above shows as the " pub"
  // variant of an algorithm. The check has to give the same answer for both forms.
  EXPECT_TRUE(IsEdOrAlg354(0x800000C9));
  EXPECT_TRUE(IsEdOrAlg354(354));
  EXPECT_FALSE(IsEdOrAlg354(203));
}

class ConsoleKeyReaders : public testing::Test {
 protected:
  void Feed(const std::string& text) { term::UseInputTextForTests(text); }
  void SetUp() override {
    // Options() gives access to one shared object, so a copy is kept here. Without it, a flag set
    // by one test would change the menus seen by the next.
    saved_ = Options();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    Finish();
    Options() = saved_;
  }
  void Finish() {
    // Each capture can be fetched only once. The flag lets Out, Err and TearDown call this in any
    // order, and both streams are fetched together so that neither stays redirected.
    if (finished_) return;
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    finished_ = true;
  }
  const std::string& Out() {
    Finish();
    return out_;
  }
  const std::string& Err() {
    Finish();
    return err_;
  }

 private:
  ConsoleOptions saved_;
  bool finished_ = false;
  std::string out_, err_;
};

TEST_F(ConsoleKeyReaders, MappedPickers) {
  const struct {
    const char* what;
    // The pickers share one signature, which lets a single loop drive all of them.
    bool (*pick)(uint32_t*);
    bool ecx;
    const char* typed;
    bool chosen;
    uint32_t alg_id;
  } cases[] = {
      {"RSA 9 is 2304 bits", ChooseRsaKeySize, false, "9\n", true, 126},
      {"RSA 6", ChooseRsaKeySize, false, "6\n", true, 6},
      {"RSA 13", ChooseRsaKeySize, false, "13\n", false, 0},
      {"HMAC SHA3-512 with 4.0", ChooseHmacKeyType, true, "10\n", true, 101},
      {"HMAC 7 before 4.0", ChooseHmacKeyType, false, "7\n", false, 0},
      {"HMAC SHA-224", ChooseHmacKeyType, false, "3\n", true, 97},
      {"X448", ChooseEcxKeyType, true, "4\n", true, 204},
      {"ENTER", ChooseEcxKeyType, true, "\n", false, 0},
  };
  for (const auto& c : cases) {
    // Set for each case because the flag changes the length of a list: with it the HMAC picker
    // accepts entry 10, without it entry 7 is already past the end.
    Options().fw_ecx_keys = c.ecx;
    Feed(c.typed);
    uint32_t alg_id = 0;
    EXPECT_EQ(c.pick(&alg_id), c.chosen) << c.what;
    // The number typed is a position in the list, not an algorithm id: RSA entry 9 gives 126,
    // while entry 6 happens to give id 6. A refused choice leaves the 0 set before the call.
    EXPECT_EQ(alg_id, c.alg_id) << c.what;
  }
  EXPECT_NE(Out().find("Size (bits) :\n 1 - 512\n 2 - 1024\n"), std::string::npos) << Out();
  EXPECT_NE(Err().find("Operation cancelled!"), std::string::npos);
}

TEST_F(ConsoleKeyReaders, HashPickerLengthByFirmwareAndCurveFlag) {
  // Ten entries need both the firmware flag and a curve argument of 0; any other combination gives
  // six.
  const struct {
    bool ecx;
    int curve;
    int entries;
  } cases[] = {{true, 0, 10}, {true, 1, 6}, {false, 0, 6}, {false, 1, 6}};
  for (const auto& c : cases) {
    Options().fw_ecx_keys = c.ecx;
    // Each case types the last valid number and then the one after it, "10" and "11" or "6" and
    // "7", so the two calls pin the exact length of the list.
    Feed(std::to_string(c.entries) + "\n" + std::to_string(c.entries + 1) + "\n");
    uint32_t alg_id = 0;
    EXPECT_TRUE(ChooseHashAlgorithm(&alg_id, c.curve)) << c.entries;
    // The last entry differs with the length: the long list ends in SHA3-512, the short one in
    // SHA2-512.
    EXPECT_EQ(alg_id, c.entries == 10 ? ALG_SHA3_512 : ALG_SHA2_512);
    EXPECT_FALSE(ChooseHashAlgorithm(&alg_id, c.curve));  // one past the list
  }
}

TEST_F(ConsoleKeyReaders, EllipticCurvePicker) {
  // The first number picks the curve family and the second a curve in that family's own list.
  // Brainpool asks one more question: for entry 7, 'y' gives the t1 curve, id 51, and ENTER the r1
  // curve, id 50. A number outside either list cancels the whole choice and is not asked again.
  const struct {
    const char* typed;
    int result;
    uint32_t alg_id;
  } cases[] = {
      {"4\n1\n", kCurveChosen, 33},       // ISO X9.62 192: prime192v2
      {"4\n2\n", kCurveChosen, 35},       // prime239v1
      {"2\n4\n", kCurveChosen, 29},       // SecG Koblitz 256: secp256k1
      {"5\n7\ny\n", kCurveChosen, 51},    // brainpoolP512t1
      {"5\n7\n\n", kCurveChosen, 50},     // brainpoolP512r1
      {"1\n8\n", kCurveChosen, 32},
      {"3\n3\n", kCurveCancelled, 0},     // NIST Random has only 384 and 521
      {"6\n", kCurveCancelled, 0},
      {"\n", kCurveCancelled, 0},
  };
  for (const auto& c : cases) {
    Feed(c.typed);
    uint32_t alg_id = 0;
    EXPECT_EQ(ChooseEccCurve(&alg_id), c.result) << c.typed;
    EXPECT_EQ(alg_id, c.alg_id) << c.typed;
  }
  EXPECT_NE(Out().find(" 1 - 384                   2 - 521                     \n"), std::string::npos) << Out();
  EXPECT_NE(Out().find(" 4 - ISO X9.62             5 - Brainpool               \n"), std::string::npos);
}

TEST_F(ConsoleKeyReaders, HexBytesTakeExactlyTheirDigits) {
  // n bytes take exactly 2n digits. A refused line is asked again, and the empty line after it in
  // most cases is what ends the call with 1.
  const struct {
    const char* typed;
    size_t n;
    int result;
    const char* bytes;  // hex of the n bytes after the call (they start as 0xEE)
    int refusals;
  } cases[] = {
      {"0A1b2C\n", 3, 0, "0a1b2c", 0},
      {"ABC\n\n", 3, 1, "eeeeee", 1},          // odd length: refused, never zero-filled
      {"0G\n\n", 1, 1, "ee", 1},               // not a hex digit
      {"0A1B\n\n", 3, 1, "eeeeee", 1},         // too short
      {"0A1B2C3D\n0a0b0c\n", 3, 0, "0a0b0c", 1},  // too long, then right
      {"\n", 3, 1, "eeeeee", 0},
      {"", 3, 1, "eeeeee", 0},
  };
  for (const auto& c : cases) {
    Feed(c.typed);
    uint8_t bytes[8];
    // Zeros would hide a partial write, since zero is a plausible key byte. With the 0xEE marker,
    // a refused line that had stored even one byte would show up in the comparison.
    std::memset(bytes, 0xEE, sizeof bytes);
    EXPECT_EQ(ReadHexBytes("", bytes, c.n), c.result) << c.typed;
    char hex[17] = {};
    for (size_t i = 0; i < c.n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    EXPECT_STREQ(hex, c.bytes) << c.typed;
  }
  // 63 digits for a 32-byte key, then a good one.
  Feed(std::string(63, 'a') + "\n" + std::string(64, 'b') + "\n");
  uint8_t key[32] = {};
  EXPECT_EQ(ReadHexBytes("", key, sizeof key), 0);
  EXPECT_EQ(key[0], 0xBB);
  EXPECT_EQ(key[31], 0xBB);
  size_t refusals = 0;
  for (size_t at = Err().find("Invalid input."); at != std::string::npos; at = Err().find("Invalid input.", at + 1)) {
    ++refusals;
  }
  // Four refusals come from the table and one from the 63 digits. They are counted once, after all
  // cases, because reading the error text ends its capture.
  EXPECT_EQ(refusals, 5u) << Err();
  EXPECT_NE(Err().find("Must be 64 hexadecimal characters"), std::string::npos);
}

TEST_F(ConsoleKeyReaders, HexBytesOfVariableLength) {
  Feed("0102\n");
  uint8_t bytes[4] = {};
  // The count goes in as the capacity in bytes and comes out as the bytes stored, while digits
  // receives the number of characters: "0102" gives 2 and 4.
  size_t count = sizeof bytes, digits = 0;
  EXPECT_EQ(ReadHexBytesVar("", bytes, &count, &digits), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(digits, 4u);
  EXPECT_EQ(bytes[1], 0x02);
  Feed("012\n0102030405\n\n");  // odd, then longer than four bytes
  // The call above lowered the count to 2, so the capacity must be set again. When the reader is
  // cancelled, the count stays at the capacity, so the result has to be checked before it is used.
  count = sizeof bytes;
  EXPECT_EQ(ReadHexBytesVar("", bytes, &count, &digits), 1);
  EXPECT_EQ(count, sizeof bytes);
}

TEST_F(ConsoleKeyReaders, NumbersAndExportable) {
  int32_t value = 7;
  Feed("\n");
  EXPECT_EQ(ReadDecimal("n: ", &value), 1);
  EXPECT_EQ(value, 7);
  // Reading stops at the first character that is not a digit: "42x" is accepted as 42.
  Feed("42x\n");
  EXPECT_EQ(ReadDecimal("n: ", &value), 0);
  EXPECT_EQ(value, 42);
  uint32_t hex = 9;
  Feed("0x1f\n");
  EXPECT_EQ(ReadHexNumber("h: ", &hex), 0);
  EXPECT_EQ(hex, 0x1Fu);
  // Text without a hexadecimal digit still returns 0 and leaves the number as it was, here the
  // 0x1F of the call before. Only the value shows that nothing was read.
  Feed("zz\n");
  EXPECT_EQ(ReadHexNumber("h: ", &hex), 0);
  EXPECT_EQ(hex, 0x1Fu);

  // A yes sets bit 0 and keeps the others, 0x800 | 1 = 0x801, so the flags can be built up over
  // several questions. ENTER means no and adds nothing.
  uint32_t flags = 0x800;
  Feed("y\n");
  AskExportable(&flags);
  EXPECT_EQ(flags, 0x801u);
  flags = 0;
  Feed("\n");
  AskExportable(&flags);
  EXPECT_EQ(flags, 0u);
  EXPECT_NE(Out().find("Exportable (y/[n]):"), std::string::npos);
}

TEST_F(ConsoleKeyReaders, PasswordWithConfirmation) {
  // The minimum applies to the first entry: with 3, "ab" is asked again before any confirmation.
  // Ctrl+C at either prompt gives the interrupted result, which differs from the one for an empty
  // entry. Whenever the call does not succeed, the password stays empty.
  const struct {
    const char* typed;
    size_t minimum;
    int result;
    const char* password;
  } cases[] = {
      {"abc\rabc\r", 1, kPasswordDone, "abc"},
      {"\r", 1, kPasswordEmpty, ""},
      {"ab\rabcd\rabcd\r", 3, kPasswordDone, "abcd"},  // too short: asked again
      {"abc\rabd\r", 1, kPasswordDiffers, ""},
      {"abc\r\r", 1, kPasswordDiffers, ""},            // an empty confirmation differs
      {"ab\x03", 1, kPasswordInterrupted, ""},
      {"abc\rab\x03", 1, kPasswordInterrupted, ""},
  };
  for (const auto& c : cases) {
    Feed(c.typed);
    char dest[129] = {};
    EXPECT_EQ(ReadPasswordConfirmed(dest, "Password: ", sizeof dest, c.minimum), c.result) << c.typed;
    EXPECT_STREQ(dest, c.password) << c.typed;
  }
  // Four bytes leave room for three characters, which is the 3 named in the error message. The
  // matching six-character entries are refused, not cut.
  Feed("abcdef\rabcdef\r");
  char small[4] = {};
  EXPECT_EQ(ReadPasswordConfirmed(small, "Password: ", sizeof small, 1), kPasswordTooLong);
  EXPECT_STREQ(small, "");
  EXPECT_NE(Err().find("Password differs from confirmation!"), std::string::npos);
  EXPECT_NE(Err().find("Invalid password length! Must be: 3"), std::string::npos);
  EXPECT_EQ(Out().find("abc"), std::string::npos);  // no echo
}

TEST_F(ConsoleKeyReaders, OutputOnScreen) {
  uint8_t data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i);
  // An empty path selects the screen, so there is one ENTER for each of the four calls.
  Feed("\n\n\n\n");
  EXPECT_EQ(OutputBufferDefault(data, sizeof data, kPrintHexDump), 0);
  EXPECT_EQ(OutputBufferDefault(data, 3, kPrintHex), 0);
  const uint8_t text[] = {'a', 'b', 'c'};
  EXPECT_EQ(OutputBufferDefault(text, sizeof text, kPrintChars), 0);
  EXPECT_EQ(OutputBufferDefault(data, 3, 9), 1);
  // The dump puts sixteen bytes on a line with a wider gap after the eighth; twenty bytes give one
  // full line and one of four.
  EXPECT_NE(Out().find("Output File (local) (ENTER to dump on screen) : \n"
                       "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F \n10 11 12 13 \n"),
            std::string::npos)
      << Out();
  EXPECT_NE(Out().find("\n000102\n"), std::string::npos);
  EXPECT_NE(Out().find("\nabc"), std::string::npos);
  EXPECT_NE(Err().find("Invalid print type."), std::string::npos);
}

TEST_F(ConsoleKeyReaders, OutputToAFile) {
  char dir[] = "/tmp/kelcon_unit_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string plain = std::string(dir) + "/plain.bin";
  const std::string secret = std::string(dir) + "/secret.bin";
  const uint8_t data[] = {1, 2, 3};
  // One path for each of the three calls below, in order; the last lies in a folder that does not
  // exist and must make its call return 1.
  Feed(plain + "\n" + secret + "\n" + std::string(dir) + "/missing/x.bin\n");
  EXPECT_EQ(OutputBuffer(nullptr, data, sizeof data, kPrintHexDump), 0);
  EXPECT_EQ(OutputBuffer("Where: ", data, sizeof data, kPrintNone, true), 0);
  EXPECT_EQ(OutputBuffer(nullptr, data, sizeof data, kPrintHex), 1);
  struct stat st{};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3);
  ASSERT_EQ(stat(plain.c_str(), &st), 0);
  // The file holds the 3 raw bytes although a hex dump was asked for: the print type shapes only
  // what goes to the screen.
  EXPECT_EQ(st.st_size, 3);
  // A path too long is refused, never cut into the path of another file.
  Feed(std::string(dir) + "/" + std::string(5000, 'p') + "\n");
  EXPECT_EQ(OutputBuffer(nullptr, data, sizeof data, kPrintHex), 1);
  EXPECT_NE(Err().find("Invalid path length. Must be at most 4095 characters."), std::string::npos);
  EXPECT_NE(Out().find("Output File (local): "), std::string::npos);  // print type 4 has its own prompt
  // The caller's own prompt is not shown for the call with kPrintNone, even though it was passed.
  EXPECT_EQ(Out().find("Where: "), std::string::npos);
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(ConsoleDateFilter, Forms) {
  // Parts left out are filled according to the mode: the end mode takes the last month or day, the
  // start mode the first. So "2020/02" ends on the 29th and "2019/02" on the 28th. A month is two
  // digits or a three-letter name in either case, a day is two digits. The expected months count
  // from 0, as in struct tm.
  const struct {
    const char* text;
    int mode;
    int result;
    int year, month, day;
  } cases[] = {
      {"2021", kDateEnd, 0, 2021, 11, 31},     {"2021", kDateStart, 0, 2021, 0, 1},
      {"2020/02", kDateEnd, 0, 2020, 1, 29},   {"2019/02", kDateEnd, 0, 2019, 1, 28},
      {"2020/02", kDateStart, 0, 2020, 1, 1},  {"2020-FEB-03", kDateStart, 0, 2020, 1, 3},
      {"2020/04/30", kDateEnd, 0, 2020, 3, 30}, {"2020-dec", kDateEnd, 0, 2020, 11, 31},
      {"2020/2/03", kDateStart, -1, 0, 0, 0},  {"202", kDateStart, -1, 0, 0, 0},
      {"20201", kDateStart, -1, 0, 0, 0},      {"2020/02/03/04", kDateStart, -1, 0, 0, 0},
      {"2020-Foo", kDateStart, -1, 0, 0, 0},   {"2020/02/3", kDateStart, -1, 0, 0, 0},
      {"20/02/2020", kDateStart, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    struct tm date{};
    EXPECT_EQ(ParseDateFilter(c.text, &date, c.mode), c.result) << c.text;
    // The date is not compared for refused text, so nothing is promised about its fields after -1.
    if (c.result != 0) continue;
    EXPECT_EQ(date.tm_year + 1900, c.year) << c.text;
    EXPECT_EQ(date.tm_mon, c.month) << c.text;
    EXPECT_EQ(date.tm_mday, c.day) << c.text;
    EXPECT_EQ(date.tm_hour, 0);
  }
}

TEST(ConsolePermissionTexts, PartitionPermissions) {
  EXPECT_STREQ(PartitionPermissionsText(0x1F), "Read, Export, Destroy, Block, Partition Remove");
  EXPECT_STREQ(PartitionPermissionsText(0), "None");  // also after a call with bits set
  EXPECT_STREQ(PartitionPermissionsText(6), "Read, Export");
  // 0x20 lies outside the five named bits 0x1F. Unknown bits add no text, so a mask made only of
  // them reads like 0.
  EXPECT_STREQ(PartitionPermissionsText(0x20), "None");
}

TEST(ConsolePermissionTexts, RightsAsAnEnglishList) {
  const struct {
    // Only the last two names are joined by "and", with no comma before it.
    std::vector<std::string> names;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{"Create"}, "Create"},
      {{"Create", "Update"}, "Create and Update"},
      {{"Create", "Delete", "Update"}, "Create, Delete and Update"},
      {{"Create", "Delete", "Read", "Update"}, "Create, Delete, Read and Update"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinAsEnglishList(c.names), c.text);
}

TEST_F(ConsoleKeyReaders, ObjectPermissionQuestions) {
  // The first answer sets 4 and the second 1. Reading, bit 2, is asked separately only when both
  // were refused, so the first two cases need three answers and the others four. The last question
  // sets 8.
  const struct {
    const char* typed;
    uint32_t bits;
    bool read_asked;
  } cases[] = {
      {"y\nn\ny\n", 4 | 8, false},     // Create/Read includes reading
      {"n\ny\nn\n", 1, false},         // so does Delete/Read
      {"n\nn\ny\ny\n", 2 | 8, true},
      {"\n\n\n\n", 0, true},
  };
  for (const auto& c : cases) {
    Feed(c.typed);
    EXPECT_EQ(ChooseObjectPermissions(), c.bits) << c.typed;
  }
  // "Read" was asked in the last two cases only.
  size_t reads = 0;
  // The leading ": " keeps the combined questions out of the count, since in "Create/Read" and
  // "Delete/Read" a slash stands before "Read".
  for (size_t at = Out().find(": Read (y/[n]): "); at != std::string::npos; at = Out().find(": Read (y/[n]): ", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 2u);
}

TEST(ConsoleObjectLists, EmptyListsPrintTheirHeadingAndZero) {
  testing::internal::CaptureStdout();
  ObjectListContext objects;
  // The final 1 marks the closing call of a listing. With an empty name and nothing listed before,
  // it still prints the heading and the total, so an empty list does not look like a failed one.
  PrintObjectEntry("", &objects, 1);
  ObjectListContext maps;
  PrintPkcs11MapEntry("", &maps, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Name                                      Type                 T E Label       \n" +
                     std::string(80, '=') + "\n\nTotal of objects: 0\n "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Name                               Target                             CKA_LABEL\n"),
            std::string::npos);
  EXPECT_EQ(objects.status, 0);
}

}  // namespace
}  // namespace kelcon
