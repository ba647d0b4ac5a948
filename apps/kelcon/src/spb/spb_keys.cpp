// "HSM - SPB": a participant's key, its ICP-Brasil certificate request, certificates (import, activate,
// show), PKCS #12 import and export, and PKCS #8 import. The message items are in spb_messages.cpp.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "menu.h"
#include "shared/alg_names.h"
#include "shared/key_info.h"
#include "shared/key_readers.h"
#include "shared/output.h"
#include "shared/pickers.h"
#include "shared/screen.h"
#include "spb/spb_family.h"

namespace kelcon {

namespace {

constexpr const char* kDomainPrompt = "Domain (optional, ENTER for none) : ";
constexpr const char* kUserPrompt = "User name(ENTER for current user) : ";
constexpr const char* kExportCertError = "Error exporting certificate.";

// A line of at most `max` characters; an empty answer leaves the text empty.
std::string Ask(const char* prompt, size_t max) {
  // The extra byte holds the terminator, so max 8 gives a 9-byte buffer. The result of
  // ReadInputLine is not looked at: callers judge the answer only by whether the text is empty.
  std::vector<char> text(max + 1, '\0');
  ReadInputLine(prompt, text.data(), text.size());
  return text.data();
}

// A required answer: false (and "Operation cancelled!") when it is empty.
bool AskRequired(const char* prompt, size_t max, std::string* out) {
  *out = Ask(prompt, max);
  // The cancel message is printed here, so callers just return 1 and must not print it a second
  // time.
  if (out->empty()) {
    PrintCancelled();
    return false;
  }
  return true;
}

// Owns a buffer filled by a library call or by ReadLocalFile and gives it back with DFree on scope
// exit, which covers the early returns of the commands. Copying a Block would free the same buffer
// twice, so it stays a local whose fields are passed by address.
struct Block {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  ~Block() { DFree(data); }
};

// Closes the key handle on scope exit. The flags are 0, without REMOVE_FROM_HSM, because the
// handle here belongs to a key that has to stay in the HSM after its summary is shown.
struct Key {
  HKEYCTX handle = nullptr;
  ~Key() {
    if (handle != nullptr) DDestroyKey(&handle, 0);
  }
};

// The one-line summary of a key just made.
int32_t ShowNewKey(HSESSIONCTX session, const char* name) {
  // The key is opened again by name, since the calls that create or import it return no handle. A
  // failure here concerns the summary; the key itself has already been made.
  Key key;
  int32_t rv = DGetUserKey(session, name, 0, &key.handle);
  if (rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  PrintKeySummary(key.handle, name);
  return 0;
}

// The CA of a certificate, written as two lower-case hex digits. 0 chosen, 1 cancelled.
int ChooseSpbCa(char code[3]) {
  std::printf("%s\n", "CA: ");
  std::printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n 5 - %s\n 6 - %s\n", "SPB-Serpro", "SPB-Certisign",
              "Pessoas Fisicas", "SPB-Serasa", "SPB-Caixa", "SPB-Valid");
  std::printf("%s : ", "Option");
  int choice = 0;
  // No message is printed for a refused or cancelled choice: both callers answer a nonzero result
  // with PrintCancelled.
  if (ReadOptionNumber(1, 6, &choice) != 0) return 1;
  // The menu number is itself the CA code, so the order of the entries above matters: choice 4
  // gives "04". The three bytes are two digits and the terminator.
  std::snprintf(code, 3, "%02x", choice);
  std::printf("\n");
  return 0;
}

// "[user/]rest"
std::string WithUser(const std::string& user, const std::string& rest) { return user.empty() ? rest : user + "/" + rest; }

// A library field may fill its whole width with no terminator, so the length is bounded by
// strnlen: a 4-byte field holding "ABCD" gives "ABCD", and one holding "AB" and two zero bytes
// gives "AB".
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// The fields are copied unchanged and read by strftime under the rules of struct tm: tm_year 124
// prints as 2024 and tm_mon 0 as January. No mktime or localtime is involved, so no zone shift can
// creep in.
std::string GmtText(const P2C_TIME& t) {
  struct tm when{};
  when.tm_sec = t.tm_sec, when.tm_min = t.tm_min, when.tm_hour = t.tm_hour;
  when.tm_mday = t.tm_mday, when.tm_mon = t.tm_mon, when.tm_year = t.tm_year;
  when.tm_wday = t.tm_wday, when.tm_yday = t.tm_yday;
  // The certificate's times are UTC: they are labelled GMT whatever the workstation's zone.
  char text[64];
  std::strftime(text, sizeof text, "%Y-%b-%d %X GMT", &when);
  return text;
}

// A name in slash form, its first part after the label and each further one on a line of its own.
void PrintNameParts(const char* label, const std::string& name) {
  std::vector<std::string> parts;
  size_t at = 0;
  // Empty parts are dropped, which takes care of the leading slash. For "/C=BR/O=ICP-Brasil" (18
  // characters) the first slash at 0 yields nothing, then come "C=BR" and "O=ICP-Brasil"; the
  // missing slash after it counts as position 18, so at becomes 19 and the loop ends.
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    if (slash > at) parts.push_back(name.substr(at, slash - at));
    at = slash + 1;
  }
  std::printf("%29s", label);
  // An empty name still ends its label's line, so the next label does not run on.
  if (parts.empty()) std::printf("\n");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 0) {
      std::printf("%s\n", parts[i].c_str());
    } else {
      std::printf("%29s%s\n", "", parts[i].c_str());
    }
  }
}

