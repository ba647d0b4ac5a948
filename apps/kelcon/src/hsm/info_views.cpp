// The HSM column's "Info" report: client, hardware, status, network, replication and password policy.
// The report only reads; a section that cannot read its information says so and the report goes on.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "console.h"
#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "menu.h"
#include "options.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// Two kinds of failure text: this one stands in the report where a value is absent, while the two
// error texts below go to PrintLibError together with the library's code.
constexpr const char* kNoInformation = "No information avaliable.";
constexpr const char* kInfoError = "Error recovering HSM info.";
constexpr const char* kNetInfoError = "Error recovering HSM network info.";
// An unset gateway or bond address arrives as this text, not as an empty field, so the network
// section compares against it before showing an address.
constexpr const char* kAllOnes = "255.255.255.255";

// Replication block fields.
constexpr size_t kReplDomainAt = 0, kReplBindAt = 1025, kReplPendingIdAt = 1029, kReplPendingTimeAt = 1037,
                 kReplPendingTypeAt = 1045, kReplPendingStateAt = 1053, kReplPendingNodesAt = 1057,
                 kReplPendingFlagsAt = 2081, kReplSyncPointAt = 3105, kReplSyncCounterAt = 3113,
                 kReplManagerAt = 3119, kReplRecoveryAt = 3123, kReplNodesAt = 3131, kReplMaxNodes = 255;

// The top byte is cast before its shift because a byte promotes to int, and shifting a value of
// 128 or more left by 24 would reach the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
uint32_t Raw32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// "%Y-%m-%d %H:%M:%S GMT" of seconds since 1970.
std::string GmtText(uint64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm when{};
  gmtime_r(&t, &when);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &when);
  return text;
}

// Labels are right-aligned to 17 columns; the bare "%17s" prints elsewhere with an empty label
// keep continuation lines under the value column.
void Line(const char* label, const char* value) { std::printf("%17s : %s\n", label, value); }

// A text field of fixed width that may lack its NUL.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// The protocol number is the index into the table, so entries must keep their places: 6 gives
// "TLSv1.2", and 8 or more falls back to "unknown".
const char* ProtocolName(uint32_t type) {
  static const char* const kNames[] = {"unknown", "clear", "SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1", "TLSv1.2",
                                       "TLSv1.3"};
  return type < std::size(kNames) ? kNames[type] : "unknown";
}

const char* TransactionStateName(uint32_t state) {
  static const char* const kNames[] = {"Zeroed", "Undefined", "Phase 1 - Participant", "Phase 2 - Participant",
                                       "Phase 2 - Coordinator", "Invalid"};
  return state < std::size(kNames) ? kNames[state] : "Invalid";
}

// Numbers 0 to 25 index the table directly and 254 stands apart from it, so a new name may only be
// appended at the end. The comparison uses the full 64 bits, which keeps a large type from being
// cut down to a valid index.
const char* TransactionTypeName(uint64_t type) {
  static const char* const kNames[] = {
      "Undefined", "Lock/Probe/Test", "Create User", "Delete User", "Create Obj", "Delete Obj", "Delete Auth Info",
      "Set Auth Info", "Update Auth Info", "Change Password", "Set User Lock", "Set Security Policy", "Set Date/Time",
      "Update ACL", "Block Obj", "Update Obj", "Set NSAuth Info", "Set User OTP Info", "Update IP Filter",
      "Rename Obj", "NTP config", "Manage p11 attrs", "Manage a token", "Write usr x509 auth info",
      "Delete usr x509 auth info", "Set tls bundle"};
  if (type < std::size(kNames)) return kNames[type];
  return type == 254 ? "Live Sync" : "Unknown";
}

// The address and port the console logged in to.
const AUTH_DATA& LoginRecord() {
  // Both login styles keep their own record; the option decides which one holds the host and port
  // in use.
  return Options().token_login ? State().token_record : State().password_record;
}

