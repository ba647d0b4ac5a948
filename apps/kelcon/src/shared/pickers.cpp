// Numbered choices and algorithm pickers.
#include "shared/pickers.h"

#include <cstdio>
#include <string>

#include "console_io.h"
#include "options.h"
#include "qelvolib.h"

namespace kelcon {

namespace {

// Shows numbered menus and turns the chosen line into an algorithm id. Simple pickers pass a list
// of texts and a parallel list of ids to a common chooser, which prints from 1 and hands back an
// index from 0. Curves need two steps, a family and then a size, with one more question for
// Brainpool. When the user cancels, the caller's id is not changed. The firmware options decide
// how many hash and HMAC lines are offered.
constexpr const char* kHashTexts[] = {"MD5",     "SHA-1",    "SHA-224",  "SHA-256",  "SHA-384",
                                      "SHA-512", "SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512"};
// Paired with kHashTexts by position, so both lists must be changed together. The six entries
// before SHA-3 have to stay in front, because the shorter menu is made by lowering the count.
constexpr uint32_t kHashIds[] = {ALG_MD5,      ALG_SHA1,     ALG_SHA2_224, ALG_SHA2_256, ALG_SHA2_384,
                                 ALG_SHA2_512, ALG_SHA3_224, ALG_SHA3_256, ALG_SHA3_384, ALG_SHA3_512};

constexpr const char* kHmacTexts[] = {"HMAC MD5",     "HMAC SHA-1",    "HMAC SHA-224",  "HMAC SHA-256",
                                      "HMAC SHA-384", "HMAC SHA-512",  "HMAC SHA3-224", "HMAC SHA3-256",
                                      "HMAC SHA3-384", "HMAC SHA3-512"};
constexpr uint32_t kHmacIds[] = {ALG_HMAC_MD5,      ALG_HMAC_SHA1,     ALG_HMAC_SHA2_224, ALG_HMAC_SHA2_256,
                                 ALG_HMAC_SHA2_384, ALG_HMAC_SHA2_512, ALG_HMAC_SHA3_224, ALG_HMAC_SHA3_256,
                                 ALG_HMAC_SHA3_384, ALG_HMAC_SHA3_512};

constexpr const char* kRsaTexts[] = {"512",  "1024", "1152", "1408", "1984", "2048",
                                     "4096", "8192", "2304", "2560", "2816", "3072"};
constexpr uint32_t kRsaIds[] = {ALG_RSA_512,  ALG_RSA_1024, ALG_RSA_1152, ALG_RSA_1408, ALG_RSA_1984, ALG_RSA_2048,
                                ALG_RSA_4096, ALG_RSA_8192, ALG_RSA_2304, ALG_RSA_2560, ALG_RSA_2816, ALG_RSA_3072};

constexpr const char* kEcxTexts[] = {"EdDSA25519", "EdDSA448", "X25519", "X448"};
constexpr uint32_t kEcxIds[] = {ALG_EC_ED25519, ALG_EC_ED448, ALG_EC_X25519, ALG_EC_X448};

// One line of the family menu. The first count entries of the arrays are used and the rest are
// zero; 8 sizes is the most a family can hold.
struct CurveFamily {
  const char* name;
  int count;
  const char* sizes[8];
  uint32_t ids[8];
  uint32_t twisted_ids[8];  // Brainpool only
};

// An id may be reached by more than one path: 256 under "ISO X9.62" and 256 under "SecG Random"
// both give 30, and "NIST Random" repeats 31 and 32.
constexpr CurveFamily kCurveFamilies[] = {
    {"SecG Random", 8, {"112", "128", "160", "192", "224", "256", "384", "521"}, {18, 20, 23, 26, 28, 30, 31, 32}, {}},
    {"SecG Koblitz", 4, {"160", "192", "224", "256"}, {22, 25, 27, 29}, {}},
    {"NIST Random", 2, {"384", "521"}, {31, 32}, {}},
    {"ISO X9.62", 3, {"192", "239", "256"}, {33, 35, 30}, {}},
    {"Brainpool", 7, {"160", "192", "224", "256", "320", "384", "512"}, {38, 40, 42, 44, 46, 48, 50},
     {39, 41, 43, 45, 47, 49, 51}},
};
// Position of the Brainpool row above, the only one with twisted ids. It must follow if the rows
// are reordered.
constexpr int kBrainpool = 4;

// The size lines of a family: three to a line, the columns of the main menu.
void PrintCurveSizes(const CurveFamily& family) {
  int i = 0;
  // Prints full lines of three and leaves the rest to the two cases below: 8 sizes give two full
  // lines and a line of two, 7 leave one, and 3 leave none.
  for (; i + 3 <= family.count; i += 3) {
    std::printf("%2d - %-21s%2d - %-24s%2d - %-18s\n", i + 1, family.sizes[i], i + 2, family.sizes[i + 1], i + 3,
                family.sizes[i + 2]);
  }
  if (family.count - i == 1) std::printf("%2d - %-21s\n", i + 1, family.sizes[i]);
  if (family.count - i == 2) std::printf("%2d - %-21s%2d - %-24s\n", i + 1, family.sizes[i], i + 2, family.sizes[i + 1]);
}

int ChooseCurve(uint32_t* alg_id, bool creation_screen) {
  // Both questions end here when cancelled. Only the creation screen gets the notice; in the other
  // form the caller receives just the result.
  auto cancelled = [creation_screen](int result) {
    if (creation_screen) std::fprintf(stderr, "\n%s\n", kCancelledText);
    return result;
  };
  std::printf(creation_screen ? "%s : \n" : "\n%s : \n", "Curve");
  // The five families are written out one by one to fit the columns. A new family needs a line
  // here and a higher limit in the question below.
  std::printf("%2d - %-21s", 1, kCurveFamilies[0].name);
  std::printf("%2d - %-24s", 2, kCurveFamilies[1].name);
  std::printf("%2d - %-18s\n", 3, kCurveFamilies[2].name);
  std::printf("%2d - %-21s", 4, kCurveFamilies[3].name);
  std::printf("%2d - %-24s\n", 5, kCurveFamilies[4].name);
  std::printf("%s : ", "Option");
  int family = 0;
  // The limits keep the number between 1 and 5, so that family - 1 is a valid row.
  if (ReadOptionNumber(1, 5, &family) != 0) return cancelled(kCurveCancelled);
  const CurveFamily& f = kCurveFamilies[family - 1];

  std::printf("\n%s :\n", "Size (bits)");
  PrintCurveSizes(f);
  std::printf("%s : ", "Option");
  int size = 0;
  if (ReadOptionNumber(1, f.count, &size) != 0) return cancelled(kCurveCancelled);

  bool twisted = false;
  // Asked for Brainpool alone, since twisted_ids holds zeros in the other families. Size 3 there
  // gives id 42, or 43 when twisted.
  if (family - 1 == kBrainpool) {
    std::printf("\n");
    // The two screens use different question functions, with 0 as the default on the creation
    // screen. In both, only a result of 1 selects the twisted curve.
    twisted = creation_screen ? AskYesNoDefault("Twisted (y/[n]):", 0) == 1 : AskYesNo("Twisted (y/[n]):") == 1;
  }
  *alg_id = twisted ? f.twisted_ids[size - 1] : f.ids[size - 1];
  std::printf("\n");
  return kCurveChosen;
}

}  // namespace

bool ChooseOption(const char* title, const char* const* texts, int count, int* index) {
  std::printf("%s :\n", title);
  // The lines are gathered first and printed in one call.
  std::string list;
  char line[160];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "%2d - %s\n", i + 1, texts[i]);
    list += line;
  }
  std::printf("%s", list.c_str());
  std::printf("%s : ", "Option");
  int choice = 0;
  // On cancelling, *index is left as it was, so callers must test the result before they use it.
  if (ReadOptionNumber(1, count, &choice) != 0) {
    std::fprintf(stderr, "\n%s\n", kCancelledText);
    return false;
  }
  *index = choice - 1;
  std::printf("\n");
  return true;
}

