/*
 * Writes one-page A4 PDFs that carry a secret in red. WritePukPdf and WriteInitPasswordPdf check
 * the secret and pass a table of lines to WriteSheet, which has a Sheet draw them in memory and
 * then save the result as one file. The first libharu error keeps the file from being written and
 * ends up in g_last_error, for LastPdfError to return and PdfErrorText to put into words. Both
 * font files have to be in the user folder before a sheet is drawn: EnsureSheetFont copies them
 * there, and the writers do not call it.
 */
#include "core/pdf/sheets.h"

#include <fcntl.h>
#include <hpdf.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/app_log.h"
#include "core/settings/assistant_ini.h"
#include "core/texts.h"
#include "qelvo_common/installation_settings.h"
#include "qelvo_common/new_file.h"

namespace fennik {
namespace {

constexpr const char *kSystemFontFolder = "/usr/share/fonts/type1/urw-base35";

// One value for the whole process: WriteSheet sets it back to 0 when it starts, so a code has to
// be read before the next sheet.
std::atomic<uint32_t> g_last_error{0};

// "" when there is no home folder: libharu then fails to open it, nothing is read from the root.
std::string FontPath(int n) {
  const std::string folder = GetFennikUserFolder();
  return folder.empty() ? std::string() : folder + "/font" + std::to_string(n) + ".ahf";
}

// UTF-8 to Windows-1252, the font's encoding; characters it lacks become "?".
std::string ToCp1252(std::string_view text) {
  iconv_t cd = iconv_open("CP1252//TRANSLIT", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  // Room for two output bytes per input byte plus 8, since a transliteration can be longer than
  // what it replaces: 10 input bytes get 28. If 18 of them stay unused, the final resize leaves a
  // string of 10.
  std::string in(text), out(text.size() * 2 + 8, '\0');
  char *src = in.data(), *dst = out.data();
  size_t src_left = in.size(), dst_left = out.size();
  while (src_left > 0) {
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      // A bad or cut-off sequence is stepped over one byte at a time, with a "?" for each. Other
      // errors, such as a full output buffer, end the conversion with what has been written so
      // far.
      if (errno != EILSEQ && errno != EINVAL) break;
      *dst++ = '?';
      --dst_left;
      ++src;
      --src_left;
    }
  }
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}

// One libharu document; its calls are checked as they go (the error handler only notes the code, so no
// jump or exception ever crosses libharu's frames).
class Sheet {
 public:
  Sheet() : pdf_(HPDF_New(OnError, this)) {}
  ~Sheet() {
    if (pdf_ != nullptr) HPDF_Free(pdf_);
  }
  bool created() const { return pdf_ != nullptr; }
  uint32_t error() const { return error_; }
  bool ok() const { return error_ == 0; }