// Opens a session of its own from nothing but host and port, separate from the console's logged-in
// one. The first failing step decides the return code. The caller sets out_len to the room in out
// and reads the text length back from it.
int32_t GetHsmP11InfoAnonymous(const char* address, int32_t port, char* out, uint32_t* out_len) {
  AUTH_DATA record{};
  std::snprintf(record.host, sizeof record.host, "%s", address);
  record.port = port;
  HSESSIONCTX session = nullptr;
  int32_t rv = DOpenSession(&session, AUTH_ANONYMOUS, &record, AUTH_DATA_BASE_LEN, LB_BYPASS | CACHE_BYPASS);
  if (rv != 0) return rv;
  HOBJMETACTX meta = nullptr;
  rv = DGetHSMP11Info(session, &meta, 0);
  // The info handle exists only if the call before succeeded, so it is released inside this
  // branch, while the session is closed on both outcomes.
  if (rv == 0) {
    rv = DGetHSMP11InfoAttr(meta, HSM_P11_SVMK_FINGERPRINT, out, out_len, 0);
    DDestroyHSMP11Info(&meta, 0);
  }
  DCloseSession(&session, 0);
  return rv;
}

// Called back once per module by DListLoadedModules. A name with a parenthesis is cut there and
// printed without indent, because it completes the "Loaded Modules : " line that ShowHardwareInfo
// left open; other names get continuation lines of their own.
void PrintLoadedModule(const char* name, void*, int32_t) {
  if (const char* paren = std::strchr(name, '('); paren != nullptr) {
    std::printf("%.*s\n", static_cast<int>(paren - name), name);
  } else {
    std::printf("%17s   %s\n", "", name);
  }
}

int32_t PrintIpFilterHostUser(const IP_FILTER_ENTRY* entry, uint32_t, void*, int32_t is_final) {
  // The closing call carries no entry to print, so it has to be caught before the fields are read.
  if (is_final || entry == nullptr) return 0;
  std::string user = FieldText(entry->user_id, sizeof entry->user_id);
  std::string host = FieldText(entry->address, sizeof entry->address);
  if (!user.empty()) {
    std::printf("%17s   %s@%s\n", "", host.c_str(), user.c_str());
  } else {
    std::printf("%17s   %s\n", "", host.c_str());
  }
  return 0;
}

// The two version lines need no answer from the HSM and are printed first, so they appear even
// when a session query fails. The first failure ends the section; HsmInfoItem ignores the code and
// goes on.
int32_t ShowClientInfo(HSESSIONCTX session) {
  std::printf("%17s : %d.%d.%d.%d\n", "kelcon", kConsoleVersion[0], kConsoleVersion[1], kConsoleVersion[2],
              kConsoleVersion[3]);
  int32_t v[4] = {};
  DVersion(0, &v[0], &v[1], &v[2], &v[3]);
  std::printf("%17s : %d.%d.%d.%d\n", "qelvolib", v[0], v[1], v[2], v[3]);
  uint32_t type = 0;
  uint32_t len = sizeof type;
  int32_t rv = DGetSessionParam(session, SP_SESSION_TYPE, &type, &len, 0);
  if (rv != 0) {
    PrintLibError(kInfoError, rv);
    return rv;
  }
  Line("Protocol", ProtocolName(type));
  char cipher[128] = {};
  // len goes in as the buffer's size and comes back as the data's length, so it must be set again
  // after the previous query left 4 or less in it.
  len = sizeof cipher;
  rv = DGetSessionParam(session, SP_SESSION_CIPHER, cipher, &len, 0);
  if (rv != 0) {
    PrintLibError(kInfoError, rv);
    return rv;
  }
  if (len != 0) Line("Cipher", FieldText(cipher, sizeof cipher).c_str());
  return 0;
}

