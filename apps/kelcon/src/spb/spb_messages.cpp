// "HSM - SPB" messages: protect a local file with the HSM ("Encode Message"), check and decrypt one
// ("Decode Message"), and decrypt one with a named private key, without the HSM's checks ("Dump Message").
//
// A streamed operation keeps the console's only session busy from its Init to its End, so every path
// after a successful Init ends it; an End that fails on the connection leaves the session unusable and
// the console ends as it does for a session that is gone. Output files are written whole or not at all.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "menu.h"
#include "shared/key_readers.h"
#include "shared/output.h"
#include "shared/screen.h"
#include "spb/spb_family.h"

namespace kelcon {

namespace {

constexpr size_t kHeader = SPB_HEADER_LEN;  // the console's protected files keep 588 header bytes
constexpr size_t kPiece = SPB_MAX_PIECE;
// Marks a failure on the workstation's side, as opposed to a library code. SpbDumpCommand also
// reads it as "already reported" and then prints nothing more.
constexpr int32_t kLocalFailure = 1;
constexpr const char* kSourcePrompt = "Source (ISPB[@Domain], CA@SN or ENTER for none) : ";
constexpr const char* kDestinationPrompt = "Destination (ISPB[@Domain], CA@SN or ENTER for none) : ";

struct FileCloser {
  // unique_ptr does not call its deleter for a null pointer, so a file that failed to open needs
  // no test here.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// An empty file and a failed fstat both give 0. Decoding and dumping turn 0 away because it is
// shorter than the header.
uint64_t FileSize(std::FILE* f) {
  struct stat st{};
  return fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The files and parties of a message screen.
struct MessageFiles {
  // The input is held open and closes with this struct. The output is only a path: each operation
  // opens it itself, as a staged file.
  std::string source, destination, input_path, output_path;
  InputFile input;
};

// Source, destination (optional) and the two files. 0, or 1 when cancelled or a file does not open.
int AskMessageFiles(MessageFiles* m, bool parties) {
  char text[1024] = {};
  if (parties) {
    // A party left blank keeps its string empty, which OrNull later turns into a null pointer. The
    // limit of 50 leaves 49 characters, as for the source of the PKCS #12 export.
    if (ReadInputLine(kSourcePrompt, text, 50) == 0) m->source = text;
    std::memset(text, 0, sizeof text);
    if (ReadInputLine(kDestinationPrompt, text, 50) == 0) m->destination = text;
    std::memset(text, 0, sizeof text);
  }
  if (ReadInputLine("SPB Message input file (local) : ", text, sizeof text) != 0) return PrintCancelled();
  m->input_path = text;
  // The input is opened before the output path is asked for, so a mistyped name is reported at
  // once.
  m->input.reset(std::fopen(text, "rb"));
  if (!m->input) return FileOpenFailed(m->input_path);
  std::memset(text, 0, sizeof text);
  if (ReadInputLine("SPB output file (local) : ", text, sizeof text) != 0) return PrintCancelled();
  m->output_path = text;
  return 0;
}

// The pointer belongs to the string and lasts only while that string lives unchanged.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// The End of a stream that stops early: a failure on the connection means the session is lost.
int32_t EndAfterFailure(int32_t end_result, int32_t result) {
  // Only a negative End result outranks the earlier failure: end -5 with result 1 returns -5,
  // while end 7 with result 1 returns 1.
  return end_result < 0 ? end_result : result;
}

// Writes a blank header, then the encoded pieces, then goes back to fill in the header that End
// delivers. The output is staged, and whatever can fail without the HSM is settled before Init, so
// no return falls between a successful Init and its End.
int32_t EncodeSpbFile(HSESSIONCTX session, const MessageFiles& m, uint8_t c3, uint8_t c4, int32_t flags) {
  StagedFile out;
  if (!out.Open(m.output_path, LocalFileMode(false)) || out.file() == nullptr) return FileOpenFailed(m.output_path);
  uint64_t size = FileSize(m.input.get());
  // Init takes the length as 32 bits; a larger size would be cut by the cast.
  if (size > UINT32_MAX) return kLocalFailure;
  SPB_CTX* context = nullptr;
  int32_t rv = DSPBEncodeInit(session, OrNull(m.source), OrNull(m.destination), static_cast<uint32_t>(size), c3, c4,
                              &context, flags);
  if (rv != 0) return rv;
  std::vector<uint8_t> header(kHeader, 0);
  // An encoded piece may come out longer than its input; the buffer allows for 16 more bytes.
  std::vector<uint8_t> in(kPiece), piece(kPiece + 16);
  int32_t result = 0;
  // The header is known only after the last piece, so zeros hold its place and the encoded data
  // starts at offset kHeader.
  if (std::fwrite(header.data(), 1, kHeader, out.file()) != kHeader) result = kLocalFailure;
  uint64_t done = 0;
  while (result == 0 && done < size) {
    size_t n = std::fread(in.data(), 1, kPiece, m.input.get());
    if (n == 0) {
      result = kLocalFailure;  // the file shrank
      // Leaves the loop instead of returning, so that End still runs and frees the session.
      break;
    }
    done += n;
    // Goes in as the buffer's capacity and comes back as the bytes produced, so it is set afresh
    // for each piece.
    uint32_t out_len = static_cast<uint32_t>(piece.size());
    result = DSPBEncodeCont(context, in.data(), static_cast<uint32_t>(n), piece.data(), &out_len);
    if (result == 0 && std::fwrite(piece.data(), 1, out_len, out.file()) != out_len) result = kLocalFailure;
  }
  uint32_t header_len = static_cast<uint32_t>(header.size());
  // Called even when the loop failed; header_len goes in as the capacity and comes back as the
  // length to write.
  int32_t end = DSPBEncodeEnd(&context, header.data(), &header_len);
  if (result != 0) return EndAfterFailure(end, result);
  if (end != 0) return end;
  if (std::fseek(out.file(), 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header_len, out.file()) != header_len) {
    return kLocalFailure;
  }
  // The output takes its final name only here; the returns above leave it uncommitted.
  return out.Commit() ? 0 : kLocalFailure;
}

int32_t DecodeSpbFile(HSESSIONCTX session, const MessageFiles& m, uint8_t accept_expired, uint8_t auto_update,
                      int32_t flags) {
  uint64_t size = FileSize(m.input.get());
  std::vector<uint8_t> header(kHeader);
  // The size is tested before anything is read; this also keeps size - kHeader below from wrapping
  // round. No output has been opened yet.
  if (size < kHeader || size > UINT32_MAX || std::fread(header.data(), 1, kHeader, m.input.get()) != kHeader) {
    return kLocalFailure;
  }
  StagedFile out;
  if (!out.Open(m.output_path, LocalFileMode(false)) || out.file() == nullptr) return FileOpenFailed(m.output_path);
  SPB_CTX* context = nullptr;
  // The announced length leaves out the header: a file of 1612 bytes with its 588 header bytes
  // gives 1024.
  int32_t rv = DSPBDecodeInit(session, OrNull(m.source), OrNull(m.destination), header.data(), kHeader,
                              accept_expired, auto_update, static_cast<uint32_t>(size - kHeader), &context, flags);
  if (rv != 0) return rv;
  std::vector<uint8_t> in(kPiece);
  int32_t result = 0;
  // Counting starts after the header already read, so done can be compared with the size of the
  // whole file.
  uint64_t done = kHeader;
  while (result == 0 && done < size) {
    size_t n = std::fread(in.data(), 1, kPiece, m.input.get());
    if (n == 0) {
      result = kLocalFailure;
      break;
    }
    done += n;
    uint8_t* plain = nullptr;
    uint32_t plain_len = 0;
    result = DSPBDecodeCont(context, in.data(), static_cast<uint32_t>(n), &plain, &plain_len);
    // A piece may yield no plain text yet; that is no error, and there is then nothing to write.
    if (result == 0 && plain_len != 0 && std::fwrite(plain, 1, plain_len, out.file()) != plain_len) {
      result = kLocalFailure;
    }
  }
  int32_t end = DSPBDecodeEnd(&context);
  if (result != 0) return EndAfterFailure(end, result);
  // The plain text is the message only once the HSM accepted the whole of it.
  if (end != 0) return end;
  return out.Commit() ? 0 : kLocalFailure;
}

int32_t SpbEncodeCommand(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  MessageFiles m;
  if (AskMessageFiles(&m, true) != 0) return 1;
  uint8_t c3 = 0;
  if (ReadHexBytes("Error Code(2, hexa) : ", &c3, 1) != 0) return PrintCancelled();
  int32_t c4 = 0;
  if (ReadDecimal("Special Treatment(2, decimal) : ", &c4) != 0) return PrintCancelled();
  int32_t flags = AskYesNoDefault("Encode GEN01 (y/[n]) :", 0) == 1 ? static_cast<int32_t>(SPB_ENCODE_GEN01) : 0;
  // The two questions are independent, so their flags are joined with OR.
  flags |= AskUseCip();
  int32_t rv = EncodeSpbFile(session, m, c3, static_cast<uint8_t>(c4), flags);
  return ReportOutcome(rv, "Error encoding SPB message.", "Message encoded successfully.");
}

int32_t SpbDecodeCommand(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  MessageFiles m;
  if (AskMessageFiles(&m, true) != 0) return 1;
  uint8_t accept_expired = AskYesNoDefault("Accept Expired Cert (y/[n]): ", 0) == 1 ? 1 : 0;
  uint8_t auto_update = AskYesNoDefault("Auto Update Cert (y/[n]): ", 0) == 1 ? 1 : 0;
  int32_t flags = AskYesNoDefault("Remove Padding (y/[n]): ", 0) == 1 ? static_cast<int32_t>(SPB_DECODE_REMOVE_PAD) : 0;
  flags |= AskUseCip();
  int32_t rv = DecodeSpbFile(session, m, accept_expired, auto_update, flags);
  return ReportOutcome(rv, "Error decoding SPB message.", "Message decoded successfully.");
}

// A key handle; a temporary key is removed from the HSM with it, on every path.
struct Key {
  HKEYCTX handle = nullptr;
  uint32_t destroy_flags = 0;
  ~Key() {
    if (handle != nullptr) DDestroyKey(&handle, destroy_flags);
  }
};

// Unwraps the session key from the header with the named private key, saves or shows it, imports
// it as a temporary 3DES key and decrypts the rest of the file piece by piece. No SPB decode call
// is made, so no signature or certificate is checked.
int32_t DumpSpbMessage(HSESSIONCTX session, const char* key_name, const MessageFiles& m, bool remove_padding) {
  uint64_t size = FileSize(m.input.get());
  std::vector<uint8_t> header(kHeader);
  if (size < kHeader || std::fread(header.data(), 1, kHeader, m.input.get()) != kHeader) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", "Error reading the file.");
    return kLocalFailure;
  }
  Key private_key;
  int32_t rv = DGetUserKey(session, key_name, 0, &private_key.handle);
  if (rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  // The wrapped key is 256 bytes, one RSA-2048 block, and ends at offset 332, inside the header.
  // It is decrypted in place, and key_len then holds the length of the clear key.
  uint8_t* wrapped = header.data() + 76;
  uint32_t key_len = 256;
  rv = DDecrypt(private_key.handle, nullptr, 1, 0, wrapped, &key_len);
  if (rv != 0) {
    PrintLibError("Error decrypting buffer.", rv);
    return rv;
  }
  std::vector<uint8_t> session_key(wrapped, wrapped + key_len);
  // All 256 bytes are cleared, not just key_len, since the clear key was written over this part of
  // the header.
  WipeMemory(wrapped, 256);
  // Clears the copy on each later return. It is declared after session_key and so destroyed first,
  // while the bytes still exist.
  struct WipeKey {
    std::vector<uint8_t>& bytes;
    ~WipeKey() { WipeMemory(bytes.data(), bytes.size()); }
  } wipe{session_key};
  if (OutputBuffer("Session key output file(ENTER for dump on screeen) : ", session_key.data(), key_len, 3) != 0) {
    return kLocalFailure;
  }
  Key des;
  // Set before the import, so that from the moment the handle is filled, leaving the function
  // removes the key from the HSM.
  des.destroy_flags = REMOVE_FROM_HSM;
  rv = DImportKey(session, nullptr, nullptr, PLAINTEXTKEY_BLOB, ALG_3DES_168, EXPORTABLE_KEY | TEMPORARY_KEY,
                  session_key.data(), key_len, &des.handle);
  if (rv != 0) {
    PrintLibError("Error importing key.", rv);
    return rv;
  }
  // With no padding the cipher returns the filling bytes as data, which is why they are dropped by
  // hand in the last piece.
  uint32_t padding = D_NO_PADDING, mode = D_MODE_CBC;
  rv = DSetKeyParam(des.handle, DKP_PADDING, reinterpret_cast<const uint8_t*>(&padding), sizeof padding, 0);
  if (rv == 0) rv = DSetKeyParam(des.handle, DKP_MODE, reinterpret_cast<const uint8_t*>(&mode), sizeof mode, 0);
  // The IV is the first 8 bytes of the session key itself; 8 is the DES block size.
  if (rv == 0) rv = DSetKeyParam(des.handle, DKP_IV, session_key.data(), 8, 0);
  if (rv != 0) {
    PrintLibError("Error defining key parameter.", rv);
    return rv;
  }
  StagedFile out;
  if (!out.Open(m.output_path, LocalFileMode(false)) || out.file() == nullptr) return FileOpenFailed(m.output_path);
  std::vector<uint8_t> piece(kPiece);
  uint64_t position = kHeader;
  while (position < size) {
    size_t n = std::fread(piece.data(), 1, kPiece, m.input.get());
    if (n == 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", "Error reading the file.");
      return kLocalFailure;
    }
    position += n;
    // The final flag goes with the piece that reaches the size measured at the start. A file of
    // just the header skips the loop and commits an empty output.
    bool last = position == size;
    uint32_t len = static_cast<uint32_t>(n);
    rv = DDecrypt(des.handle, nullptr, last ? 1 : 0, 0, piece.data(), &len);
    if (rv != 0) {
      PrintLibError("Error decrypting buffer.", rv);
      return rv;
    }
    if (last && remove_padding) {
      // At most one block of zeros is dropped, and only from the last piece: an ending of 41 42 00
      // 00 00 loses three bytes, while ten zeros lose eight. The test on len stops at an empty
      // piece.
      for (int dropped = 0; dropped < 8 && len > 0 && piece[len - 1] == 0; ++dropped) --len;
    }
    if (std::fwrite(piece.data(), 1, len, out.file()) != len) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", "Error writing to the file.");
      return kLocalFailure;
    }
  }
  if (!out.Commit()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", "Error writing to the file.");
    return kLocalFailure;
  }
  return 0;
}

int32_t SpbDumpCommand(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char key_name[50] = {};
  if (ReadInputLine("Key Name (HSM) : ", key_name, sizeof key_name) != 0) return PrintCancelled();
  MessageFiles m;
  if (AskMessageFiles(&m, false) != 0) return 1;
  bool remove_padding = AskYesNoDefault("Remove Padding (y/[n]): ", 0) == 1;
  int32_t rv = DumpSpbMessage(session, key_name, m, remove_padding);
  if (rv != 0) {
    if (rv != kLocalFailure) PrintLibError("Error decoding SPB message.", rv);
    return rv;
  }
  std::printf("\n%s\n", "Message decoded successfully.");
  return 0;
}

}  // namespace

REGISTER_CONSOLE_HANDLER("spb.encode_message", SpbEncodeCommand);
REGISTER_CONSOLE_HANDLER("spb.decode_message", SpbDecodeCommand);
REGISTER_CONSOLE_HANDLER("spb.dump_message", SpbDumpCommand);

}  // namespace kelcon