  // Draws the title, the lines (move, text, secret in red after it or not) and the rules.
  struct Line {
    // Baseline step from the line before, in points; negative goes down, because y grows upwards
    // in PDF.
    float move;
    std::string text;
    std::string secret;  // printed red right after the text
  };
  // The text is placed by relative moves, the two rules by their distance from the top, so
  // date_move and rule_y have to fit the sum of the moves. On the PUK sheet the last line is 37 +
  // 40 + 21 + 21 + 32 + 32 = 183 points down, the rule 192 and the date 183 + 26 = 209.
  void Draw(const std::vector<Line> &lines, float date_move, float rule_y) {
    page_ = HPDF_AddPage(pdf_);
    if (!ok()) return;
    HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);  // 595.276 by 841.89 points
    const float w = HPDF_Page_GetWidth(page_), h = HPDF_Page_GetHeight(page_);
    HPDF_Page_BeginText(page_);
    const char *name = HPDF_LoadType1FontFromFile(pdf_, FontPath(1).c_str(), FontPath(2).c_str());
    if (!ok() || name == nullptr) return;
    // WinAnsiEncoding is PDF's name for Windows-1252, so a string has to go through ToCp1252
    // before it is measured or shown.
    HPDF_Font font = HPDF_GetFont(pdf_, name, "WinAnsiEncoding");
    if (!ok()) return;
    const std::string title = ToCp1252(text::kBoxTitle);
    HPDF_Page_SetFontAndSize(page_, font, 16);
    const float x = (w - HPDF_Page_TextWidth(page_, title.c_str())) / 2;
    HPDF_Page_MoveTextPos(page_, x, h - 32 - 5);
    HPDF_Page_ShowText(page_, title.c_str());
    // A move counts from the start of the current line, not from the end of its text. 30 - x
    // therefore leads from the centred title back to the left margin: x = 200 gives -170.
    HPDF_Page_MoveTextPos(page_, 30 - x, 0);
    HPDF_Page_SetFontAndSize(page_, font, 14);
    for (const Line &line : lines) {
      HPDF_Page_MoveTextPos(page_, 0, line.move);
      HPDF_Page_ShowText(page_, ToCp1252(line.text).c_str());
      if (!line.secret.empty()) {
        // The fill colour stays in force until it is changed. Without the return to black, the
        // lines below and the date would be red too.
        HPDF_Page_SetRGBFill(page_, 1, 0, 0);
        HPDF_Page_ShowText(page_, ToCp1252(line.secret).c_str());
        HPDF_Page_SetRGBFill(page_, 0, 0, 0);
      }
    }
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    HPDF_Page_SetFontAndSize(page_, font, 8);
    HPDF_Page_MoveTextPos(page_, 0, date_move);
    HPDF_Page_ShowText(page_, ToCp1252(SheetDateLine(local)).c_str());
    // A path cannot be built inside a text object, so the text ends before the rules are drawn.
    HPDF_Page_EndText(page_);
    HPDF_Page_SetLineWidth(page_, 1.5);
    HPDF_Page_MoveTo(page_, 30, h - 48);
    HPDF_Page_LineTo(page_, w - 30, h - 48);
    HPDF_Page_Stroke(page_);
    HPDF_Page_SetLineWidth(page_, 1);
    HPDF_Page_MoveTo(page_, 30, h - rule_y);
    HPDF_Page_LineTo(page_, w - 30, h - rule_y);
    HPDF_Page_Stroke(page_);
  }

  // The document into the file, whole or not at all, mode 0600.
  void Save(const std::string &path) {
    // Draw leaves most of its calls to this test: an error in one of them means that no file is
    // written. A failure status without a noted code is given one here, so that ok() turns false.
    if (!ok() || HPDF_SaveToStream(pdf_) != HPDF_OK) {
      if (ok()) error_ = HPDF_FILE_IO_ERROR;
      return;
    }
    std::vector<HPDF_BYTE> bytes(HPDF_GetStreamSize(pdf_));
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size());
    // Reading goes on from the stream's current position, hence the rewind. `size` goes in as the
    // room in the buffer and comes back as the bytes read; a smaller count would mean a cut-off
    // PDF.
    HPDF_ResetStream(pdf_);
    HPDF_ReadFromStream(pdf_, bytes.data(), &size);  // HPDF_STREAM_EOF once all is read
    if (size != bytes.size()) {
      error_ = HPDF_FILE_IO_ERROR;
      return;
    }
    struct stat st {};
    const bool folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (folder || !qelvo::WriteWholeFile(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), size), 0600))
      error_ = HPDF_FILE_OPEN_ERROR;  // what libharu reports for a file it cannot write
  }

 private:
  static void OnError(HPDF_STATUS error, HPDF_STATUS, void *user_data) {
    auto *self = static_cast<Sheet *>(user_data);
    // Keeps the first code, since later ones can be mere consequences of it.
    if (self->error_ == 0) self->error_ = static_cast<uint32_t>(error);
  }

  HPDF_Doc pdf_;
  HPDF_Page page_ = nullptr;
  uint32_t error_ = 0;
};

// `kind` only picks the wording of the log entry. The entry holds the path and the code; `lines`,
// which carry the secret, stay out of it.
int WriteSheet(const char *kind, const std::vector<Sheet::Line> &lines, float date_move, float rule_y,
               const std::string &path) {
  g_last_error = 0;
  Sheet sheet;
  if (!sheet.created()) return -1;
  sheet.Draw(lines, date_move, rule_y);
  sheet.Save(path);
  if (sheet.ok()) return 0;
  g_last_error = sheet.error();
  if (std::string(kind) == "PUK") {
    WriteAppLog(kErro, "Erro na geracao do PDF PUK [%s] [0x%x] [%d]", path.c_str(), sheet.error(), -1);
  } else {
    WriteAppLog(kErro, "Erro na geracao do PDF SVMK [%s] [0x%x] [%d]", path.c_str(), sheet.error(), -1);
  }
  return -1;
}

}  // namespace

