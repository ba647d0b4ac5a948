// Protected values: a secret kept in a settings file so that only the user who wrote it can read it
// back. One random 32-byte key per user lives in "$XDG_CONFIG_HOME/ZuberaNetworks/protect.key"
// (~/.config when XDG_CONFIG_HOME is unset), made on first use with mode 0600 in a folder of mode
// 0700; a key file that is a link, belongs to another user, is readable by others or is not 32 bytes
// is refused, never repaired or replaced.
//
// A protected value is AES-256-GCM under that key, written as lower-case hex of
//   version byte 1 | 12-byte random nonce | cipher text | 16-byte tag
// (the version byte is also authenticated). Any other text, a value made under another key, or one
// changed digit unprotects to nothing.
//
// This guards a value against other users and against copies of the file taken elsewhere; it does
// not guard against the user's own processes, which can read the key file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelvo {

// The key file of the calling user (the path is made afresh at every call).
std::string DefaultProtectKeyPath();

// The protected form of `text` under the key in `key_path` (made when missing); nullopt when the key
// cannot be had or made.
std::optional<std::string> ProtectWithKeyFile(const std::string &key_path, std::string_view text);

// The text of a protected form under the key in `key_path` (never made here); nullopt when the key
// is missing or refused, or the form is not one of ours under that key.
std::optional<std::string> UnprotectWithKeyFile(const std::string &key_path, std::string_view hex);

// The same under the calling user's key, in the shape the settings use: an empty text stands for
// "no value" (protection failed, or the form does not open).
std::string ProtectToHex(std::string_view text);
std::string UnprotectFromHex(std::string_view hex);

}  // namespace qelvo