// Gathers what it can from three separate sources: the HSM's text block, an anonymous session for
// the fingerprint, and the blocks already in all. Each value starts empty and an empty one prints
// no line, so a failed source costs only its own lines.
void ShowHardwareInfo(HSESSIONCTX session, const HSM_ALL_INFO& all) {
  Line("Manufacturer", "Zubera Networks");
  std::vector<char> text(4098, '\0');
  uint32_t len = static_cast<uint32_t>(text.size() - 2);
  int32_t final_flag = 0;
  int32_t rv = DGetHsmInfo(session, &final_flag, HI_HSM_INFO, reinterpret_cast<uint8_t*>(text.data()), &len, 0);
  std::string model, profile, firmware, serial, tp_key;
  // These two codes are taken as the HSM not offering this query and give just a blank line; other
  // failures print the no-information text. Either way the fingerprint, alias and modules below
  // are still tried.
  if (rv == D_INVALID_PARAM || rv == D_NOT_IMPLEMENTED) {
    std::printf("\n");
  } else if (rv != 0) {
    std::printf("%s\n\n", kNoInformation);
  } else {
    // NUL-separated strings ended by an empty one; the buffer keeps two NULs past what arrived.
    std::vector<std::string> strings;
    // Each pass takes the text up to the next NUL and steps over that NUL: "AB\0C\0\0" is read at
    // 0 and 3, and the empty string at 5 ends the loop.
    for (size_t at = 0; at < len && text[at] != '\0';) {
      std::string s(text.data() + at);
      at += s.size() + 1;
      strings.push_back(s);
    }
    if (!strings.empty()) {
      char fw[128] = {}, sn[128] = {};
      // Both values are taken or neither: "A B Engine 1.2 SN 345" yields firmware "1.2" and serial
      // "345", and skipped words do not count towards the 2. The width 127 leaves room for the NUL
      // in each 128-byte array.
      if (std::sscanf(strings[0].c_str(), "%*s %*s Engine %127s %*s %127s", fw, sn) == 2) {
        firmware = fw;
        serial = sn;
      }
      size_t open = strings[0].find('(');
      // With no opening parenthesis close becomes npos too, so the one test below covers a missing
      // parenthesis on either side.
      size_t close = open == std::string::npos ? open : strings[0].find(')', open);
      if (close != std::string::npos) {
        model = strings[0].substr(open, close - open + 1);
        // The parentheses are overwritten by blanks, not removed, so "(M1)" becomes " M1 ".
        model.front() = ' ';
        model.back() = ' ';
      }
    }
    // Later strings are known by position only: the fifth is the profile and the sixth the TP key.
    // A shorter list leaves them empty.
    if (strings.size() >= 5) profile = strings[4];
    if (strings.size() >= 6) tp_key = strings[5];
  }
  if (!model.empty()) Line("Model", model.c_str());
  if (!profile.empty()) Line("Hardware Profile", profile.c_str());
  if (!firmware.empty()) Line("Firmware version", firmware.c_str());
  if (!serial.empty()) Line("Serial number", serial.c_str());
  if (!tp_key.empty()) Line("TP key", tp_key.c_str());

  char fingerprint[1024] = {};
  // One byte is held back so the zeroed array still ends in a NUL when the library fills all the
  // room it was given.
  uint32_t fingerprint_len = sizeof fingerprint - 1;
  if (GetHsmP11InfoAnonymous(LoginRecord().host, LoginRecord().port, fingerprint, &fingerprint_len) == 0) {
    Line("SVMK fingerprint", FieldText(fingerprint, fingerprint_len).c_str());
  }
  // filled counts the leading blocks of HSM_ALL_INFO that arrived, and the pending block is
  // covered from 10 on. Below that its fields are just zeros and would wrongly read as "None".
  if (all.filled >= 10) {
    std::string alias = FieldText(all.pending.machine_alias, sizeof all.pending.machine_alias);
    Line("Machine Alias", alias.empty() ? "None" : alias.c_str());
  }
  std::printf("%17s : ", "Loaded Modules");
  if (int32_t r = DListLoadedModules(session, PrintLoadedModule, nullptr); r != 0) {
    PrintLibError("Error listing loaded modules.", r);
  }
}

