// Provider parameters through the dispatcher: the enumerations (also for callers that ask for the size
// first), the fixed values and their output-buffer rule, and what CPSetProvParam accepts.
#include "csp_harness.h"

#include <cstring>

namespace {

// Reads and sets provider parameters on the context the base fixture supplies. Two tests run an
// enumeration to its end twice, once reading the rows directly and once asking for the size first,
// and both ways must give the same list. The others read fixed values, or set parameters and read
// back what was kept. An enumeration keeps its position between calls, so the flags and the order
// of calls decide which row comes next.
class ProvParamTest : public csptest::ContextTest {
 protected:
  // Order and length of the names matter: the enumeration test expects A, B, c in this order and a
  // needed size of 2 bytes for each.
  std::string Containers() override { return "A=;\ndefault_container=;\nB=s;e\nc=;\n"; }
};

TEST_F(ProvParamTest, AlgorithmRowsThenTheEndAlsoForTwoCallCallers) {
  for (DWORD param : {PP_ENUMALGS, PP_ENUMALGS_EX}) {
    SCOPED_TRACE(param);
    const DWORD row_size = param == PP_ENUMALGS ? sizeof(PROV_ENUMALGS) : sizeof(PROV_ENUMALGS_EX);
    for (bool ask_size_first : {false, true}) {
      std::vector<std::string> names;
      DWORD flags = CRYPT_FIRST;
      for (;;) {
        // Sized for the larger row, so for PP_ENUMALGS the call gets 88 bytes of room and has to
        // write back 32 in len.
        BYTE row[sizeof(PROV_ENUMALGS_EX)] = {};
        DWORD len = sizeof row;
        if (ask_size_first) {
          DWORD size = 0;
          // After the last row it is the size query that fails, and its error is what the check
          // after the loop sees.
          if (!CryptGetProvParam(prov_, param, nullptr, &size, flags)) break;
          EXPECT_EQ(size, row_size);
          flags = 0;  // the size query moved nothing
          BYTE small[8];
          DWORD small_len = sizeof small;
          // Eight bytes are too few for either row. The failed read must not advance, or the read
          // below would skip a row and fewer than 16 names would be collected.
          EXPECT_FALSE(CryptGetProvParam(prov_, param, small, &small_len, 0));
          EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        }
        if (!CryptGetProvParam(prov_, param, row, &len, flags)) break;
        flags = 0;
        EXPECT_EQ(len, row_size);
        names.push_back(param == PP_ENUMALGS ? reinterpret_cast<PROV_ENUMALGS *>(row)->szName
                                             : reinterpret_cast<PROV_ENUMALGS_EX *>(row)->szLongName);
      }
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      ASSERT_EQ(names.size(), 16u) << ask_size_first;
      EXPECT_EQ(names.front(), "MD5");
      EXPECT_EQ(names[5], "SSL3 SHAMD5");
      EXPECT_EQ(names.back(), "CALG_RC2");
    }
  }
  DWORD len = sizeof(PROV_ENUMALGS);
  BYTE row[sizeof(PROV_ENUMALGS)];
  // An enumeration goes on with flags 0; CRYPT_NEXT is refused.
  EXPECT_FALSE(CryptGetProvParam(prov_, PP_ENUMALGS, row, &len, CRYPT_NEXT));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}

TEST_F(ProvParamTest, ContainersSkipTheDefaultOneAlsoForTwoCallCallers) {
  for (bool ask_size_first : {false, true}) {
    std::vector<std::string> names;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
      char name[256];
      DWORD len = sizeof name;
      if (ask_size_first) {
        DWORD size = 0;
        // Unlike the one for algorithm rows, this size query succeeds even past the last container
        // and gives a fixed 256, so the end has to show in the one-byte read below.
        ASSERT_TRUE(CryptGetProvParam(prov_, PP_ENUMCONTAINERS, nullptr, &size, flags));
        EXPECT_EQ(size, 256u);
        flags = 0;
        DWORD one = 1;
        // One byte cannot hold a name and its NUL, so a success here leaves the loop early and the
        // checks after it fail.
        if (CryptGetProvParam(prov_, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &one, 0)) break;
        if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(one, 2u);  // a one-letter name and the NUL
      }
      if (!CryptGetProvParam(prov_, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &len, flags)) break;
      flags = 0;
      EXPECT_EQ(len, std::strlen(name) + 1);
      names.push_back(name);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "c"})) << ask_size_first;
  }
}