// texts and ids must both hold at least count entries in the same order, because the index chosen
// from one is used directly in the other.
bool ChooseMappedOption(const char* title, const char* const* texts, const uint32_t* ids, int count, uint32_t* id) {
  int index = 0;
  if (!ChooseOption(title, texts, count, &index)) return false;
  *id = ids[index];
  return true;
}

bool ChooseHashAlgorithm(uint32_t* alg_id, int elliptic_curve) {
  // Ten lines need both the firmware option and elliptic_curve equal to 0. Otherwise the menu ends
  // after SHA-512, the sixth entry.
  int count = Options().fw_ecx_keys && elliptic_curve == 0 ? 10 : 6;
  return ChooseMappedOption("Hash", kHashTexts, kHashIds, count, alg_id);
}

bool ChooseHmacKeyType(uint32_t* alg_id) {
  // Unlike the hash menu, this one depends on the firmware option alone.
  return ChooseMappedOption("HMAC Key type", kHmacTexts, kHmacIds, Options().fw_ecx_keys ? 10 : 6, alg_id);
}

// The 12 is the length of both RSA lists and has to be raised by hand when a size is added.
bool ChooseRsaKeySize(uint32_t* alg_id) { return ChooseMappedOption("Size (bits)", kRsaTexts, kRsaIds, 12, alg_id); }

bool ChooseEcxKeyType(uint32_t* alg_id) { return ChooseMappedOption("Key Type", kEcxTexts, kEcxIds, 4, alg_id); }

int ChooseEccCurve(uint32_t* alg_id) { return ChooseCurve(alg_id, false); }

int ChooseEccCurveForCreation(uint32_t* alg_id) { return ChooseCurve(alg_id, true); }

}  // namespace kelcon