// Mixes blocks from all, each guarded by its own filled threshold, with live queries. A failed
// health or log query ends the whole section, so the user totals, sessions, CPU and memory lines
// after it are then left out.
void ShowStatusInfo(HSESSIONCTX session, const HSM_ALL_INFO& all) {
  if (all.filled >= 5) {
    Line("Now", GmtText(all.current_date).c_str());
  } else {
    std::printf("\n");
  }
  HSM_SYS_HEALTH health{};
  uint32_t len = sizeof health;
  int32_t final_flag = 0;
  int32_t rv = DGetHsmInfo(session, &final_flag, HI_SYS_HEALTH, reinterpret_cast<uint8_t*>(&health), &len, 0);
  if (rv != 0) {
    PrintLibError(kInfoError, rv);
    return;
  }
  // All bits set marks a value the HSM did not supply, for the uptime here and for the battery
  // below; without the test it would print as an uptime of well over a hundred years.
  if (health.uptime == 0xFFFFFFFFu) {
    std::printf("%s\n", kNoInformation);
  } else {
    PrintUptime(health.uptime);
  }
  Line("Battery Status", health.battery == 0xFFFFFFFFu ? kNoInformation : health.battery != 0 ? "OK" : "ERROR");
  if (all.filled >= 2) {
    Line("Operation Mode", OperationModeName(all.fips_mode));
  } else {
    std::printf("\n");
  }
  if (all.filled >= 3) {
    double total = all.disk.storage_size;
    // Used share is what is not free: a size of 200 with 50 free gives 75%. A size of zero shows
    // 0% and avoids the division.
    double used = total > 0 ? (total - all.disk.free_storage) / total * 100 : 0;
    std::printf("%17s : %.0f%%\n", "Storage Area", used);
  } else {
    std::printf("\n");
  }

  uint32_t log_size = 0;
  rv = DGetStatLogSize(session, &log_size);
  if (rv != 0) {
    PrintLibError("Error retrieving log param.", rv);
    return;
  }
  char readable[32];
  std::printf("%17s : %u %s (%s)\n", "Log Size", log_size, "bytes", FormatByteSize(log_size, readable));
  // An empty log has no first or last line to take a date from, so the interval is read only when
  // there are bytes.
  if (log_size != 0) {
    struct tm first{}, last{};
    rv = ReadFirstLogDate(session, &first);
    // The last date is read only after the first succeeded, which lets one check report whichever
    // of the two failed.
    if (rv == 0) rv = ReadLastLogDate(session, &last);
    if (rv != 0) {
      PrintLibError("Error retrieving log param.", rv);
      return;
    }
    char from[32], to[32];
    std::strftime(from, sizeof from, "%Y-%b-%d", &first);
    std::strftime(to, sizeof to, "%Y-%b-%d", &last);
    std::printf("%17s : %s to %s\n", "Log Interval", from, to);
  }

  if (all.filled >= 8) {
    Line("DB Size", FormatByteSize(static_cast<double>(all.counters.database_size), readable));
    std::printf("%17s : %" PRIu64 "\n", "Total Users", all.counters.total_users);
    std::printf("%17s : %" PRIu64 "\n", "Total objects", all.counters.total_objects);
  } else {
    // Without the counters block the users are counted by listing them, with CountUserEntry adding
    // to this variable through the context pointer. The object total has no such substitute and is
    // not shown.
    uint32_t users = 0;
    if (int32_t r = DListUsers(session, CountUserEntry, &users); r != 0) {
      PrintLibError("Error listing users.", r);
    } else {
      std::printf("%17s : %u\n", "Total Users", users);
    }
  }
  std::printf("%17s : %u\n", "Sessions", all.stats.session_count);
  std::printf("%17s : %u%%\n", "CPU", all.stats.cpu);
  // The conversion to double comes before the division, since an integer quotient of used by total
  // would be 0 until memory is full. The result is cut, not rounded: 2 of 3 shows 66%. A total of
  // zero shows 0%.
  int memory = all.stats.memory_total != 0
                   ? static_cast<int>(static_cast<double>(all.stats.memory_used) / all.stats.memory_total * 100)
                   : 0;
  std::printf("%17s : %d%%\n", "Memory", memory);
  if (all.filled >= 10) {
    Line("Pending Backup", all.pending.backup_pending != 0 ? "yes" : "no");
    std::string upack = FieldText(all.pending.firmware_package, sizeof all.pending.firmware_package);
    Line("Pending Upack", upack.empty() ? "no" : upack.c_str());
  }
}

std::string AddressWithPrefix(const NET_INFO_INFO_0& record) {
  return FieldText(record.address, sizeof record.address) + "/" +
         std::to_string(NetmaskToPrefix(FieldText(record.netmask, sizeof record.netmask).c_str()));
}

// A list of texts on the report's continuation lines, or "None".
void ListLines(const char* label, const std::vector<std::string>& values) {
  if (values.empty()) {
    Line(label, "None");
    return;
  }
  Line(label, values[0].c_str());
  for (size_t i = 1; i < values.size(); ++i) std::printf("%17s   %s\n", "", values[i].c_str());
}

void ShowNtp(HSESSIONCTX session, const HSM_ALL_INFO& all) {
  // The count only tells whether the HSM covers NTP at all; the settings themselves come from a
  // separate query, and if that fails the section stays silent.
  if (all.filled < 7) {
    std::printf("\n");
    return;
  }
  HSM_NTP_INFO ntp{};
  uint32_t len = sizeof ntp;
  int32_t final_flag = 0;
  if (DGetHsmInfo(session, &final_flag, HI_NTP_INFO, reinterpret_cast<uint8_t*>(&ntp), &len, 0) != 0) return;
  Line("NTP", ntp.enabled != 0 ? "Enabled" : "Disabled");
  for (const HSM_NTP_PEER& peer : ntp.peers) {
    // A peer record is 257 bytes of text followed by a two-byte key number, low byte first: bytes
    // 2 and 1 make key 258. An empty text marks an unused slot, and key 0 is left off the line.
    std::string text = FieldText(reinterpret_cast<const char*>(peer.data), 257);
    if (text.empty()) continue;
    char line[512];
    FormatNtpPeerLine(text.c_str(), line, sizeof line);
    int key = peer.data[257] | peer.data[258] << 8;
    if (key > 0) {
      std::printf("%17s   %s key %d\n", "", line, key);
    } else {
      std::printf("%17s   %s\n", "", line);
    }
  }
}

