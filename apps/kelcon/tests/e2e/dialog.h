// Walks of the console's key and object screens: each answer waits for its prompt, passwords also for
// the terminal to stop echoing. A step whose prompt never comes fails with the transcript.
#pragma once

#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

#include "e2e_common.h"

namespace kelcon_test {

// A text as the pseudo-terminal shows it: each new line arrives as CR LF.
inline std::string OnPty(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct Step {
  std::string prompt;  // text to wait for (after what the walk matched last)
  std::string answer;  // sent once the console reads; "\r" is added
  bool secret = false; // a password: wait until the terminal no longer echoes
  bool wait_only = false;  // only wait for the text; nothing is sent
};

// True when every prompt came and was answered.
inline bool Walk(PtyConsole& console, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (!console.Expect(OnPty(step.prompt))) {
      ADD_FAILURE() << "no prompt \"" << step.prompt << "\"\n" << console.transcript();
      return false;
    }
    if (step.wait_only) continue;
    if (step.secret && !console.WaitForNoEcho()) {
      ADD_FAILURE() << "no password prompt at \"" << step.prompt << "\"\n" << console.transcript();
      return false;
    }
    console.Answer(step.answer + "\r");
  }
  return true;
}

// Waits for a text; the transcript goes with a failure.
inline bool See(PtyConsole& console, const std::string& text) {
  if (console.Expect(OnPty(text))) return true;
  ADD_FAILURE() << "no \"" << text << "\"\n" << console.transcript();
  return false;
}

// Logs in with the password "secret" and waits for the main menu (its prompt is the next step's).
inline bool LogIn(PtyConsole& console) {
  return Walk(console, {{"HSM User Password :", "secret", true}}) && See(console, "Main Menu");
}

// Leaves the pause after an action (the menu's prompt is the next step's).
inline bool Continue(PtyConsole& console) { return Walk(console, {{"Press ENTER key to continue...", ""}}); }

// Bytes of hex text.
inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Places an object in the emulator (control channel): hex of its bytes.
inline void PutObject(hsmemu::EmulatorProcess& emu, const std::string& owner, const std::string& name, uint32_t alg,
                      const std::string& bytes, uint32_t attributes = 0) {
  emu.Command("obj-put owner=" + owner + " name=" + hsmemu::EmulatorProcess::Encode(name) +
              " alg=" + std::to_string(alg) + " attr=" + std::to_string(attributes) + " hex=" + hsmemu::ToHex(bytes));
}

// The first three bytes of one zero block enciphered with `cipher` (an `openssl enc` name) under the
// key, in upper-case hex: the key check value as an outside tool computes it.
inline std::string OpensslCheckValue(const std::string& cipher, const std::string& key_hex, int block) {
  std::string out = Shell("head -c " + std::to_string(block) + " /dev/zero | openssl enc -" + cipher +
                          " -nopad -K " + key_hex + " | od -An -tx1 -N3 | tr -d ' \\n' | tr a-f A-F");
  return out;
}

}  // namespace kelcon_test

namespace kelcon_test {

// The first run of hexadecimal digits after the last `label` in the console's output (empty when none).
inline std::string HexAfter(const std::string& transcript, const std::string& label) {
  size_t at = transcript.rfind(label);
  if (at == std::string::npos) return "";
  at += label.size();
  while (at < transcript.size() && !std::isxdigit(static_cast<unsigned char>(transcript[at]))) ++at;
  size_t end = at;
  while (end < transcript.size() && std::isxdigit(static_cast<unsigned char>(transcript[end]))) ++end;
  return transcript.substr(at, end - at);
}

// The modulus OpenSSL reads from a key, request or PKCS #12 file ("Modulus=..."), or the error text.
inline std::string Modulus(const std::string& command) {
  return Shell(command + " 2>&1 | grep -o 'Modulus=.*'");
}

}  // namespace kelcon_test
