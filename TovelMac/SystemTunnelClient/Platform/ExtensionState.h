#pragma once

#include <string>

namespace tovel {

// One installed tunnel extension as the platform reports it.
struct ExtensionState {
  std::string identifier;
  std::string version;  // its build number
  bool enabled = false;
  bool awaitingApproval = false;
  bool uninstalling = false;

  friend bool operator==(const ExtensionState&, const ExtensionState&) = default;
};

}  // namespace tovel
