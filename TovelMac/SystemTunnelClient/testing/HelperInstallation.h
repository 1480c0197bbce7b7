#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <sys/types.h>

#include "TovelMac/SystemTunnelClient/BuildTrust/testing/TrustedTestDirectory.h"
#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"

namespace tovel::testsupport {

// The application installed as root installs it, in a trusted test directory: a root-owned
// prefix with the real activation helper and the signed copy of the tunnel service,
// and state and run directories of its own, which the helper is pointed at. A platform
// of `settings()` activates through that helper, run directly (the test is root).
class HelperInstallation {
 public:
  // Why it cannot be made here (not root, or a packager's key is built in).
  static std::optional<std::string> unavailableReason();

  HelperInstallation();
  // Ends the service the helper started, and removes everything.
  ~HelperInstallation();
  HelperInstallation(const HelperInstallation&) = delete;
  HelperInstallation& operator=(const HelperInstallation&) = delete;

  LinuxTunnelPlatform::Settings settings() const;
  std::filesystem::path stateFile() const;
  // The service the helper started last, none before.
  std::optional<pid_t> servicePid() const;
  // Ends that service with SIGTERM and waits until it is gone.
  void stopService();

 private:
  std::unique_ptr<tovel::testing::TrustedTestDirectory> directory_;
  std::filesystem::path base_;
};

}  // namespace tovel::testsupport
