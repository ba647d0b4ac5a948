// Menu engine.
#include "menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_io.h"
#include "term.h"

namespace kelcon {

namespace {

// Runs numbered text menus laid out as a grid of columns and rows. A caller empties a Menu with
// ClearMenu, fills it through AddMenuItem and hands it to RunMenu, which loops: draw, read a
// number, find its slot, probe the session, call the handler. MenuNumber prints the numbers that
// MenuSlot resolves, so the two must change together. An expired session or a negative handler
// result ends the whole process from inside the loop.
constexpr size_t kChoiceMax = 63;

void CopyText(char* dest, size_t size, const char* text) {
  std::snprintf(dest, size, "%s", text);
}

// A choice line as the menu reads it: -2 for end of input (leave the menu), -1 for a line that is
// empty or holds anything but digits, else its number (capped, so that any long number is invalid).
int ParseChoice(const std::string& line, bool eof) {
  if (eof) return -2;
  if (line.empty()) return -1;
  for (char c : line) {
    if (c < '0' || c > '9') return -1;
  }
  // Keeps atoi from overflowing. Leading zeros count as digits, so 0000001 is invalid too.
  if (line.size() > 6) return 1000000;
  return std::atoi(line.c_str());
}

void Pause() {
  // Drops input typed ahead, which could otherwise dismiss the prompt before it is read.
  term::FlushInput();
  std::printf("\n%s\n\n", "Press ENTER key to continue...");
  std::string ignored;
  term::ReadLine(&ignored, kChoiceMax);
}

}  // namespace

void ClearMenu(Menu* menu) {
  for (auto& column : menu->slots) {
    for (auto& item : column) item.kind = kEmptySlot;
  }
}

void AddMenuItem(Menu* menu, int column, int* rows, uint32_t user_acl, uint32_t mask, const char* name,
                 const char* header, const char* title, int32_t kind, MenuHandler handler) {
  // A zero mask admits everyone; otherwise one shared bit or the operator bit is enough. A refused
  // item leaves *rows unchanged, so the next one takes its place and the numbers shift with the
  // user's rights.
  if (mask != 0 && (mask & user_acl) == 0 && (user_acl & acl::kOperator) == 0) return;
  if (column < 0 || column >= kMenuColumns || *rows < 0 || *rows >= kMenuRows) return;
  MenuItem& item = menu->slots[column][*rows];
  CopyText(item.name, sizeof item.name, name);
  // Only the pointer is kept, unlike name and title, so the header text must outlive the menu.
  item.header = header;
  if (title != nullptr) CopyText(item.title, sizeof item.title, title);
  item.acl = user_acl;
  item.kind = kind;
  item.handler = handler;
  ++*rows;
}

int MenuNumber(int column, int row) { return column * 15 + row; }

// Undoes MenuNumber for rows from 1 up: 18 gives column 17 / 15 = 1 and row 18 - 15 = 3. Row 0
// cannot be chosen, because its number belongs to the column before.
MenuItem* MenuSlot(Menu* menu, int number) {
  if (number < 1 || number > 45) return nullptr;
  int column = (number - 1) / 15;
  int row = number - column * 15;
  return &menu->slots[column][row];
}

void ClearScreenAndHeader(const char* header) {
  term::ClearScreen();
  std::printf("%s\n\n", header != nullptr ? header : "");
}

void PrintItemTitle(const MenuItem* item) { std::printf("%s - %s\n\n", item->title, item->name); }

void PrintTitleBox(char frame, const char* const* texts) {
  constexpr int kInner = 77;
  std::string border(79, frame);
  std::printf("%s\n%c%78c\n", border.c_str(), frame, frame);
  // An empty string ends the list just as null does, so a blank line is passed as text starting
  // with a newline.
  for (const char* const* p = texts; *p != nullptr && **p != '\0'; ++p) {
    const char* text = (*p)[0] == '\n' ? " " : *p;
    int length = static_cast<int>(std::strlen(text));
    if (length > kInner) length = kInner;
    // An odd remainder goes to the right: 10 characters get 33 spaces before and 34 after, which
    // keeps the box 79 wide.
    int left = (kInner - length) / 2;
    std::printf("%c%*s%.*s%*s%c\n", frame, left, "", length, text, kInner - left - length, "", frame);
  }
  std::printf("%c%78c\n%s\n\n", frame, frame, border.c_str());
}

void ShowMenu(const Menu* menu, const char* title, const char* header, int main_menu) {
  // The number and dash take 5 characters, so 5 + 21 matches the empty width of 26. Change both
  // tables together, or the columns lose their alignment.
  static const char* const kEmptyFormats[3] = {"%-26s", "%-29s", "%-23s"};
  static const char* const kItemFormats[3] = {"%2d - %-21s", "%2d - %-24s", "%2d - %-18s"};
  ClearScreenAndHeader(header);
  std::printf("%s\n\n", title);
  for (int row = 0; row < 15; ++row) {
    bool header_row = false;
    for (int column = 0; column < kMenuColumns; ++column) {
      const MenuItem& item = menu->slots[column][row];
      if (item.kind == kEmptySlot) {
        std::printf(kEmptyFormats[column], "");
      } else if (item.kind == kColumnHeader) {
        std::printf(kEmptyFormats[column], item.name);
        header_row = true;
      } else {
        std::printf(kItemFormats[column], MenuNumber(column, row), item.name);
      }
    }
    if (header_row) std::printf("\n");
    std::printf("\n");
  }
  std::printf("\n 0 - %s\n\n", main_menu == 1 ? "Exit" : "Main Menu");
  std::printf("%s: ", "Option");
}

int32_t ProbeSession(HSESSIONCTX session) {
  return DAdmOperation(session, AO_KEEPALIVE, nullptr, 0, AO_KEEPALIVE_PROBE);
}

void RunMenu(HSESSIONCTX session, Menu* menu, const char* title, const char* header, int main_menu) {
  for (;;) {
    ShowMenu(menu, title, header, main_menu);
    term::FlushInput();
    std::string line;
    bool eof = !term::ReadLine(&line, kChoiceMax + 1);
    int choice = ParseChoice(line, eof);
    if (choice == -2 || choice == 0) return;
    // An empty or non-numeric line leaves a submenu, while the main menu reports it as invalid.
    if (choice == -1 && main_menu != 1) return;
    MenuItem* item = choice > 0 ? MenuSlot(menu, choice) : nullptr;
    if (item != nullptr) {
      // Probed before the handler is called, so that none starts on an expired session.
      int32_t rv = ProbeSession(session);
      if (rv != 0) {
        PrintLibError("Error session expired.", rv);
        std::fflush(stdout);
        std::exit(-1);
      }
    }
    if (item == nullptr || item->kind == kEmptySlot || item->kind == kColumnHeader || item->handler == nullptr) {
      std::printf("\n\n%s\n", "Invalid option.");
      Pause();
      continue;
    }
    int32_t result = item->handler(session, item);
    if (result < 0) {
      std::fflush(stdout);
      std::exit(-1);
    }
    // A submenu has run its own loop and pauses, so its parent is redrawn at once.
    if (item->kind != kSubMenu) Pause();
  }
}

}  // namespace kelcon
