// CPGetProvParam and CPSetProvParam.
#include "alg_tables.h"
#include "capi/crypt_api.h"
#include "context.h"
#include "entry.h"
#include "qelvocsp/config_bag.h"
#include "qelvocsp/csp_log.h"

#include <cinttypes>
#include <cstring>
#include <vector>

namespace qelvocsp {
namespace {

// Answers queries about the provider and its context, and accepts settings for them. A query first
// builds its answer as bytes in a Value; Answer then applies the size rule and copies. The two
// enumerations keep their positions in the context, so a walk goes on from call to call and
// CRYPT_FIRST restarts it. Of the settings, only the smart card reader and GUID are passed on, and
// the matching queries read them back; the others are accepted without effect or refused.
constexpr DWORD kSecurityDescriptorSize = 1024;

// A parameter's value as bytes.
struct Value {
  // Its size is the length the caller is told. Left empty, it makes a successful answer of length
  // 0.
  std::vector<BYTE> bytes;
  // Four bytes in the machine's own byte order.
  void Word(DWORD v) { bytes.assign(reinterpret_cast<const BYTE *>(&v), reinterpret_cast<const BYTE *>(&v) + 4); }
  // The extra byte is the closing NUL, which counts in the reported length: "abc" gives 4.
  void Text(const std::string &s) { bytes.assign(s.c_str(), s.c_str() + s.size() + 1); }
};

// Lists the parameters that refuse any flag. The enumerations are left out because they take
// CRYPT_FIRST and check their flags themselves.
bool NeedsZeroFlags(DWORD param) {
  switch (param) {
    case PP_IMPTYPE: case PP_NAME: case PP_VERSION: case PP_CONTAINER: case PP_PROVTYPE: case PP_KEYSET_TYPE:
    case PP_SIG_KEYSIZE_INC: case PP_KEYX_KEYSIZE_INC: case PP_UNIQUE_CONTAINER: case PP_KEYSPEC:
      return true;
    default:
      return false;
  }
}

// Hands the value out with the output-buffer rule. `advance` runs only when the value was copied, so that
// callers asking for the size first and then for the value lose no row of an enumeration.
BOOL Answer(const Value &value, BYTE *pbData, DWORD *pcbDataLen, void (*advance)(ProviderContext *),
            ProviderContext *ctx) {
  const DWORD n = static_cast<DWORD>(value.bytes.size());
  // Read before the needed length overwrites it. With a 1024-byte value, a buffer of 100 gives
  // ERROR_MORE_DATA and a null buffer gives TRUE; both callers find 1024 in *pcbDataLen.
  const DWORD given = *pcbDataLen;
  *pcbDataLen = n;
  if (pbData != nullptr && given < n) {
    report_result("[CPGetProvParam] Return: FALSE. ", ERROR_MORE_DATA);
    return FALSE;
  }
  if (pbData != nullptr) {
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (n > 0) std::memcpy(pbData, value.bytes.data(), n);
    if (advance != nullptr) advance(ctx);
  }
  report_result("[CPGetProvParam] Return: True. ", 0);
  return TRUE;
}

BOOL GetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen, DWORD dwFlags) {
  static const char *const kWho = "CPGetProvParam";
  if (!check_context(kWho, hProv, dwFlags)) return FALSE;
  ProviderContext *ctx = find_context(hProv);
  if (ctx == nullptr) return fail_with(kWho, NTE_BAD_UID);
  if (!check_argument(kWho, "pcbDataLen", pcbDataLen, ERROR_INVALID_PARAMETER)) return FALSE;
  log_write(kLogDebug, "[%s] dwParam:%u  pbData:0x%016" PRIXPTR " BUFFER_LEN:%u", kWho, dwParam,
            reinterpret_cast<uintptr_t>(pbData), *pcbDataLen);
  if (NeedsZeroFlags(dwParam) && dwFlags != 0) {
    report_result("[CPGetProvParam] Return: FALSE.", NTE_BAD_FLAGS);
    return FALSE;
  }

  Value v;
  switch (dwParam) {
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
      // Rewinds even when only the size is asked for. The next call with flags 0 then still gets
      // row 0, as a size query does not advance.
      if (dwFlags == CRYPT_FIRST) {
        ctx->alg_position = 0;
      } else if (dwFlags != 0) {
        return fail_with(kWho, NTE_BAD_FLAGS);
      }
      // The position stays at the end, so further calls give the same answer until CRYPT_FIRST.
      // Both forms of the enumeration share this position: switching form in the middle of a walk
      // goes on at the next row.
      if (ctx->alg_position >= kEnumAlgRows) {
        report_result("[CPGetProvParam] ", ERROR_NO_MORE_ITEMS);
        return FALSE;
      }
      const int row = ctx->alg_position;
      if (dwParam == PP_ENUMALGS) {
        const PROV_ENUMALGS &r = enum_alg_row(row);
        log_write(kLogDebug, "[%s] PbData: %s", kWho, r.szName);
        // The row goes out as the whole fixed-size structure, whatever the length of the name in
        // it.
        v.bytes.assign(reinterpret_cast<const BYTE *>(&r), reinterpret_cast<const BYTE *>(&r) + sizeof r);
      } else {
        const PROV_ENUMALGS_EX &r = enum_alg_ex_row(row);
        log_write(kLogDebug, "[%s] PbData: %s", kWho, r.szLongName);
        v.bytes.assign(reinterpret_cast<const BYTE *>(&r), reinterpret_cast<const BYTE *>(&r) + sizeof r);
      }
      return Answer(v, pbData, pcbDataLen, [](ProviderContext *c) { ++c->alg_position; }, ctx);
    }
    case PP_ENUMCONTAINERS: {
      if (dwFlags == CRYPT_FIRST) {
        ctx->container_position = 0;
      } else if (dwFlags != 0) {
        log_write(kLogDebug, "[%s] Bad flags.", kWho);
        return fail_with(kWho, NTE_BAD_FLAGS);
      }
      log_write(kLogDebug, "[%s] pConfig->get_container(), %u", kWho, ctx->container_position);
      // The size query answers a fixed 256 without looking at the settings. TRUE here does not
      // mean that another container exists.
      if (pbData == nullptr) {
        *pcbDataLen = 256;
        report_result("[CPGetProvParam] Return: True. ", 0);
        return TRUE;
      }
      std::string name;
      const CConfigBag &bag = config_bag_instance();
      bag.nth_container(ctx->container_position, AT_SIGNATURE, &name, nullptr);
      // The default container is not shown to callers. The stored position itself moves past it:
      // if it sits at 2, the position becomes 3, and a retry after ERROR_MORE_DATA starts from 3.
      if (name == kDefaultContainer) bag.nth_container(++ctx->container_position, AT_SIGNATURE, &name, nullptr);
      if (name.empty()) {
        report_result("[CPGetProvParam] ", ERROR_NO_MORE_ITEMS);
        return FALSE;
      }
      log_write(kLogDebug, "[%s] Container: %s", kWho, name.c_str());
      v.Text(name);
      return Answer(v, pbData, pcbDataLen, [](ProviderContext *c) { ++c->container_position; }, ctx);
    }
    case PP_IMPTYPE: v.Word(CRYPT_IMPL_HARDWARE); break;
    case PP_NAME: v.Text(kProviderName); break;
    case PP_VERSION: v.Word(provider_version_number()); break;
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: v.Text(ctx->container); break;
    // Linux has no security descriptors: the answer is the provider's 1024-byte buffer, all zero.
    case PP_KEYSET_SEC_DESCR: v.bytes.assign(kSecurityDescriptorSize, 0); break;
    case PP_PROVTYPE: v.Word(PROV_RSA_FULL); break;
    case PP_KEYSTORAGE: v.Word(1); break;
    case PP_KEYSET_TYPE: v.Word(ctx->machine_keyset ? CRYPT_MACHINE_KEYSET : 0); break;
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC: v.Word(512); break;
    // The value stays empty: the call succeeds with length 0.
    case PP_USE_HARDWARE_RNG: break;
    case PP_KEYSPEC: v.Word(AT_KEYEXCHANGE | AT_SIGNATURE); break;
    case PP_SMARTCARD_READER: v.Text(smartcard_reader()); break;
    case PP_SMARTCARD_GUID:
      // The 16 bytes of a GUID must exist before smartcard_guid writes into them.
      v.bytes.resize(16);
      smartcard_guid(v.bytes.data());
      break;
    default:
      return fail_with(kWho, NTE_BAD_TYPE);
  }
  // These parameters are single values, so there is no position to advance.
  return Answer(v, pbData, pcbDataLen, nullptr, ctx);
}

