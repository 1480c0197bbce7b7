#pragma once

#include <optional>
#include <string>

#include "TovelApp/Updater/UpdateController.h"

namespace tovel::testing {

// Keeps what an update check showed the user.
struct RecordingUpdateUser : UpdateUserDriver {
  std::optional<VerifiedUpdate> found;
  bool upToDate = false;
  std::optional<std::string> error;

  void showUpdateFound(const VerifiedUpdate& update) override { found = update; }
  void showUpToDate() override { upToDate = true; }
  void showUpdateError(const std::string& message) override { error = message; }
  bool answered() const { return found || upToDate || error; }
};

}  // namespace tovel::testing