// Shows one of two layouts depending on the record list, then the IP filter. The NTP, SNMP and
// route lines belong to the bond layout only. If the first query fails, the filter part is skipped
// as well.
void ShowNetworkInfo(HSESSIONCTX session, const HSM_ALL_INFO& all) {
  NET_INFO_INFO_1 ext{};
  // The library takes a pointer to a pointer; aiming it at ext makes it fill this structure, whose
  // interfaces array is then released with DFree.
  void* info = &ext;
  uint32_t count = 0;
  int32_t rv = DGetNetInfo(session, &info, &count, NET_INFO_LEVEL_1);
  if (rv != 0) {
    PrintLibError(kNetInfoError, rv);
    return;
  }
  const NET_INFO_INFO_0* records = ext.interfaces;
  const uint32_t n = ext.interface_count;
  // A last record named "bond" tells the layouts apart. In it the last two records are not
  // interfaces: with 4 records, 0 and 1 are interfaces, 2 carries the default gateway and 3 the
  // bond. The test n >= 2 comes first so that neither index wraps.
  bool bond_layout = n >= 2 && FieldText(records[n - 1].name, sizeof records[n - 1].name) == "bond";
  if (bond_layout) {
    const NET_INFO_INFO_0& gateway = records[n - 2];
    const NET_INFO_INFO_0& bond = records[n - 1];
    std::string bond_address = FieldText(bond.address, sizeof bond.address);
    bool bonded = bond_address != kAllOnes;
    for (uint32_t i = 0; i + 2 < n; ++i) {
      // Once bonded, the address belongs to the bond line, so each interface shows only its role.
      std::string column = bonded ? "Slave" : AddressWithPrefix(records[i]);
      if (records[i].link_up != 0) {
        std::printf("%15s %d : %-19s       %s %-6s %d Mb/s\n", "Interface", i + 1, column.c_str(), "Link", "Up",
                    records[i].speed);
      } else {
        std::printf("%15s %d : %-19s       %s %-6s\n", "Interface", i + 1, column.c_str(), "Link", "Down");
      }
    }
    std::string default_gateway = FieldText(gateway.gateway, sizeof gateway.gateway);
    Line("Default Gateway", default_gateway == kAllOnes ? "Not defined" : default_gateway.c_str());
    if (bonded) {
      std::printf("%17s : %s - %s\n", "Bond", bond_address.c_str(), FieldText(bond.gateway, sizeof bond.gateway).c_str());
    } else {
      Line("Bond", "Not defined");
    }
    ShowNtp(session, all);
    Line("Sys Contact", FieldText(ext.snmp_contact, sizeof ext.snmp_contact).c_str());
    Line("Sys Location", FieldText(ext.snmp_location, sizeof ext.snmp_location).c_str());
    Line("Community Name", FieldText(ext.snmp_community, sizeof ext.snmp_community).c_str());
    std::vector<std::string> targets, routes;
    for (const auto& target : ext.snmp_trap_targets) {
      std::string t = FieldText(target, sizeof target);
      if (!t.empty()) targets.push_back(t);
    }
    // Routes lie back to back in slots of 53 bytes. The bound demands a whole slot, so leftover
    // bytes at the end are never read as a route.
    for (size_t r = 0; r + 53 <= sizeof ext.routes; r += 53) {
      std::string route = FieldText(ext.routes + r, 53);
      if (!route.empty()) routes.push_back(route);
    }
    ListLines("Trap Targets", targets);
    ListLines("Routes", routes);
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      std::string third = FieldText(records[i].gateway, sizeof records[i].gateway);
      if (third == kAllOnes) third = " - ";
      if (records[i].link_up != 0) {
        std::printf("%15s %d : %-19s %15s %s %-6s %d Mb/s\n", "Interface", i + 1, AddressWithPrefix(records[i]).c_str(),
                    third.c_str(), "Link", "Up", records[i].speed);
      } else {
        std::printf("%15s %d : %-19s %15s %s %-6s\n", "Interface", i + 1, AddressWithPrefix(records[i]).c_str(),
                    third.c_str(), "Link", "Down");
      }
    }
  }
  // records points into this array, so nothing may use it from here on; the texts kept above are
  // copies.
  DFree(ext.interfaces);

  uint32_t status = 0;
  // The first call passes no callback and only fetches the status, so that the heading is printed
  // before the second call lists the entries beneath it.
  rv = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, nullptr, nullptr, &status, 0);
  if (rv != 0) {
    PrintLibError("Error querying IP Filter status.", rv);
    return;
  }
  Line("IP Filter", status != 0 ? "Enabled" : "Disabled");
  rv = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, PrintIpFilterHostUser, nullptr, &status, 0);
  if (rv != 0) PrintLibError("Error listing IP Filter.", rv);
}

