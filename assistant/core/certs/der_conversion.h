// The periodic rewrite of the configured user's certificate objects in DER: certificates written to the
// device in PEM become DER and are bound again to their private keys for the PKCS #11 view. The options
// page's start-up chain calls it once per run; it does its work at most once every ten days
// (`[pem_der] atualizacao` of the assistant ini).
//
// An object already in DER is left as it is. Before an object is replaced, its bytes as read and as
// converted are kept in the cache folder ("<name>_original.cer", "<name>_DER.cer"), each file written
// whole; when the new write fails, the original bytes are written back. The copies are deleted once the
// certificate is rewritten and bound, and stay when a step failed.
#pragma once

#include <cstdint>
#include <ctime>

namespace fennik {

// Ten days, in seconds.
inline constexpr int64_t kDerConversionPeriod = 864000;

// `Fennik::converte_todos_os_certs_para_DER`: 0 when nothing was due or every certificate went
// through; the code of the session or the listing when they failed; otherwise the result of the last
// certificate whose key was found (0, or the code of its failing step).
int32_t converte_todos_os_certs_para_DER(time_t now = time(nullptr));

}  // namespace fennik