// Looks up the object names behind the id, fetches the certificate, offers to save it, then prints
// the HSM's attributes followed by the decoded contents. A result of 1 means the failure was
// already reported here; the caller prints a message for other nonzero codes.
int32_t ShowSpbCertificate(HSESSIONCTX session, const std::string& id) {
  MAP_VALUE_EX map{};
  int32_t rv = DSPBMapInfo(session, id.c_str(), &map, 0);
  if (rv != 0) return rv;
  Block cert;
  rv = DSPBGetCertificate(session, id.c_str(), &cert.data, &cert.length, 0);
  if (rv != 0) return rv;
  char path[256] = {};
  // Saving is optional: with ENTER the first test fails, no file is written and the display goes
  // on. Only a failed write stops the command.
  if (ReadInputLine("Output File (local): ", path, sizeof path) == 0 &&
      WriteLocalFile(path, cert.data, cert.length, "wb") != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kFileOpenErrorText);
    return 1;
  }
  std::string cert_name = FieldText(map.id2, sizeof map.id2);
  std::printf("\n\n%s %s", "Certificate id:", cert_name.c_str());
  uint32_t alg = 0, temporary = 0, read_lock = 0, encrypted = 0, blocked = 0;
  // The attributes belong to the certificate object, so they are asked for under map.id2, while
  // map.id1 further down names the related private key.
  rv = GetKeyInfo(session, cert_name.c_str(), &alg, &temporary, &read_lock, &encrypted, &blocked);
  if (rv != 0) return rv;
  P2C_SPB_CERT_INFO info{};
  rv = DCert2CertInfo(cert.data, cert.length, P2C_SPB_CERT_INFO_TYPE, &info, 0);
  if (rv != 0) return rv;
  std::string key_name = FieldText(map.id1, sizeof map.id1);
  std::printf("\n--------------------------------------------------------------------------\n");
  std::printf("%29s%s\n", "Type : ", AlgIdToName(alg));
  std::printf("%29s%s\n", "Temporary : ", temporary == 1 ? "no" : "yes");
  std::printf("%29s%s\n", "Exportable : ", read_lock == 1 ? "no" : "yes");
  std::printf("%29s%s\n", "Encrypted : ", encrypted != 0 ? "yes" : "no");
  std::printf("%29s%s\n\n", "Blocked : ", blocked == 1 ? "yes" : "no");
  std::printf("%29s%s\n", "Related Private Key : ", key_name.empty() ? "-" : key_name.c_str());
  // X.509 encodes the version from 0, so a stored 2 is shown as V3.
  std::printf("%29sV%u\n", "Version : ", static_cast<unsigned>(info.version + 1));
  std::string serial = FieldText(info.serial, sizeof info.serial);
  // Leading zeros are padding: "0012A0" prints as "12A0". A serial that is empty or all zeros has
  // no other digit to start from and prints as "0".
  size_t first = serial.find_first_not_of('0');
  std::printf("%29s%s\n", "Serial Number : ", first == std::string::npos ? "0" : serial.substr(first).c_str());
  std::printf("%29s%s\n", "Signature algorithm : ", FieldText(info.signature_algorithm, P2C_ALG_NAME_LEN).c_str());
  PrintNameParts("Issuer : ", FieldText(info.issuer, P2C_NAME_LEN));
  std::printf("%29s%s\n", "Valid from : ", GmtText(info.not_before).c_str());
  std::printf("%29s%s\n", "Valid to : ", GmtText(info.not_after).c_str());
  PrintNameParts("Subject : ", FieldText(info.subject, P2C_NAME_LEN));
  std::printf("%29s\n\n", "Public key : ");
  // The key is written by its length, so the output does not depend on a terminator.
  if (info.public_key != nullptr) std::fwrite(info.public_key, 1, info.public_key_len, stdout);
  std::printf("\n");
  // DCert2CertInfo hands over this buffer separately from the fixed fields of info, and no Block
  // owns it, so it is freed by hand once printed.
  DFree(info.public_key);
  return 0;
}