BOOL SetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  static const char *const kWho = "CPSetProvParam";
  if (!check_context(kWho, hProv, dwFlags)) return FALSE;
  if (find_context(hProv) == nullptr) return fail_with(kWho, NTE_BAD_UID);
  // PP_USE_HARDWARE_RNG is left out because it requires a null pbData, the opposite of all the
  // others.
  if (dwParam != PP_USE_HARDWARE_RNG && !check_argument(kWho, "pbData", pbData, ERROR_INVALID_PARAMETER)) return FALSE;
  log_write(kLogDebug, "[%s] dwParam:%u", kWho, dwParam);
  switch (dwParam) {
    // Accepted so that callers setting them go on; the value is not read or kept, PINs included.
    case PP_CLIENT_HWND: case 12: case 13: case 14: case 15: case PP_UI_PROMPT: case PP_DELETEKEY:
    case PP_KEYEXCHANGE_PIN: case PP_SIGNATURE_PIN: case PP_USER_CERTSTORE: case PP_PIN_PROMPT_STRING:
    case 46: case 47: case 48:
      break;
    case PP_KEYSET_SEC_DESCR:
      break;  // accepted and kept nowhere: Linux has no security descriptors
    case PP_USE_HARDWARE_RNG:
      if (pbData != nullptr) {
        report_result("[CPSetProvParam] Return: ", ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      if (dwFlags != 0) {
        report_result("[CPSetProvParam] Return: ", NTE_BAD_FLAGS);
        return FALSE;
      }
      break;
    case PP_SMARTCARD_READER:
      // CryptoAPI passes no length with pbData, so the reader name must end with a NUL and the
      // GUID must be complete.
      set_smartcard_reader(reinterpret_cast<const char *>(pbData));
      break;
    case PP_SMARTCARD_GUID:
      set_smartcard_guid(pbData);
      break;
    default:
      report_result("[CPSetProvParam] Return: FALSE. not implemented.", NTE_BAD_TYPE);
      return FALSE;
  }
  report_result("[CPSetProvParam] Return: TRUE. ", 0);
  return TRUE;
}

}  // namespace
}  // namespace qelvocsp

using qelvocsp::Guarded;

extern "C" BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE *pbData, DWORD *pcbDataLen, DWORD dwFlags) {
  return Guarded("CPGetProvParam", hProv, {},
                 [&] { return qelvocsp::GetProvParam(hProv, dwParam, pbData, pcbDataLen, dwFlags); });
}

extern "C" BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE *pbData, DWORD dwFlags) {
  return Guarded("CPSetProvParam", hProv, {}, [&] { return qelvocsp::SetProvParam(hProv, dwParam, pbData, dwFlags); });
}
