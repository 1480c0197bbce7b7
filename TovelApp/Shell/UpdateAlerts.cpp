/*
 * Tells the outcome of an update check in one-button modal alerts over whatever window `parent_`
 * gives at that moment; the answer changes nothing, so null is passed for its callback.
 */
#include "TovelApp/Shell/UpdateAlerts.h"

#include "TovelApp/Shell/GtkUiServices.h"

namespace tovel {

void UpdateAlerts::showUpdateFound(const VerifiedUpdate& update) {
  // An update without a short version is named by its full `version`.
  const std::string version = update.shortVersion.value_or(update.version);
  showAlert(parent_(),
            {"Halcyra Tovel " + version + " is available",
             "The update was downloaded and its signature verified: " + update.archive.string() +
                 ". Install it with your system's package manager.",
             {"OK"}},
            nullptr);
}

void UpdateAlerts::showUpToDate() {
  showAlert(parent_(), {"You\u2019re up to date", "This is the newest version of Halcyra Tovel.", {"OK"}}, nullptr);
}

void UpdateAlerts::showUpdateError(const std::string& message) {
  showAlert(parent_(), {"Halcyra Tovel could not check for updates", message, {"OK"}}, nullptr);
}

}  // namespace tovel