int32_t HsmInfoItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::printf("%15s%s\n\n", "", "Client");
  ShowClientInfo(session);
  std::printf("\n");
  // Zeroed so that filled starts at 0: if nothing arrives, every threshold in the sections fails
  // and they take their fallback branches.
  HSM_ALL_INFO all{};
  uint32_t len = sizeof all;
  int32_t final_flag = 0;
  int32_t rv = DGetHsmInfo(session, &final_flag, HI_ALL_INFO, reinterpret_cast<uint8_t*>(&all), &len, 0);
  // An older HSM sends fewer blocks: the library fills those that came and counts them, and the report
  // shows what the count covers. Any other failure leaves nothing to show.
  if (rv != 0 && rv != D_NOT_IMPLEMENTED) all = HSM_ALL_INFO{};
  // No section tests for more than 10 blocks, so a higher count from a newer HSM is brought down
  // to what this report knows.
  if (all.filled > 10) all.filled = 10;
  std::printf("%15s%s\n\n", "", "Hardware");
  ShowHardwareInfo(session, all);
  std::printf("%15s%s\n\n", "", "Status");
  ShowStatusInfo(session, all);
  std::printf("\n%15s%s\n\n", "", "Network");
  ShowNetworkInfo(session, all);
  std::printf("\n%15s%s\n\n", "", "Replication");
  // Passing null makes ShowReplicationInfo fetch the block itself, which covers an HSM that sent
  // fewer than four blocks.
  ShowReplicationInfo(session, all.filled >= 4 ? all.replication : nullptr);
  std::printf("\n%15s%s\n\n", "", "Password Policy");
  PWD_SEC_POLICY policy{};
  ShowPasswordPolicy(session, &policy, 1);
  return 0;
}

int32_t ReplicationInfoItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  return ShowReplicationInfo(session, nullptr);
}

}  // namespace

// The argument is in network byte order, as Raw32 and ParseIpv4 deliver it; a value built with
// Le32 would print reversed on a big-endian machine.
std::string DottedAddress(uint32_t wire) {
  in_addr a{};
  a.s_addr = wire;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Accepts only the full four-part form, so "10.1" is refused. On failure *wire keeps its old
// value.
bool ParseIpv4(const char* text, uint32_t* wire) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) {
    // Pending output is flushed first so that the message on stderr appears after the prompt text
    // and not before it.
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n", "Invalid IP address.");
    return false;
  }
  *wire = a.s_addr;
  return true;
}

// The list has no stored length: the first zero address ends it, and so does a full caller array
// or the 255th slot. The return value tells how many entries of nodes were written; the rest stay
// untouched.
size_t ReplicationNodes(const uint8_t* block, uint32_t* nodes, size_t max) {
  size_t n = 0;
  for (size_t i = 0; i < kReplMaxNodes && n < max; ++i) {
    uint32_t address = Raw32(block + kReplNodesAt + 4 * i);
    if (address == 0) break;
    nodes[n++] = address;
  }
  return n;
}

// The caller's block must hold HI_REPL_INFO_LEN bytes. Errors are printed here, so callers just
// pass the code on.
int32_t GetReplInfo(HSESSIONCTX session, uint8_t* block) {
  uint32_t len = HI_REPL_INFO_LEN;
  int32_t final_flag = 0;
  int32_t rv = DGetHsmInfo(session, &final_flag, HI_REPL_INFO, block, &len, 0);
  if (rv != 0) PrintLibError(kInfoError, rv);
  return rv;
}

