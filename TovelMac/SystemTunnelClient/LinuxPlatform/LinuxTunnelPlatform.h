#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TovelMac/Bundle/BuildInfo.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/SystemTunnelClient/Activation/ActivationHelperProcess.h"
#include "TovelMac/SystemTunnelClient/Platform/TunnelPlatform.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/VpnProfileStore.h"
#include "TovelMac/SystemTunnelClient/ServiceConnection/TunnelServiceConnection.h"

namespace tovel {

// The tunnel platform of Linux: profiles in the user's profile store, connections over
// the tunnel service's socket, the service's installed state from its hello or the
// activation helper's state file, and activation through that helper.
class LinuxTunnelPlatform final : public TunnelPlatform {
 public:
  static constexpr std::chrono::seconds statesLimit{5};
  static constexpr std::chrono::seconds defaultActivationLimit{90};

  struct Settings {
    BuildInfo build;
    // The running executable: the application's copy of the service and the activation
    // helper lie in its installation.
    std::filesystem::path executable;
    // Empty when the user has no home directory: the profiles are then unavailable.
    std::filesystem::path profileDirectory;
    TunnelServiceConnection::Options service;
    std::filesystem::path stateDirectory = "/var/lib/halcyra-tovel/extensions";
    ActivationHelperCommand helper;
    std::function<bool()> signedBuild;
    // How long an activation waits for the helper's outcome.
    co::Duration activationLimit = defaultActivationLimit;

    // This process's: the build's information, /proc/self/exe, the user's profile
    // directory, the system's socket and directories, the helper beside the executable
    // and the trusted-installation test.
    static Settings system();
  };

  LinuxTunnelPlatform(Settings settings, co::Clock& clock);

  std::optional<std::string> bundleIdentifier() const override { return settings_.build.identifier; }
  std::optional<std::string> bundleVersion() const override { return settings_.build.version; }
  bool isSignedBuild() const override { return settings_.signedBuild(); }

  co::Task<std::vector<std::shared_ptr<VpnManager>>> loadAllFromPreferences() override;
  std::vector<std::string> skippedProfiles() const override { return skipped_; }
  std::shared_ptr<VpnManager> makeManager() override;

  co::Task<std::vector<ExtensionState>> componentStates(const std::string& providerID) override;
  co::Task<void> activate(const std::string& providerID, ConnectionProgress progress) override;

  bool routesCleared(const PairedSite& site) override;

 private:
  Settings settings_;
  co::Clock& clock_;
  std::shared_ptr<VpnProfileStore> store_;
  std::shared_ptr<TunnelServiceConnection> service_;
  std::vector<std::string> skipped_;
};

}  // namespace tovel
