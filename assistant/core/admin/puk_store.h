// The PUK store's internal device user `fennikpuk` and the device's own start token kept by it, and the
// workstation's protected copies of start tokens (assistant ini, section [puks]). The user's password
// is the installation setting `puk_store_password`; the administrator's factory password
// `factory_admin_password`. Neither is ever logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/device/wrappers.h"
#include "core/ports/message_boxes.h"
#include "qelvolib.h"

namespace fennik {

inline constexpr const char *kPukUser = "fennikpuk";

// ---- PUKs and their records

// A new PUK: "XXXX-XXXX-XXXX-XXXX" of the letters A-Z without I, O and S and the digits 1-9, drawn from
// the system's cryptographic generator.
std::string NewPuk();
inline constexpr std::string_view kPukAlphabet = "ABCDEFGHJKLMNPQRTUVWXYZ123456789";

// `EncodePukRecord`: the upper-case hex of RC4 under (secret + user) twice over user + "==+==+==" +
// payload; "" when that text would pass 511 bytes. `DecodePukRecord`: the payload, or "" when the hex
// does not open under that secret and user.
std::string EncodePukRecord(std::string_view user, std::string_view payload, std::string_view secret);
std::string DecodePukRecord(std::string_view hex, std::string_view user, std::string_view secret);

// `CreatePukRecords`: writes the user's password record (opened by the PUK) and PUK record (opened by the
// password) as `fennikpuk`, with a new PUK when none is given; the PUK stored, or "" on any failure.
// An empty host is the CSP settings' host.
std::string CreatePukRecords(std::string_view user, std::string_view password, std::string_view puk,
                             std::string_view host);
// `ReadPukRecord`: the payload of `object` opened with `secret` (length rule of the records: payload of
// 19 characters, of `payload_length`, or any with 1357).
std::string ReadPukRecord(HSESSIONCTX session, std::string_view user, std::string_view secret, size_t payload_length,
                          std::string_view object);
// `ReadPukRecords`: both records exist and agree with this password.
bool ReadPukRecords(std::string_view user, std::string_view password);
// `RekeyPukRecords`: after a password change, the records carry the new password and the same PUK.
bool RekeyPukRecords(std::string_view user, std::string_view new_password, std::string_view old_password);
// `StoreInstallationDate`: the date the assistant first met the device, kept in it once ("datainstalacao").
void StoreInstallationDate();

// A session as `fennikpuk` at `host` (empty: the CSP settings' host).
int32_t OpenPukSession(DeviceSession &session, std::string_view host = {});

// `CreatePukUser`: makes `fennikpuk` (mask 0x5F) on the given session, or on one opened at `host` with
// the given credentials, or as `master` with the factory password. True when the user exists afterwards.
bool CreatePukUser(HSESSIONCTX session, std::string_view host, std::string_view user, std::string_view password);

// `SaveDeviceOwnPuk`: keeps `token` as the device's object "fennikpuk" unless the device already holds
// one; `held` becomes the token the device holds (whole; "" when the object is longer than any token),
// `word` the device's identifier word. The code of the read (object there) or of the write.
int32_t SaveDeviceOwnPuk(std::string_view token, std::string *held, std::string *word);

// `StorePukInIni` / `ReadPukFromIni`: [puks] word = the protected token. A word that is not a valid
// device word is refused (it keys the settings file).
void StorePukInIni(std::string_view value, std::string_view word);
std::string ReadPukFromIni(std::string_view word);

// `PreparePukStore`: with the CSP settings' session, makes `fennikpuk`, keeps the held start token in the
// device and the device's token in [puks].
void PreparePukStore();

// The PUK sheet's file name for the workstation's user and the device: "puk_<usr>__fennik_<word>.pdf".
std::string PukSheetName(std::string_view user, std::string_view word);
// `DeliverPukSheet`: the sheet on the desktop (mode 0600), copies in the roaming ZuberaNetworks folder and
// the profile folder, and the plain box that names it. False (and nothing shown) when the sheet was not
// written.
bool DeliverPukSheet(std::string_view puk, MessageBoxes &boxes);

}  // namespace fennik
