// Ridadize: brings the assistant's files up to date from the update server. No window, no options, nothing
// logged; the exit code is 0 in every case.
#include <csignal>

#include "updater.h"

int main() {
  // A server that goes away while a request is written must not end the run with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::optional<ridadize::Places> places = ridadize::UserPlaces();
    if (!places || !ridadize::MakeFolders(*places)) return 0;
    // Another run at work in the folder has it to itself; what a killed run left goes first.
    ridadize::FolderLock lock(places->folder);
    if (!lock.held()) return 0;
    ridadize::ClearStaleDownloads(places->folder);
    ridadize::EnsureInstallationGuid(places->ini);
    std::optional<ridadize::UpdateSettings> settings = ridadize::ReadUpdateSettings();
    if (!settings) return 0;
    ridadize::Updater(std::move(*places), std::move(*settings)).Run();
  } catch (...) {
  }
  return 0;
}
