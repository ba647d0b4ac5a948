#include "core/certs/der_conversion.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "core/app_log.h"
#include "core/device/wrappers.h"
#include "core/settings/assistant_ini.h"
#include "core/util/files.h"

namespace fennik {
namespace {

// The longest object name DWriteFile takes (longer ones are refused, never cut).
constexpr size_t kMaxWriteName = 32;

struct LocalCopies {
  std::string original, der;
};

int32_t WriteObject(HSESSIONCTX session, const std::string &name, const uint8_t *bytes, size_t length) {
  SourceRecord source{bytes, length, 0};
  return DWriteFile(session, name.c_str(), static_cast<uint32_t>(length), OnWriteFileFromBuffer, &source);
}

// The library's converted bytes, released with DFree.
class LibraryBytes {
 public:
  ~LibraryBytes() { DFree(data_); }
  uint8_t **out() { return &data_; }
  uint32_t *out_length() { return &length_; }
  const uint8_t *data() const { return data_; }
  uint32_t length() const { return length_; }

 private:
  uint8_t *data_ = nullptr;
  uint32_t length_ = 0;
};

// Steps 2 to 7 for the certificate object `name` of the key `key`: 0, or the failing step's code with
// its number in `step`. `copies` names the local copies made (empty when none were made).
int32_t ConvertCertificate(HSESSIONCTX session, const std::string &name, const std::string &key, int *step,
                           LocalCopies *copies) {
  *step = 2;
  StagingRecord record;
  int32_t code = ReadDeviceObject(session, name, &record);
  if (code != 0) return code;

  *step = 3;
  if (record.bytes.empty()) return kMissing;
  LibraryBytes der;
  code = DCertEncodingConvert(record.bytes.data(), static_cast<uint32_t>(record.bytes.size()), CERT_OUT_DER,
                              der.out(), der.out_length(), 0);
  if (code != 0) return code;
  const std::vector<uint8_t> &original = record.bytes;
  if (der.length() == original.size() && std::equal(original.begin(), original.end(), der.data()))
    return 0;  // already DER: nothing to rewrite

  *step = 4;
  copies->original = GetCertificateFilePath(name + "_original");
  copies->der = GetCertificateFilePath(name + "_DER");
  if (ReplaceFileContent(copies->original, original.data(), original.size()) != 0 ||
      ReplaceFileContent(copies->der, der.data(), der.length()) != 0)
    return -1;

  // A name the write cannot take would leave the device without the object: it is not removed.
  *step = 6;
  if (name.size() > kMaxWriteName) return D_INVALID_KEY_ID;

  *step = 5;
  code = DRemoveObj(session, name.c_str());
  if (code != 0) return code;

  *step = 6;
  code = WriteObject(session, name, der.data(), der.length());
  if (code != 0) {
    const int32_t restored = WriteObject(session, name, original.data(), original.size());
    if (restored != 0)
      WriteAppLog(kErro, "Nao foi possivel restaurar o certificado [%s] - codigo [%d]", name.c_str(), restored);
    return code;
  }

  *step = 7;
  if (key + "_cer" != name)
    WriteAppLog(kErro, "Formato de nome de chave privada e certificado desconhecidos - chave [%s] cert [%s]",
                key.c_str(), name.c_str());
  return AssociateKeyOnSession(session, key, "", name);
}

}  // namespace

int32_t converte_todos_os_certs_para_DER(time_t now) {
  const int64_t elapsed = static_cast<int64_t>(now) - ReadPemDerUpdate();
  if (elapsed <= kDerConversionPeriod) return 0;  // also a last run in the future

  DeviceSession session;
  int32_t code = OpenSessionFromIni(session);
  if (code != 0) return code;

  NameList objects;
  code = DListObjs(session.get(), OnListObject, &objects);
  if (code != 0) {
    WriteAppLog(kErro, "Nao foi possivel listar os certificados para conversao para o formato DER - codigo [%d]",
                code);
    return code;
  }

  int32_t result = 0;
  std::vector<std::string> deletions;
  for (const std::string &name : objects) {
    // The user's own certificate objects: other owners' objects hold a "/".
    const size_t mark = name.find("_cer");
    if (name.find('/') != std::string::npos || mark == std::string::npos) continue;
    const std::string key = name.substr(0, mark);
    HKEYCTX handle = nullptr;
    if (key.empty() || DGetUserKey(session.get(), key.c_str(), 0, &handle) != 0) continue;
    DDestroyKey(&handle, 0);

    int step = 0;
    LocalCopies copies;
    result = ConvertCertificate(session.get(), name, key, &step, &copies);
    if (result == 0) {
      if (!copies.original.empty()) deletions.push_back(copies.original);
      if (!copies.der.empty()) deletions.push_back(copies.der);
    } else {
      WriteAppLog(kErro, "Erro na conversao do certificado [%s] para o formato DER - passo [%d] codigo [%d]",
                  name.c_str(), step, result);
    }
  }

  for (const std::string &path : deletions) unlink(path.c_str());
  SetPemDerUpdate(false, now);
  return result;
}

}  // namespace fennik