// Works on the caller's block or, given null, on one it fetches into own, which must live as long
// as block is used. Order of output: pending transaction if there is one, domain and sync point,
// and then, only for a joined HSM, interfaces, pulse times and nodes.
int32_t ShowReplicationInfo(HSESSIONCTX session, const uint8_t* given) {
  std::vector<uint8_t> own;
  const uint8_t* block = given;
  if (block == nullptr) {
    own.assign(HI_REPL_INFO_LEN, 0);
    if (int32_t rv = GetReplInfo(session, own.data()); rv != 0) return rv;
    block = own.data();
  }
  const uint8_t* pending = block + kReplPendingIdAt;
  bool has_pending = false;
  // An identifier of eight zero bytes means no transaction is pending, and the whole group of
  // lines is skipped.
  for (int i = 0; i < 8; ++i) has_pending |= pending[i] != 0;
  if (has_pending) {
    // The identifier is stored low byte first and printed from the top down, so a first byte of 1
    // followed by zeros shows as 0000000000000001.
    std::printf("%17s : %02X%02X%02X%02X%02X%02X%02X%02X\n", "Pending Trans", pending[7], pending[6], pending[5],
                pending[4], pending[3], pending[2], pending[1], pending[0]);
    Line("When", GmtText(Le64(block + kReplPendingTimeAt)).c_str());
    Line("State", TransactionStateName(Le32(block + kReplPendingStateAt)));
    Line("Type", TransactionTypeName(Le64(block + kReplPendingTypeAt)));
    std::printf("%17s : ", "Nodes");
    size_t shown = 0;
    for (size_t i = 0; i < kReplMaxNodes; ++i) {
      uint32_t address = Raw32(block + kReplPendingNodesAt + 4 * i);
      if (address == 0) break;
      if (shown++ == 0) {
        std::printf("%s\n", DottedAddress(address).c_str());
      } else {
        // Flags form an array parallel to the addresses, four bytes per slot, so the same index i
        // belongs to the same node.
        bool flagged = Le32(block + kReplPendingFlagsAt + 4 * i) != 0;
        std::printf("%17s   %s   %s\n", "", DottedAddress(address).c_str(), flagged ? "P" : "");
      }
    }
    if (shown == 0) std::printf("%s\n", "None");
    std::printf("\n");
  }
  // The domain starts at offset 0, so the offset of the next field, 1025, is also its width.
  std::string domain = FieldText(reinterpret_cast<const char*>(block + kReplDomainAt), kReplBindAt);
  Line("Joined Repl Dmn", domain.empty() ? "-" : domain.c_str());
  const uint8_t* sync = block + kReplSyncPointAt;
  uint16_t counter = static_cast<uint16_t>(block[kReplSyncCounterAt] | block[kReplSyncCounterAt + 1] << 8);
  std::printf("%17s : %02X%02X%02X%02X%02X%02X%02X%02X    %04hu\n", "Sync Point", sync[7], sync[6], sync[5], sync[4],
              sync[3], sync[2], sync[1], sync[0], counter);
  // Outside a domain the interface, pulse and node lines have no meaning, so the network query is
  // not made either.
  if (domain.empty()) return 0;

  NET_INFO_INFO_0* records = nullptr;
  void* info = nullptr;
  uint32_t count = 0;
  int32_t rv = DGetNetInfo(session, &info, &count, NET_INFO_LEVEL_0);
  if (rv != 0) {
    PrintLibError(kNetInfoError, rv);
    return rv;
  }
  records = static_cast<NET_INFO_INFO_0*>(info);
  uint32_t bound = Le32(block + kReplBindAt);
  std::printf("%17s : ", "Interface Bind");
  uint32_t shown = 0;
  // The last two records are left out, as in the bond layout of ShowNetworkInfo. Adding 2 to i
  // instead of subtracting from count matters here: with a count of 0 or 1 the unsigned
  // subtraction would wrap to a huge bound.
  for (uint32_t i = 0; i + 2 < count; ++i) {
    std::string address = FieldText(records[i].address, sizeof records[i].address);
    // The bound interface is stored counting from 1, matching the number shown in brackets; a
    // stored 0 marks none.
    const char* mark = i + 1 == bound ? "(*)" : "";
    if (shown++ == 0) {
      std::printf("[%u] - %s %s\n", i + 1, address.c_str(), mark);
    } else {
      std::printf("%17s   [%u] - %s %s\n", "", i + 1, address.c_str(), mark);
    }
  }
  if (shown == 0) std::printf("\n");
  DFree(records);

  std::printf("%17s : ", "Policy");
  std::printf("%s%-18s - %4u secs\n", "", "Manager Pulsing", Le32(block + kReplManagerAt));
  std::printf("%17s   %-18s - %4u secs\n", "", "Recovery Pulsing", Le32(block + kReplRecoveryAt));
  uint32_t nodes[kReplMaxNodes];
  size_t node_count = ReplicationNodes(block, nodes, kReplMaxNodes);
  std::printf("%17s : ", "Node List");
  if (node_count == 0) std::printf("%s\n", "-");
  for (size_t i = 0; i < node_count; ++i) {
    if (i == 0) {
      std::printf("%s\n", DottedAddress(nodes[i]).c_str());
    } else {
      std::printf("%17s   %s\n", "", DottedAddress(nodes[i]).c_str());
    }
  }
  return 0;
}