TEST_F(ProvParamTest, FixedValuesAndTheOutputBufferRule) {
  char name[64] = {};
  DWORD len = 10;
  EXPECT_FALSE(CryptGetProvParam(prov_, PP_NAME, reinterpret_cast<BYTE *>(name), &len, 0));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // 33 characters and the NUL: the failed call reports the full size needed.
  EXPECT_EQ(len, 34u);
  len = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(prov_, PP_NAME, reinterpret_cast<BYTE *>(name), &len, 0));
  EXPECT_STREQ(name, "Zubera HSM Cryptographic Provider");
  EXPECT_FALSE(CryptGetProvParam(prov_, PP_NAME, reinterpret_cast<BYTE *>(name), &len, 1));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);

  struct {
    DWORD param;
    DWORD value;
  } words[] = {{PP_IMPTYPE, CRYPT_IMPL_HARDWARE}, {PP_PROVTYPE, PROV_RSA_FULL}, {PP_KEYSTORAGE, 1},
               {PP_KEYSET_TYPE, 0}, {PP_SIG_KEYSIZE_INC, 512}, {PP_KEYX_KEYSIZE_INC, 512},
               {PP_KEYSPEC, AT_KEYEXCHANGE | AT_SIGNATURE},
               {PP_VERSION, 0x03020700}};
  for (const auto &w : words) {
    DWORD value = 0, size = 0;
    ASSERT_TRUE(CryptGetProvParam(prov_, w.param, nullptr, &size, 0)) << w.param;
    EXPECT_EQ(size, 4u);
    // The size answer of the first call, 4, is passed on as the room for this one.
    ASSERT_TRUE(CryptGetProvParam(prov_, w.param, reinterpret_cast<BYTE *>(&value), &size, 0)) << w.param;
    EXPECT_EQ(value, w.value) << w.param;
  }
  len = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(prov_, PP_CONTAINER, reinterpret_cast<BYTE *>(name), &len, 0));
  EXPECT_STREQ(name, "c");
  EXPECT_EQ(len, 2u);
  DWORD size = 0;
  ASSERT_TRUE(CryptGetProvParam(prov_, PP_KEYSET_SEC_DESCR, nullptr, &size, 0));
  EXPECT_EQ(size, 1024u);
  // size still holds 1024 here, so the 0 shows that the call wrote it: this parameter answers by
  // success alone and has no data.
  ASSERT_TRUE(CryptGetProvParam(prov_, PP_USE_HARDWARE_RNG, nullptr, &size, 0));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(CryptGetProvParam(prov_, 9999, nullptr, &size, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  EXPECT_FALSE(CryptGetProvParam(prov_, PP_NAME, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProvParamTest, SetParametersAcceptedIgnoredOrRefused) {
  // Longer than what is kept: 2000 characters are accepted but cut to 1023, which with the NUL
  // makes the 1024 expected in len. The 2048-byte buffer is not the limit.
  const std::string reader(2000, 'r');
  ASSERT_TRUE(CryptSetProvParam(prov_, PP_SMARTCARD_READER, reinterpret_cast<const BYTE *>(reader.c_str()), 0));
  char back[2048] = {};
  DWORD len = sizeof back;
  ASSERT_TRUE(CryptGetProvParam(prov_, PP_SMARTCARD_READER, reinterpret_cast<BYTE *>(back), &len, 0));
  EXPECT_EQ(std::string(back), reader.substr(0, 1023));
  EXPECT_EQ(len, 1024u);

  const BYTE guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(CryptSetProvParam(prov_, PP_SMARTCARD_GUID, guid, 0));
  BYTE guid_back[16] = {};
  len = sizeof guid_back;
  ASSERT_TRUE(CryptGetProvParam(prov_, PP_SMARTCARD_GUID, guid_back, &len, 0));
  EXPECT_EQ(std::memcmp(guid, guid_back, 16), 0);

  const BYTE anything[4] = {};
  struct {
    DWORD param;
    const BYTE *data;
    DWORD flags;
    DWORD error;
  } rows[] = {{PP_CLIENT_HWND, anything, 0, 0},          {PP_KEYEXCHANGE_PIN, anything, 0, 0},
              {47, anything, 0, 0},                      {PP_KEYSET_SEC_DESCR, anything, 0, 0},
              {PP_USE_HARDWARE_RNG, nullptr, 0, 0},      {PP_USE_HARDWARE_RNG, anything, 0, ERROR_INVALID_PARAMETER},
              {PP_USE_HARDWARE_RNG, nullptr, 1, NTE_BAD_FLAGS}, {PP_NAME, anything, 0, NTE_BAD_TYPE},
              {49, anything, 0, NTE_BAD_TYPE},           {PP_UI_PROMPT, nullptr, 0, ERROR_INVALID_PARAMETER}};
  for (const auto &row : rows) {
    // A value that no row expects, so an accepted call must be seen to reset the last error to 0.
    SetLastError(12345);
    EXPECT_EQ(CryptSetProvParam(prov_, row.param, row.data, row.flags), row.error == 0) << row.param;
    EXPECT_EQ(GetLastError(), row.error) << row.param;
  }
}

}  // namespace