// The short display after an activation: CA and serial, ISPB, domain and related key, with no
// offer to save. The domain is passed in because it is shown as typed, not read back from the
// certificate.
int32_t ShowActivatedSpbCertificate(HSESSIONCTX session, const std::string& id, const std::string& domain) {
  MAP_VALUE_EX map{};
  Block cert;
  int32_t rv = DSPBMapInfo(session, id.c_str(), &map, 0);
  // The certificate is fetched only if the lookup worked, so the single test below reports
  // whichever of the two failed.
  if (rv == 0) rv = DSPBGetCertificate(session, id.c_str(), &cert.data, &cert.length, 0);
  if (rv != 0) {
    PrintLibError(kExportCertError, rv);
    return rv;
  }
  uint32_t alg = 0;
  rv = GetKeyInfo(session, FieldText(map.id2, sizeof map.id2).c_str(), &alg, nullptr, nullptr, nullptr, nullptr);
  if (rv != 0) return rv;
  P2C_SPB_CERT_INFO info{};
  rv = DCert2CertInfo(cert.data, cert.length, P2C_SPB_CERT_INFO_TYPE, &info, 0);
  if (rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  // The ISPB is copied out first and the public key, not shown on this screen, is freed at once;
  // the returns below then have nothing left to release.
  std::string ispb = FieldText(info.ispb, sizeof info.ispb);
  DFree(info.public_key);
  rv = PrintCertCaSerial(cert.data, cert.length);
  if (rv != 0) {
    PrintLibError("Error importing certificate.", rv);
    return rv;
  }
  std::string key_name = FieldText(map.id1, sizeof map.id1);
  std::printf("ISPB: %s, Domain: %s\n\n", ispb.c_str(), domain.empty() ? "<none>" : domain.c_str());
  std::printf("Related Private Key: %s\n", key_name.empty() ? "<none>" : key_name.c_str());
  return 0;
}

int32_t SpbGenerateKeyCommand(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::string ispb;
  if (!AskRequired("ISPB : ", 8, &ispb)) return 1;
  std::string domain = Ask(kDomainPrompt, 5);
  // The library takes the participant as ISPB[@Domain]: "12345678" with domain "TST" becomes
  // "12345678@TST", and without a domain no "@" is added.
  std::string id = domain.empty() ? ispb : ispb + "@" + domain;
  uint32_t attributes = 0;
  AskExportable(&attributes);
  char name[D_KEY_ID_FIELD_LEN] = {};
  // The operator never types the key's name: the library writes it into name, and ShowNewKey uses
  // it to open the key.
  int32_t rv = DSPBGenerateKey(session, id.c_str(), name, attributes, 0);
  if (rv != 0) {
    PrintLibError("Error creating key.", rv);
    return rv;
  }
  std::printf("\n%s\n\n", "Key created successfully.");
  return ShowNewKey(session, name);
}

// Builds the subject, either typed as a whole or put together from the standard fields, and has
// the HSM make a PEM certificate request with the named private key.
int32_t SpbCsrCommand(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::string key_name;
  if (!AskRequired("Private Key name (HSM): ", 33, &key_name)) return 1;
  uint32_t alg = 0;
  if (int32_t rv = GetObjectAlgId(session, key_name.c_str(), &alg); rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return 1;
  }
  // The key type is checked before the questions, so the operator does not fill in a whole form
  // for a key that will be refused.
  if (alg != ALG_RSA_2048) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", "Error invalid key.");
    return 1;
  }
  std::printf("%s :\n", "Fields");
  std::printf(" 1 - %s\n 2 - %s\n", "Minimun standard", "Free DN");
  std::printf("%s : ", "Option");
  int option = 0;
  if (ReadOptionNumber(1, 2, &option) != 0) return PrintCancelled();
  std::string subject;
  if (option == 2) {
    if (!AskRequired("DN: ", 2047, &subject)) return 1;
  } else {
    // T is the first letter and also the default, so ENTER counts as 1 and gives "T"; P gives "P".
    std::string environment =
        AskLetterChoiceDefault("Environment (P/[T]): ", 'T', 'P', 1) == 1 ? std::string("T") : std::string("P");
    std::string sequence, name, sisbacen, ispb;
    // The chain stops at the first empty answer, whose cancel message AskRequired has already
    // printed.
    if (!AskRequired("Certificate Sequencial Number: ", 3, &sequence) ||
        !AskRequired("Institution's name: ", 256, &name) ||
        !AskRequired("Institution's Sisbacen  Code: ", 64, &sisbacen) ||
        !AskRequired("Institution's CNPJ Base Number (ISPB): ", 8, &ispb)) {
      return 1;
    }
    // With name "BANCO X", environment T, sequence "001", Sisbacen code "12345" and ISPB
    // "12345678" this gives "/CN=BANCO X T001/OU=SISBACEN-12345/OU=ISPB-12345678/O=ICP-Brasil".
    // Environment and sequence are joined with no space between them.
    subject = "/CN=" + name + " " + environment + sequence + "/OU=SISBACEN-" + sisbacen + "/OU=ISPB-" + ispb +
              "/O=ICP-Brasil";
    std::string city = Ask("City (optional, ENTER to continue): ", 255);
    // City and state are left out altogether when empty, so the request carries no blank
    // attribute; the country always closes the subject.
    if (!city.empty()) subject += "/L=" + city;
    std::string state = Ask("State (optional, ENTER to continue): ", 255);
    if (!state.empty()) subject += "/S=" + state;
    subject += "/C=BR";
    // The longest answers allowed above add up to 893 characters, so this cut takes effect only if
    // the prompt limits grow. It keeps the same ceiling as the free DN.
    if (subject.size() > 2047) subject.resize(2047);
    // The echo runs from the organisation inwards, the reverse of the common-name-first order of
    // the subject; a change to one list has to be made in the other.
    std::printf("\n\nO=ICP-Brasil\n");
    std::printf("OU=ISPB-%s\n", ispb.c_str());
    std::printf("OU=SISBACEN-%s\n", sisbacen.c_str());
    std::printf("CN=%s %s%s\n", name.c_str(), environment.c_str(), sequence.c_str());
    if (!city.empty()) std::printf("L=%s\n", city.c_str());
    if (!state.empty()) std::printf("S=%s\n", state.c_str());
    std::printf("C=BR\n\n");
  }
  Block request;
  // In this call the length comes before the data pointer, unlike the other calls here that fill a
  // Block.
  int32_t rv = DGeneratePKCS10CSR(session, key_name.c_str(), 0, subject.c_str(), CERT_OUT_PEM, &request.length,
                                  &request.data, 0);
  if (rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  if (int r = OutputBufferDefault(request.data, request.length, 2); r != 0) return r;
  std::printf("%s", "File exported successfully.");
  return 0;
}

int32_t SpbImportCertificateCommand(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::string domain = Ask(kDomainPrompt, 5);
  std::string path;
  if (!AskRequired("File (local) : ", 255, &path)) return 1;
  Block cert;
  if (ReadLocalFile(path.c_str(), &cert.data, &cert.length) != 0) return FileOpenFailed(path);
  uint8_t activate = AskYesNoDefault("Activate certificate (y/[n]): ", 0) == 1 ? 1 : 0;
  int32_t flags = AskUseCip();
  // An empty domain is passed as a null pointer, not as an empty string. The CIP question has been
  // answered by now, and its flag is the whole of flags.
  int32_t rv = DSPBImportCertificate(session, activate, nullptr, cert.data, cert.length,
                                     domain.empty() ? nullptr : domain.c_str(), flags);
  if (rv != 0) {
    PrintLibError("Error importing certificate.", rv);
    return rv;
  }
  std::printf("\n%s\n\n", "Certificate imported successfully.");
  // The certificate is in the HSM by this point. The result from here on tells only whether its CA
  // and serial could be read for the display.
  rv = PrintCertCaSerial(cert.data, cert.length);
  if (rv != 0) PrintLibError("Error importing certificate.", rv);
  return rv;
}

int32_t SpbImportPkcs12Command(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::string path;
  if (!AskRequired("File (local) : ", 255, &path)) return 1;
  std::printf("%s", "Private key password : ");
  char password[128] = {};
  if (ReadPassword(password, sizeof password) == kPasswordCancelled) return PrintCancelled();
  std::printf("\n");
  uint32_t attributes = 0;
  AskExportable(&attributes);
  std::string domain = Ask(kDomainPrompt, 5);
  uint8_t activate = AskYesNoDefault("Activate certificate (y/[n]): ", 0) == 1 ? 1 : 0;
  std::string user = Ask(kUserPrompt, 16);
  // The library is given the path and reads the file itself, unlike the certificate and PKCS #8
  // imports, which pass the contents. Empty user and domain go as null.
  int32_t rv = DSPBImportPKCS12(session, activate, user.empty() ? nullptr : user.c_str(), path.c_str(), password,
                                domain.empty() ? nullptr : domain.c_str(), attributes);
  // The password is cleared before the outcome is reported, so success and failure both pass
  // through the wipe.
  WipeMemory(password, sizeof password);
  return ReportOutcome(rv, "Error importing file.", "File loaded successfully.");
}

int32_t SpbExportPkcs12Command(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::string source;
  if (!AskRequired("Source (ISPB[@Domain], CA@SN) : ", 49, &source)) return 1;
  char password[129] = {};
  int r = ReadPasswordConfirmed(password, "Password (ENTER for clear text export): ", sizeof password, 0);
  // A typed password and an empty one both go on; any other result ends the command before the HSM
  // is asked for the key.
  if (r != kPasswordDone && r != kPasswordEmpty) return r;
  Block pkcs12;
  // An empty answer must reach the library as a null pointer, which asks for a clear text export;
  // passing the buffer would hand over an empty password instead.
  int32_t rv = DSPBExportPKCS12(session, r == kPasswordEmpty ? nullptr : password, source.c_str(), nullptr, &pkcs12.data,
                                &pkcs12.length, 0);
  // Cleared straight after its only use, ahead of the error return and the path prompt.
  WipeMemory(password, sizeof password);
  if (rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  std::string path;
  // The path is asked for after the export, so cancelling here writes no file and the Block
  // releases the exported data.
  if (!AskRequired("Output File (local): ", 255, &path)) return 1;
  // The file holds a private key: written whole, readable by its owner only.
  if (WriteLocalFile(path.c_str(), pkcs12.data, pkcs12.length, "wb", true) != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kFileOpenErrorText);
    return 1;
  }
  std::printf("%s", "File exported successfully.");
  return 0;
}

// Reads the envelope, asks for the key's type and size, which the library needs as an algorithm
// id, and imports it under a name computed from ISPB and domain.
int32_t SpbImportPkcs8Command(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::string path;
  if (!AskRequired("File (local) : ", 255, &path)) return 1;
  Block envelope;
  if (ReadLocalFile(path.c_str(), &envelope.data, &envelope.length) != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", "Error reading the file.");
    return 1;
  }
  std::printf("\n%s : \n", "Key Type");
  std::printf(" 1 - RSA\n 2 - ECC\n");
  std::printf("%s : ", "Option");
  int type = 0;
  if (ReadOptionNumber(1, 2, &type) != 0) return PrintCancelled();
  uint32_t alg = 0;
  if (type == 1) {
    // ChooseRsaKeySize prints its own cancel message, so a bare return is enough. ChooseEccCurve
    // prints none, which is why its two failures are spelled out below.
    if (!ChooseRsaKeySize(&alg)) return 1;
  } else {
    int r = ChooseEccCurve(&alg);
    if (r == kCurveCancelled) return PrintCancelled();
    if (r == kCurveInvalid) {
      std::printf("%s\n", "Invalid option.");
      return 1;
    }
  }
  std::printf("%s", "Password (ENTER for clear text import): ");
  char password[17] = {};
  // Besides the cancel code, the result serves as a length: 0 means ENTER and selects a clear text
  // import. The buffer takes 16 characters and the terminator.
  int n = ReadPassword(password, sizeof password);
  std::printf("\n");
  if (n == kPasswordCancelled) return PrintCancelled();
  std::string ispb;
  if (!AskRequired("ISPB : ", 8, &ispb)) return 1;
  std::string domain = Ask(kDomainPrompt, 5);
  uint32_t attributes = 0;
  AskExportable(&attributes);
  char name[D_KEY_ID_FIELD_LEN] = {};
  int32_t rv = DSPBCalculateObjectId(ispb.c_str(), domain.empty() ? nullptr : domain.c_str(), SPB_OBJ_KEY, name, 0);
  // The import runs only with a computed name. Both calls share rv, so a single wipe and a single
  // error report below serve either failure.
  if (rv == 0) {
    rv = DPKCS8ImportKey(session, name, n == 0 ? nullptr : password, alg, attributes, envelope.data, envelope.length);
  }
  WipeMemory(password, sizeof password);
  if (rv != 0) {
    PrintLibError("Error importing key.", rv);
    return rv;
  }
  std::printf("\n%s\n\n", "File imported successfully.");
  return ShowNewKey(session, name);
}

int32_t SpbActivateCertificateCommand(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char ca[3] = {};
  if (ChooseSpbCa(ca) != 0) return PrintCancelled();
  std::string serial;
  if (!AskRequired("Serial Number: ", 32, &serial)) return 1;
  std::string domain = Ask(kDomainPrompt, 5);
  std::string user = Ask(kUserPrompt, 16);
  // The id has the form [user/]CA@serial: CA choice 2, serial "1A2B" and user "op" give
  // "op/02@1A2B", and without a user "02@1A2B".
  std::string id = WithUser(user, std::string(ca) + "@" + serial);
  // AskUseCip stands among the arguments, so its question is put to the operator before the
  // library is called.
  int32_t rv = DSPBActivateCertificate(session, id.c_str(), domain.empty() ? nullptr : domain.c_str(), AskUseCip());
  if (rv != 0) {
    PrintLibError("Error activating certificate.", rv);
    return rv;
  }
  std::printf("\n%s\n\n", "Certificate imported activated.");
  // The same id, user prefix included, finds the certificate again for the display.
  rv = ShowActivatedSpbCertificate(session, id, domain);
  if (rv != 0) PrintLibError("Error activating certificate.", rv);
  return rv;
}

int32_t SpbGetCertificateCommand(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::printf("%s\n", "Certificate Locate: ");
  std::printf(" 1 - %s\n 2 - %s\n", "Active", "CA and Serial Number");
  std::printf("%s : ", "Option");
  int option = 0;
  if (int r = ReadOptionNumber(1, 2, &option); r != 0) {
    PrintCancelled();
    return r;
  }
  std::string id;
  if (option == 2) {
    char ca[3] = {};
    if (ChooseSpbCa(ca) != 0) return PrintCancelled();
    std::string serial;
    if (!AskRequired("Serial Number: ", 32, &serial)) return 1;
    std::string user = Ask(kUserPrompt, 16);
    id = WithUser(user, std::string(ca) + "@" + serial);
  } else {
    std::string ispb;
    if (!AskRequired("ISPB : ", 8, &ispb)) return 1;
    std::string user = Ask(kUserPrompt, 16);
    std::string domain = Ask(kDomainPrompt, 5);
    // The active certificate is found by participant instead of CA and serial: user "op", ISPB
    // "12345678" and domain "TST" give "op/12345678@TST".
    id = WithUser(user, domain.empty() ? ispb : ispb + "@" + domain);
  }
  int32_t rv = ShowSpbCertificate(session, id);
  if (rv != 0) {
    // A 1 comes from the failed file write, which already printed its message; other codes are
    // reported here for the first time.
    if (rv != 1) PrintLibError(kExportCertError, rv);
    return rv;
  }
  std::printf("\n\n");
  return 0;
}

}  // namespace

