// The menu tree of the console.
#include "menu_tree.h"

#include <cstring>

#include "handlers.h"

namespace kelcon {

namespace {

using C = ItemCondition;
constexpr int32_t A = kAction;
constexpr int32_t S = kSubMenu;

// ---- Main menu -----------------------------------------------------------------------------------
constexpr TreeItem kMainItems[] = {
    {0, "Create...", "Keys/Objects - Create", 0, S, C::kAlways, kOpenSubMenu},
    {0, "Remove", "Keys/Objects", 0, A, C::kAlways, "objects.remove"},
    {0, "Attributes", "Keys/Objects", 0, A, C::kAlways, "objects.attributes"},
    {0, "Import...", "Keys/Objects - Import", 0, S, C::kAlways, kOpenSubMenu},
    {0, "Export...", "Keys/Objects - Export", 0, S, C::kAlways, kOpenSubMenu},
    {0, "List", "Keys/Objects", 0, A, C::kAlways, "objects.list"},
    {0, "List(Pkcs11)", "Keys/Objects", 0, A, C::kLegacy, "objects.list_pkcs11"},
    {0, "Permissions...", "Keys/Objects - Permissions", 0, S, C::kAlways, kOpenSubMenu},
    {0, "Backup", "Keys/Objects", 0, A, C::kObjectBackup, "objects.backup"},
    {0, "Restore", "Keys/Objects", 0, A, C::kObjectBackup, "objects.restore"},

    {1, "Create", "Users", acl::kUserAdmin, A, C::kAlways, "users.create"},
    {1, "Remove", "Users", acl::kUserAdmin, A, C::kAlways, "users.remove"},
    {1, "List", "Users", acl::kListUsers, A, C::kAlways, "users.list"},
    {1, "Attributes", "Users", 0, A, C::kAlways, "users.attributes"},
    {1, "Trust Relations", "Users", acl::kOperator, A, C::kAlways, "users.trust_relations"},
    {1, "Password Policy", "Users", acl::kListUsers | acl::kFirmware, A, C::kAlways, "users.password_policy"},
    {1, "My Password", "Users", 0, A, C::kAlways, "users.my_password"},
    {1, "Access Tokens...", "Users - Access Tokens", 0, S, C::kTokenMenu, kOpenSubMenu},

    {2, "Info", "HSM", acl::kRemoteLog, A, C::kAlways, "hsm.info"},
    {2, "Retrieve logs", "HSM", acl::kRemoteLog, A, C::kAlways, "hsm.retrieve_logs"},
    {2, "Clear logs", "HSM", acl::kRemoteLog, A, C::kAlways, "hsm.clear_logs"},
    {2, "Backup", "HSM", acl::kBackup, A, C::kAlways, "hsm.backup"},
    {2, "Restore", "HSM", acl::kBackup, A, C::kAlways, "hsm.restore"},
    {2, "Monitor events", "HSM", acl::kRemoteLog, A, C::kAlways, "hsm.monitor_events"},
    {2, "Monitor resources", "HSM", acl::kRemoteLog, A, C::kAlways, "hsm.monitor_resources"},
    {2, "Monitor sessions", "HSM", acl::kRemoteLog, A, C::kAlways, "hsm.monitor_sessions"},
    {2, "Firmware update", "HSM", acl::kFirmware, A, C::kAlways, "hsm.firmware_update"},
    // These two open sub-menus but are actions, so leaving their sub-menu pauses once more.
    {2, "Replication...", "HSM - Replication", acl::kRemoteLog, A, C::kAlways, kOpenSubMenu},
    {2, "SPB...", "HSM - SPB", 0, S, C::kAlways, kOpenSubMenu},
    {2, "IP Filter...", "HSM - IP Filter", acl::kRemoteLog, A, C::kAlways, kOpenSubMenu},
    {2, "Tests...", "HSM - Tests", 0, S, C::kAlways, kOpenSubMenu},
    {2, "Hardware logs", "HSM", acl::kRemoteLog, A, C::kHardwareLogs, "hsm.hardware_logs"},
};

// ---- Keys and objects ----------------------------------------------------------------------------
constexpr TreeItem kCreateItems[] = {
    {0, "DES", nullptr, 0, A, C::kAlways, "keys.create"},
    {0, "3DES", nullptr, 0, A, C::kAlways, "keys.create"},
    {0, "DESX", nullptr, 0, A, C::kAlways, "keys.create"},
    {0, "AES", nullptr, 0, A, C::kAlways, "keys.create"},
    {0, "ARC4", nullptr, 0, A, C::kAlways, "keys.create"},
    {0, "HMAC", nullptr, 0, A, C::kAlways, "keys.create"},
    {1, "RSA", nullptr, 0, A, C::kAlways, "keys.create"},
    {1, "ECC", nullptr, 0, A, C::kAlways, "keys.create"},
    {1, "ECX", nullptr, 0, A, C::kEcxKeys, "keys.create"},
    {2, "MAP", nullptr, 0, A, C::kAlways, "objects.create_map"},
    {2, "PKCS11 MAP", nullptr, 0, A, C::kLegacy, "objects.create_pkcs11_map"},
};

constexpr TreeItem kPermissionItems[] = {
    {0, "Add", nullptr, 0, A, C::kAlways, "permissions.add"},
    {0, "Remove", nullptr, 0, A, C::kAlways, "permissions.remove"},
    {0, "List Trustees", nullptr, 0, A, C::kAlways, "trusts.list_trustees"},
    {0, "List Trusters", nullptr, 0, A, C::kAlways, "trusts.list_trusters"},
};

constexpr TreeItem kImportItems[] = {
    {0, "Symmetric Keys", "Keys/Objects - Import - Symmetric Keys", 0, S, C::kAlways, kOpenSubMenu},
    {0, "Asymmetric Keys", "Keys/Objects - Import - Asymmetric Keys", 0, S, C::kAlways, kOpenSubMenu},
    {0, "Others", "Keys/Objects - Import - Others", 0, S, C::kAlways, kOpenSubMenu},
};

constexpr TreeItem kImportSymmetricItems[] = {
    {0, "With KEK DES/3DES", nullptr, 0, A, C::kAlways, "import.kek_des"},
    {0, "With KEK RSA", nullptr, 0, A, C::kAlways, "import.kek_rsa"},
    {0, "Key Components", nullptr, 0, A, C::kAlways, "import.key_components"},
    {0, "Clear Text Key", nullptr, 0, A, C::kAlways, "import.clear_text_key"},
};

constexpr TreeItem kImportAsymmetricItems[] = {
    {0, "PKCS#1", nullptr, 0, A, C::kAlways, "import.pkcs1"},
    {0, "PKCS#8", nullptr, 0, A, C::kAlways, "import.pkcs8"},
    {0, "PKCS#12", nullptr, 0, A, C::kAlways, "import.pkcs12"},
    {0, "HSM Public Key", nullptr, 0, A, C::kAlways, "import.hsm_public_key"},
};

constexpr TreeItem kImportOtherItems[] = {
    {0, "File", nullptr, 0, A, C::kAlways, "import.file"},
    {0, "Certificate", nullptr, 0, A, C::kAlways, "import.certificate"},
    {0, "PKCS#7", nullptr, 0, A, C::kAlways, "import.file"},
    {0, "PSKC Translate", nullptr, 0, A, C::kAlways, "import.pskc_translate"},
};

constexpr TreeItem kExportItems[] = {
    {0, "Symmetric Keys", "Keys/Objects - Export - Symmetric Keys", 0, S, C::kAlways, kOpenSubMenu},
    {0, "Asymmetric Keys", "Keys/Objects - Export - Asymmetric Keys", 0, S, C::kAlways, kOpenSubMenu},
    {0, "Others", "Keys/Objects - Export - Others", 0, S, C::kAlways, kOpenSubMenu},
};

constexpr TreeItem kExportSymmetricItems[] = {
    {0, "With KEK DES/3DES", nullptr, 0, A, C::kAlways, "export.kek_des"},
    {0, "With KEK LMK", nullptr, 0, A, C::kAlways, "export.kek_lmk"},
    {0, "With KEK RSA", nullptr, 0, A, C::kAlways, "export.kek_rsa"},
    {0, "Key Components", nullptr, 0, A, C::kAlways, "export.key_components"},
    {0, "Clear Text Key", nullptr, 0, A, C::kAlways, "export.file"},
};

constexpr TreeItem kExportAsymmetricItems[] = {
    {0, "PKCS#1", nullptr, 0, A, C::kAlways, "export.pkcs1"},
    {0, "PKCS#8", nullptr, 0, A, C::kAlways, "export.pkcs8"},
    {0, "PKCS#12", nullptr, 0, A, C::kAlways, "export.pkcs12"},
};

constexpr TreeItem kExportOtherItems[] = {
    {0, "File", nullptr, 0, A, C::kAlways, "export.file"},
    {0, "Certificate Request", "Keys/Objects - Export - Others - Certificate Request", 0, S, C::kAlways,
     kOpenSubMenu},
};

constexpr TreeItem kCertificateRequestItems[] = {
    {0, "PKCS#10 CSR", nullptr, 0, A, C::kAlways, "export.pkcs10_csr"},
    {0, "EMV CSR", nullptr, 0, A, C::kAlways, "export.emv_csr"},
};

// ---- Users ---------------------------------------------------------------------------------------
constexpr TreeItem kAccessTokenItems[] = {
    {0, "Info", nullptr, acl::kRemoteLog, A, C::kAlways, "tokens.info"},
    {0, "Issue", nullptr, 0, A, C::kAlways, "tokens.issue"},
    {0, "Revoke", nullptr, 0, A, C::kAlways, "tokens.revoke"},
    {0, "Details", nullptr, 0, A, C::kAlways, "tokens.details"},
    {0, "List", nullptr, 0, A, C::kAlways, "tokens.list"},
    {0, "Run GC", nullptr, acl::kRemoteLog, A, C::kAlways, "tokens.run_gc"},
};

// ---- HSM -----------------------------------------------------------------------------------------
constexpr TreeItem kSpbItems[] = {
    {0, "Generate Key", nullptr, 0, A, C::kAlways, "spb.generate_key"},
    {0, "Generate PKCS#10 CSR", nullptr, 0, A, C::kAlways, "spb.generate_csr"},
    {0, "Import Certificate", nullptr, 0, A, C::kAlways, "spb.import_certificate"},
    {0, "Import PKCS#12", nullptr, 0, A, C::kAlways, "spb.import_pkcs12"},
    {0, "Export PKCS#12", nullptr, 0, A, C::kAlways, "spb.export_pkcs12"},
    {0, "Import PKCS#8", nullptr, 0, A, C::kAlways, "spb.import_pkcs8"},
    {0, "Activate Certificate", nullptr, 0, A, C::kAlways, "spb.activate_certificate"},
    {0, "Get Certificate", nullptr, 0, A, C::kAlways, "spb.get_certificate"},
    {0, "Encode Message", nullptr, 0, A, C::kAlways, "spb.encode_message"},
    {0, "Decode Message", nullptr, 0, A, C::kAlways, "spb.decode_message"},
    {0, "Dump Message", nullptr, 0, A, C::kAlways, "spb.dump_message"},
};

constexpr TreeItem kTestItems[] = {
    {0, "Symmetric", nullptr, 0, A, C::kAlways, "tests.symmetric"},
    {0, "Asymmetric", nullptr, 0, A, C::kAlways, "tests.asymmetric"},
    {0, "RNG", nullptr, 0, A, C::kAlways, "tests.rng"},
    {0, "Hashing", nullptr, 0, A, C::kAlways, "tests.hashing"},
    {0, "XML", nullptr, 0, A, C::kAlways, "tests.xml"},
    {0, "CVV", nullptr, 0, A, C::kAlways, "tests.cvv"},
    {0, "PKCS#7", nullptr, 0, A, C::kAlways, "tests.pkcs7"},
    {0, "OATH check", nullptr, 0, A, C::kAlways, "tests.oath_check"},
};

constexpr TreeItem kReplicationItems[] = {
    {0, "Info", nullptr, 0, A, C::kAlways, "replication.info"},
    {0, "Nodes", "HSM - Replication - Nodes", 0, S, C::kAlways, kOpenSubMenu},
    {0, "Refresh", nullptr, 0, A, C::kAlways, "replication.refresh"},
    {0, "Cross Check", nullptr, 0, A, C::kAlways, "replication.cross_check"},
    {0, "Notify Node Down", nullptr, 0, A, C::kAlways, "replication.notify_node_down"},
};

constexpr TreeItem kIpFilterItems[] = {
    {0, "Add", nullptr, 0, A, C::kAlways, "ipfilter.add"},
    {0, "Remove", nullptr, 0, A, C::kAlways, "ipfilter.remove"},
    {0, "List", nullptr, 0, A, C::kAlways, "ipfilter.list"},
    {0, "Status", nullptr, 0, A, C::kAlways, "ipfilter.status"},
};

constexpr TreeItem kNodeItems[] = {
    {0, "List", nullptr, 0, A, C::kAlways, "replication.nodes_list"},
    {0, "Add", nullptr, 0, A, C::kAlways, "replication.nodes_add"},
    {0, "Delete", nullptr, 0, A, C::kAlways, "replication.nodes_delete"},
    {0, "Test", nullptr, 0, A, C::kAlways, "replication.nodes_test"},
};

// One-column menus have a column header with an empty name.
constexpr TreeMenu kTree[] = {
    {kMainMenuTitle, {"Keys/Objects", "Users", "HSM"}, kMainItems},
    {"Keys/Objects - Create", {"Symmetric keys", "Asymmetric keys", "Objects"}, kCreateItems},
    {"Keys/Objects - Permissions", {"", nullptr, nullptr}, kPermissionItems},
    {"Keys/Objects - Import", {"", nullptr, nullptr}, kImportItems},
    {"Keys/Objects - Import - Symmetric Keys", {"", nullptr, nullptr}, kImportSymmetricItems},
    {"Keys/Objects - Import - Asymmetric Keys", {"", nullptr, nullptr}, kImportAsymmetricItems},
    {"Keys/Objects - Import - Others", {"", nullptr, nullptr}, kImportOtherItems},
    {"Keys/Objects - Export", {"", nullptr, nullptr}, kExportItems},
    {"Keys/Objects - Export - Symmetric Keys", {"", nullptr, nullptr}, kExportSymmetricItems},
    {"Keys/Objects - Export - Asymmetric Keys", {"", nullptr, nullptr}, kExportAsymmetricItems},
    {"Keys/Objects - Export - Others", {"", nullptr, nullptr}, kExportOtherItems},
    {"Keys/Objects - Export - Others - Certificate Request", {"", nullptr, nullptr},
     kCertificateRequestItems},
    {"Users - Access Tokens", {"", nullptr, nullptr}, kAccessTokenItems},
    {"HSM - SPB", {"", nullptr, nullptr}, kSpbItems},
    {"HSM - Tests", {"", nullptr, nullptr}, kTestItems},
    {"HSM - Replication", {"", nullptr, nullptr}, kReplicationItems},
    {"HSM - IP Filter", {"", nullptr, nullptr}, kIpFilterItems},
    {"HSM - Replication - Nodes", {"", nullptr, nullptr}, kNodeItems},
};

}  // namespace

std::span<const TreeMenu> MenuTree() { return kTree; }

const TreeMenu* FindTreeMenu(const char* title) {
  for (const TreeMenu& menu : kTree) {
    if (std::strcmp(menu.title, title) == 0) return &menu;
  }
  return nullptr;
}

bool ItemConditionHolds(ItemCondition condition, const ConsoleOptions& options) {
  switch (condition) {
    case C::kAlways: return true;
    case C::kLegacy: return options.legacy_enabled;
    case C::kObjectBackup: return options.fw_object_backup;
    case C::kTokenMenu: return options.token_menu_enabled;
    case C::kHardwareLogs: return options.hardware_logs_enabled;
    case C::kEcxKeys: return options.fw_ecx_keys;
  }
  return false;
}

void BuildMenu(const TreeMenu& tree, Menu* menu, uint32_t user_acl, const char* header, const ConsoleOptions& options) {
  ClearMenu(menu);
  int rows[kMenuColumns] = {0, 0, 0};
  for (int column = 0; column < kMenuColumns; ++column) {
    if (tree.column_headers[column] == nullptr) continue;
    AddMenuItem(menu, column, &rows[column], 0, 0, tree.column_headers[column], header, nullptr, kColumnHeader,
                nullptr);
  }
  for (const TreeItem& item : tree.items) {
    if (!ItemConditionHolds(item.condition, options)) continue;
    MenuHandler handler = std::strcmp(item.handler, kOpenSubMenu) == 0 ? OpenSubMenu : FindHandler(item.handler);
    AddMenuItem(menu, item.column, &rows[item.column], user_acl, item.mask, item.name, header,
                item.title != nullptr ? item.title : tree.title, item.kind, handler);
  }
}

void BuildMainMenu(Menu* menu, uint32_t user_acl, const char* header) {
  BuildMenu(kTree[0], menu, user_acl, header, Options());
}

int32_t OpenSubMenu(HSESSIONCTX session, MenuItem* item) {
  const TreeMenu* tree = FindTreeMenu(item->title);
  if (tree == nullptr) return NotAvailableHandler(session, item);
  Menu menu;
  BuildMenu(*tree, &menu, item->acl, item->header, Options());
  RunMenu(session, &menu, item->title, item->header, 0);
  return 0;
}

}  // namespace kelcon
