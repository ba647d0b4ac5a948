// The console's menus: the main menu built after the login and the seventeen sub-menus. Each menu is
// a table of items in the order they are added, so that the numbers on screen follow the table (an
// item left out by the permission mask or by its condition moves the items below it up by one).
#pragma once

#include <cstdint>
#include <span>

#include "menu.h"
#include "options.h"

namespace kelcon {

// What must hold for an item to be added (besides the permission mask).
enum class ItemCondition {
  kAlways,
  kLegacy,         // "-l"
  kObjectBackup,   // firmware gate of object backup
  kTokenMenu,      // "-ea"
  kHardwareLogs,   // "-hwlog"
  kEcxKeys,        // firmware gate of X25519/X448 keys
};

struct TreeItem {
  int column;            // 0 to 2
  const char* name;
  const char* title;     // null: the menu's own title
  uint32_t mask;
  int32_t kind;          // kAction or kSubMenu
  ItemCondition condition;
  const char* handler;   // a registered handler's name, or kOpenSubMenu
};

// The handler name of items that open the sub-menu whose title is the item's title.
inline constexpr const char* kOpenSubMenu = "menu.open";

struct TreeMenu {
  const char* title;
  const char* column_headers[kMenuColumns];  // null: the column is not used
  std::span<const TreeItem> items;
};

inline constexpr const char* kMainMenuTitle = "Main Menu";

// The main menu and every sub-menu, main menu first.
std::span<const TreeMenu> MenuTree();
// The menu of that title, or null.
const TreeMenu* FindTreeMenu(const char* title);

bool ItemConditionHolds(ItemCondition condition, const ConsoleOptions& options);
// Clears `menu` and fills it from `tree` for a user with permission mask `acl`.
void BuildMenu(const TreeMenu& tree, Menu* menu, uint32_t acl, const char* header, const ConsoleOptions& options);
void BuildMainMenu(Menu* menu, uint32_t acl, const char* header);

// Handler of the sub-menu items: builds the sub-menu named by the item's title with the item's acl
// and header, runs it and returns 0.
int32_t OpenSubMenu(HSESSIONCTX session, MenuItem* item);

}  // namespace kelcon
