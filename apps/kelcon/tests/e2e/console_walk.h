// Steps of the administration screens' walks, on top of dialog.h: a password answer, a text only waited
// for, a menu choice, leaving the console, and the files a screen left in a folder.
#pragma once

#include <dirent.h>

#include <set>
#include <string>

#include "dialog.h"

namespace kelcon_test {

inline Step Secret(std::string prompt, std::string answer) { return {std::move(prompt), std::move(answer), true}; }
inline Step See(std::string text) { return {std::move(text), "", false, true}; }

// Chooses a menu item at the menu's question and waits for its screen title.
inline bool Choose(PtyConsole& console, const std::string& number, const std::string& title) {
  return Walk(console, {{"Option: ", number}, See(title)});
}

// Leaves the console at the main menu's next question; its exit code (-1 when the question never came).
inline int Leave(PtyConsole& console) {
  if (!Walk(console, {{"Option: ", "0"}})) return -1;
  return console.Wait();
}

// The names in a folder.
inline std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str()); d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

}  // namespace kelcon_test
