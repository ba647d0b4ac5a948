// The printable sheets, checked by poppler's tools: page size, an embedded Type 1 font, the texts in
// Windows-1252 (a March date under faketime), the layout from the text boxes, the secret red and its label
// black in the rendered page; and the failures with their libharu codes.
#include "core/pdf/sheets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "core/settings/assistant_ini.h"
#include "support/settings_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

constexpr const char *kPuk = "ABCD-EFGH-JK12-LM34";

// One word of `pdftotext -bbox` output.
struct Word {
  std::string text;
  double x_min, y_min, x_max, y_max;
};

std::vector<Word> Words(const std::string &pdf) {
  const std::string html = RunCommand("pdftotext -bbox " + pdf + " -");
  const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  std::vector<Word> out;
  for (std::sregex_iterator it(html.begin(), html.end(), word), end; it != end; ++it)
    out.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  return out;
}

const Word *Find(const std::vector<Word> &words, const std::string &text) {
  for (const Word &w : words)
    if (w.text == text) return &w;
  return nullptr;
}

// A page rendered at 72 dpi (one pixel a point), read from poppler's PPM output.
struct Page {
  int width = 0;
  std::string pixels;
  explicit Page(const std::string &ppm) {
    const std::string data = Slurp(ppm);
    std::istringstream in(data);
    std::string magic;
    int height = 0, depth = 0;
    in >> magic >> width >> height >> depth;
    pixels = data.substr(static_cast<size_t>(in.tellg()) + 1);
  }
  std::array<int, 3> At(int x, int y) const {
    const size_t at = 3 * (static_cast<size_t>(y) * width + x);
    return {static_cast<unsigned char>(pixels[at]), static_cast<unsigned char>(pixels[at + 1]),
            static_cast<unsigned char>(pixels[at + 2])};
  }
};

// poppler's text with every run of blanks made one.
std::string Text(const std::string &pdf) {
  return std::regex_replace(RunCommand("pdftotext -raw -enc UTF-8 " + pdf + " -"), std::regex(" +"), " ");
}

struct SheetHome : SettingsHome {
  SheetHome() { EXPECT_TRUE(EnsureSheetFont()); }
  std::string Path(const std::string &name) const { return root() + "/" + name; }
};

TEST(Sheets, PukSheetAsPopplerSeesIt) {
  SheetHome home;
  const std::string pdf = home.Path("puk.pdf");
  ASSERT_EQ(WritePukPdf(kPuk, pdf), 0);
  EXPECT_EQ(FileMode(pdf), 0600u);
  EXPECT_TRUE(std::regex_search(RunCommand("pdfinfo " + pdf), std::regex(R"(Page size:\s+595.276 x 841.89 pts \(A4\))")));
  const std::string fonts = RunCommand("pdffonts " + pdf);
  EXPECT_TRUE(std::regex_search(fonts, std::regex(R"(NimbusSans-Regular\s+Type 1\s+\S+\s+yes)"))) << fonts;
  const std::string text = Text(pdf);
  for (const char *line : {"Assistente do HSM/Fennik", "Este é o seu código de segurança para recuperação da senha em caso de",
                           "perda. Guarde-o em local seguro. Use-o somente se for necessário recuperar",
                           "a sua senha do HSM/Fennik.", "O seu código é pessoal e intransferível. Não revele para ninguém!",
                           "Este arquivo foi gerado em "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find(std::string("Código PUK: ") + kPuk), std::string::npos);

  const std::vector<Word> words = Words(pdf);
  const Word *first = Find(words, "Assistente");
  const Word *last = Find(words, "HSM/Fennik");
  ASSERT_TRUE(first && last);
  EXPECT_NEAR(first->x_min, 595.276 - last->x_max, 1.0) << "the title is centred";
  const Word *puk = Find(words, kPuk);
  const Word *label = Find(words, "PUK:");
  ASSERT_TRUE(puk && label);
  EXPECT_NEAR(puk->y_max, label->y_max, 0.01) << "one baseline";
  // poppler's boxes reach a fixed share of the size below the baseline; the 16-point title's baseline lies
  // 37 points from the top, which gives that share: the PUK's baseline must lie 151 points from the top.
  const double below = (first->y_max - 37.0) / 16.0;
  EXPECT_NEAR(puk->y_max - below * 14, 151.0, 0.5);
  // Right after the label's two trailing blanks (a blank is 0.278 em).
  EXPECT_NEAR(puk->x_min - label->x_max, 2 * 0.278 * 14, 1.0);

  RunCommand("pdftoppm -r 72 -singlefile " + pdf + " " + home.Path("page") + " 2>&1");
  const Page page(home.Path("page.ppm"));
  // Darkest pixel of a word's box: red for the PUK, black for its label.
  const auto darkest = [&](const Word &w) {
    std::array<int, 3> best{255, 255, 255};
    for (int y = static_cast<int>(w.y_min); y <= static_cast<int>(w.y_max); ++y)
      for (int x = static_cast<int>(w.x_min); x <= static_cast<int>(w.x_max); ++x) {
        auto p = page.At(x, y);
        if (p[1] + p[2] < best[1] + best[2]) best = p;
      }
    return best;
  };
  const auto red = darkest(*puk), black = darkest(*label);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 80);
  EXPECT_LT(red[2], 80);
  EXPECT_LT(black[0], 80);
  EXPECT_LT(black[1], 80);
}

