// The menu engine: numbered menus of up to three columns, filtered by the user's permission mask,
// drawn, read and dispatched, with the session probed before every choice.
#pragma once

#include <cstdint>

#include "qelvolib.h"

namespace kelcon {

struct MenuItem;
// Runs one menu item. A negative result ends the console; other results are the handler's own
// (0 done, 1 cancelled or refused, or a library error code).
using MenuHandler = int32_t (*)(HSESSIONCTX session, MenuItem* item);

enum MenuItemKind : int32_t {
  kColumnHeader = -1,
  kEmptySlot = 0,
  kAction = 1,
  kSubMenu = 2,
};

struct MenuItem {
  uint32_t acl = 0;        // the user's permission mask the item was added with (handed to sub-menus)
  char name[128] = {};     // shown in the menu and in the action screen's title line
  int32_t kind = kEmptySlot;
  MenuHandler handler = nullptr;
  const char* header = nullptr;  // the banner and header line shown on every screen (not owned)
  char title[128] = {};    // the screen title; for a sub-menu item, the sub-menu's title
};

inline constexpr int kMenuColumns = 3;
inline constexpr int kMenuRows = 16;  // row 0 holds the column header, rows 1 to 15 the items

struct Menu {
  MenuItem slots[kMenuColumns][kMenuRows];
};

// Permission bits of the user's mask that the menus look at.
namespace acl {
inline constexpr uint32_t kUserAdmin = 16;
inline constexpr uint32_t kRemoteLog = 32;
inline constexpr uint32_t kListUsers = 64;
inline constexpr uint32_t kOperator = 128;  // every item is shown
inline constexpr uint32_t kBackup = 256;
inline constexpr uint32_t kFirmware = 512;
}  // namespace acl

void ClearMenu(Menu* menu);
// Adds an item to `column` (0 to 2) at row *rows unless the user's acl hides it (mask non-zero, no bit
// shared, no operator bit) or the column is full; *rows grows by one when it is added.
void AddMenuItem(Menu* menu, int column, int* rows, uint32_t acl, uint32_t mask, const char* name,
                 const char* header, const char* title, int32_t kind, MenuHandler handler);
// The number shown for a slot (1-15, 16-30, 31-45) and the slot of a number (null outside 1-45).
int MenuNumber(int column, int row);
MenuItem* MenuSlot(Menu* menu, int number);

void ShowMenu(const Menu* menu, const char* title, const char* header, int main_menu);
// Runs the menu until the user leaves it. The process ends (exit code -1) when the session probe fails
// or a handler returns a negative value.
void RunMenu(HSESSIONCTX session, Menu* menu, const char* title, const char* header, int main_menu);

// The keep-alive probe; returns the library's result.
int32_t ProbeSession(HSESSIONCTX session);

// Screen routines every action handler starts with.
void ClearScreenAndHeader(const char* header);
void PrintItemTitle(const MenuItem* item);
// A box of 79 columns framed by `frame` around the texts (an empty text ends the list; "\n" gives an
// empty framed line).
void PrintTitleBox(char frame, const char* const* texts);

}  // namespace kelcon