// Defined outside the unnamed namespace because the message screens call it too. Only an explicit
// yes sets the flag, and 0 otherwise lets callers combine the result with other flags by OR.
int32_t AskUseCip() { return AskYesNo("Use CIP(y/[n]):") == 1 ? static_cast<int32_t>(SPB_FLAG_CIP) : 0; }

// The commands have internal linkage, so these registrations are how the rest of the console
// reaches them.
REGISTER_CONSOLE_HANDLER("spb.generate_key", SpbGenerateKeyCommand);
REGISTER_CONSOLE_HANDLER("spb.generate_csr", SpbCsrCommand);
REGISTER_CONSOLE_HANDLER("spb.import_certificate", SpbImportCertificateCommand);
REGISTER_CONSOLE_HANDLER("spb.import_pkcs12", SpbImportPkcs12Command);
REGISTER_CONSOLE_HANDLER("spb.export_pkcs12", SpbExportPkcs12Command);
REGISTER_CONSOLE_HANDLER("spb.import_pkcs8", SpbImportPkcs8Command);
REGISTER_CONSOLE_HANDLER("spb.activate_certificate", SpbActivateCertificateCommand);
REGISTER_CONSOLE_HANDLER("spb.get_certificate", SpbGetCertificateCommand);

}  // namespace kelcon