TEST(Sheets, MarchInWindows1252UnderFaketime) {
  SheetHome home;
  const std::string pdf = home.Path("init.pdf");
  const std::string out = RunCommand("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 faketime '2026-03-05 09:05:07' " +
                                     std::string(SHEET_TOOL) + " init 's3nha-Inicial' " + pdf);
  ASSERT_EQ(out, "0 0x0\n");
  const std::string text = Text(pdf);
  // faketime's clock runs on from its start: the seconds depend on how long the program took to start.
  EXPECT_TRUE(std::regex_search(text, std::regex("Este arquivo foi gerado em 5 de março de 2026 às 09h05min[0-5][0-9]s\\.")))
      << text;
  EXPECT_NE(text.find("Senha de Inicialização: s3nha-Inicial"), std::string::npos);
  EXPECT_NE(RunCommand("pdftotext -raw -enc Latin1 " + pdf + " -").find("mar\xe7o"), std::string::npos);
}

TEST(Sheets, FailuresAndTheirCodes) {
  SheetHome home;
  for (const std::string &puk : {std::string(18, 'A'), std::string(20, 'A')}) {
    EXPECT_EQ(WritePukPdf(puk, home.Path("x.pdf")), -1);
    EXPECT_EQ(LastPdfError(), 0u);
  }
  EXPECT_EQ(WriteInitPasswordPdf("", home.Path("x.pdf")), -1);
  EXPECT_FALSE(fs::exists(home.Path("x.pdf")));
  fs::create_directories(home.Path("folder.pdf"));
  EXPECT_EQ(WritePukPdf(kPuk, home.Path("folder.pdf")), -1);
  EXPECT_EQ(LastPdfError(), 0x1017u);
  EXPECT_NE(PdfErrorText(0x1017).find("Provavelmente o arquivo está aberto ou em uso por outro aplicativo.\n\nCódigo: 0x1017"),
            std::string::npos);
  fs::remove(GetFennikUserFolder() + "/font2.ahf");
  EXPECT_EQ(WritePukPdf(kPuk, home.Path("nofont.pdf")), -1);
  EXPECT_NE(LastPdfError(), 0u) << "libharu's code";
  EXPECT_FALSE(fs::exists(home.Path("nofont.pdf")));
  EXPECT_NE(Slurp(home.Zubera("assistentefennik.log")).find("[Erro] Erro na geracao do PDF PUK [" + home.Path("nofont.pdf")),
            std::string::npos);
}

}  // namespace
}  // namespace fennik