int WritePukPdf(std::string_view puk, const std::string &path) {
  // The length is in bytes and is the only property checked. A refusal clears the last code, so
  // that an older failure is not reported for it.
  if (puk.size() != 19) {
    g_last_error = 0;
    return -1;
  }
  return WriteSheet("PUK",
                    {{-40, "Este é o seu código de  segurança para recuperação da  senha em caso  de", ""},
                     {-21, "perda. Guarde-o em local seguro. Use-o somente se for necessário recuperar", ""},
                     {-21, "a sua senha do HSM/Fennik.", ""},
                     {-32, "Código PUK:  ", std::string(puk)},
                     {-32, "O seu código é pessoal e intransferível. Não revele para ninguém!", ""}},
                    -26, 192, path);
}

int WriteInitPasswordPdf(std::string_view password, const std::string &path) {
  if (password.empty()) {
    g_last_error = 0;
    return -1;
  }
  // One line fewer than on the PUK sheet: the last one is 37 + 40 + 21 + 32 + 32 = 162 points
  // down, the rule 176 and the date 188.
  return WriteSheet("SVMK",
                    {{-40, "Esta é a Senha de Inicialização do seu Fennik. Ela é necessária sempre que o", ""},
                     {-21, "Fennik for reinicializado por qualquer motivo. Guarde-a em local seguro.", ""},
                     {-32, "Senha de Inicialização:  ", std::string(password)},
                     {-32, "A Senha é intransferível para outros Fenniks. Não revele para ninguém!", ""}},
                    -26, 176, path);
}

uint32_t LastPdfError() { return g_last_error; }

std::string PdfErrorText(uint32_t code) {
  char hex[32];
  snprintf(hex, sizeof hex, "0x%x\n\n", code);
  std::string text = "Erro na geração do arquivo PDF.\n\n";
  text += code == HPDF_FILE_OPEN_ERROR
              ? "Provavelmente o arquivo está aberto ou em uso por outro aplicativo.\n\nCódigo: "
              : "Código: ";
  text += hex;
  text += "Em caso de dúvidas entre em contato com o Atendimento de Suporte da sua empresa.\n\nServiço de "
          "Atendimento ao Consumidor:\n";
  text += qelvo::InstallationSetting("support_contact").value_or("");
  return text;
}

std::string SheetDateLine(const struct tm &when) {
  // tm counts months from 0 and years from 1900: tm_mon 2 is "março" and tm_year 126 is 2026.
  static const char *const kMonths[] = {"janeiro", "fevereiro", "março",    "abril",   "maio",     "junho",
                                        "julho",   "agosto",    "setembro", "outubro", "novembro", "dezembro"};
  char time_text[32];
  snprintf(time_text, sizeof time_text, "%02dh%02dmin%02ds.", when.tm_hour, when.tm_min, when.tm_sec);
  return "Este arquivo foi gerado em " + std::to_string(when.tm_mday) + " de " + kMonths[when.tm_mon % 12] + " de " +
         std::to_string(when.tm_year + 1900) + " às " + time_text;
}

bool EnsureSheetFont() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::pair<std::string, std::string> files[] = {
      {std::string(kSystemFontFolder) + "/NimbusSans-Regular.afm", FontPath(1)},
      {std::string(kSystemFontFolder) + "/NimbusSans-Regular.t1", FontPath(2)},
  };
  const std::string folder = GetFennikUserFolder();
  // Without a folder both targets above are empty names, so nothing may be copied.
  if (folder.empty()) return false;
  fs::create_directories(folder, ec);
  bool ok = true;
  for (const auto &[from, to] : files) {
    // A file that is already there is kept as it is, without comparing it with the system's.
    if (fs::exists(to, ec)) continue;
    // The copy stands to the left of &&, so the second file is still tried after the first has
    // failed.
    ok = qelvo::CopyWholeFile(from, to, qelvo::kUsualFileMode) && ok;
  }
  return ok;
}

}  // namespace fennik
