// Walks through console screens as a user would: wait for each prompt, then answer it (secrets once the
// terminal stopped echoing). A walk is a list of steps, so a test reads like the dialogue it drives.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "console_runner.h"

namespace kelcon_test {

struct Say {
  std::string prompt;  // text to wait for
  std::string answer;  // sent with the Enter key; a step without answer only waits
  bool secret = false; // a password prompt: waits for the terminal to stop echoing first
  bool wait_only = false;
};

inline Say Secret(std::string prompt, std::string answer) { return {std::move(prompt), std::move(answer), true}; }
inline Say See(std::string text) { return {std::move(text), "", false, true}; }

inline testing::AssertionResult Walk(PtyConsole& console, std::initializer_list<Say> steps) {
  for (const Say& step : steps) {
    if (!console.Expect(step.prompt)) {
      return testing::AssertionFailure() << "no \"" << step.prompt << "\" in:\n" << console.transcript();
    }
    if (step.wait_only) continue;
    if (step.secret && !console.WaitForNoEcho()) {
      return testing::AssertionFailure() << "no password prompt at \"" << step.prompt << "\"";
    }
    console.Answer(step.answer + "\r");
  }
  return testing::AssertionSuccess();
}

// Logs in with a password and waits for the main menu.
inline testing::AssertionResult LogIn(PtyConsole& console, const std::string& password = "secret") {
  return Walk(console, {Secret("HSM User Password :", password), See("Main Menu")});
}

// Chooses a menu item at the menu's question (and waits for its screen title).
inline testing::AssertionResult Choose(PtyConsole& console, const std::string& number, const std::string& title) {
  return Walk(console, {{"Option: ", number}, See(title)});
}

// After an action: the pause.
inline testing::AssertionResult Continue(PtyConsole& console) {
  return Walk(console, {{"Press ENTER key to continue...", ""}});
}

// Leaves the console at the main menu's next question; its exit code.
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