int NetmaskToPrefix(const char* netmask) {
  unsigned parts[4] = {};
  if (std::sscanf(netmask, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) return 0;
  int bits = 0;
  for (unsigned p : parts) bits += __builtin_popcount(p & 0xFF);
  return bits;
}

char* FormatNtpPeerLine(const char* peer, char* dest, size_t size) {
  char tally = ' ';
  char remote[128] = {}, reference[128] = {}, type = ' ';
  int stratum = 0, when = 0, poll = 0;
  unsigned reach = 0;
  float delay = 0, offset = 0, jitter = 0;
  // %c does not skip blanks, so the first character, even a space, is the tally mark. Scanning
  // stops at the first field that does not fit and the later ones keep their initial values. reach
  // is read and printed as decimal, which carries its digits over unchanged: 377 stays 377.
  std::sscanf(peer, "%c%127s %127s %d %c %d %d %u %f %f %f", &tally, remote, reference, &stratum, &type, &when, &poll,
              &reach, &delay, &offset, &jitter);
  const char* status;
  switch (tally) {
    case ' ': status = "src discarded high stratum(failed sanity)"; break;
    case 'x': status = "src false ticker"; break;
    case '.': status = "src selected (end candidate list)"; break;
    case '-': status = "src discarded (cluster alg)"; break;
    case '+': status = "src selected (final set)"; break;
    case '#': status = "src selected (excd max value)"; break;
    case '*': status = "current time src"; break;
    case 'o': status = "src selected (PPS used)"; break;
    default: status = "unknown mbStatus"; break;
  }
  std::snprintf(dest, size, "%s %s %s Strt %d %u", remote, status, reference, stratum, reach);
  return dest;
}

// With the fw_ecx_keys option the mode is one of three named levels; otherwise any value but 0
// counts as FIPS.
const char* OperationModeName(uint32_t mode) {
  if (Options().fw_ecx_keys) {
    static const char* const kModes[] = {"NRM", "RM1", "RM2"};
    return mode < 3 ? kModes[mode] : "Invalid Operation Mode";
  }
  return mode == 0 ? "non-FIPS" : "FIPS";
}

// Uses years of 360 days and months of 30, so the parts are approximate against a calendar. Each
// step divides and keeps the remainder: 2700000 seconds give 1 month, then 108000 left gives 1
// day, then 21600 left gives 6 hours. In the output "ms" stands for minutes.
void PrintUptime(uint32_t seconds) {
  uint32_t years = seconds / 31104000;
  seconds %= 31104000;
  uint32_t months = seconds / 2592000;
  seconds %= 2592000;
  uint32_t days = seconds / 86400;
  seconds %= 86400;
  uint32_t hours = seconds / 3600;
  seconds %= 3600;
  uint32_t minutes = seconds / 60;
  seconds %= 60;
  std::printf("%17s :", "Uptime");
  std::printf(" %u y,", years);
  std::printf(" %u m,", months);
  std::printf(" %u ds,", days);
  std::printf(" %u hs,", hours);
  std::printf(" %u ms,", minutes);
  std::printf(" %u ss\n", seconds);
}

// The context must point to a uint32_t that the caller set to zero; the closing call is not a user
// and is not counted.
void CountUserEntry(const char*, void* context, int32_t is_final) {
  if (!is_final) ++*static_cast<uint32_t*>(context);
}

REGISTER_CONSOLE_HANDLER("hsm.info", HsmInfoItem);
REGISTER_CONSOLE_HANDLER("replication.info", ReplicationInfoItem);

}  // namespace kelcon
