// M-of-N authorisation markers: with a marker folder configured, every change of the HSM user's state
// (authorised for key use, unauthorised for key management) is asked of an outside agent by creating an
// empty marker file there; the agent removes it once the state has changed.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qelvop11 {

inline constexpr const char *kAuthorizeMarker = "/change_user_state_to_AUTHORIZED";
inline constexpr const char *kUnauthorizeMarker = "/change_user_state_to_UNAUTHORIZED";

// Ask for the authorised state (before key use) or leave it (before key management). Nothing happens
// without a folder or when the state is already the one wanted. They block the calling thread until the
// agent removes the marker, checking once a second; no provider lock is held meanwhile.
void MxNAuthorize(const std::optional<std::string> &folder);
void MxNUnauthorize(const std::optional<std::string> &folder);

// Tests: the pause between checks (default: one second of sleep), and the process-wide state.
void SetMxNPauseForTests(std::function<void()> pause);
void ResetMxNStateForTests();

}  // namespace qelvop11
