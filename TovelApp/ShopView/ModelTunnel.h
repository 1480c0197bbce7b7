#pragma once

#include <exception>
#include <functional>
#include <string>

#include "TovelCore/Session/TunnelProfile.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/SystemTunnelClient/NativeTunnelState.h"
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalNetworkObservation.h"
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalPathSelection.h"
#include "common/Uuid.h"

namespace tovel {

// One progress report of preparing or connecting: the stage's text, which the
// window shows as the busy text, and whether it is the wait for the user's approval.
struct TunnelStage {
  std::string text;
  bool needsApproval = false;
};

// What the model asks of its one system tunnel client. Every call runs on the main
// context; the real client stands behind it in the application, a scripted one in
// tests.
class ModelTunnel {
 public:
  using Progress = std::function<void(const TunnelStage&)>;

  virtual ~ModelTunnel() = default;

  // Whether this build may use the VPN component at all (the trusted-installation test).
  virtual bool isSignedBuild() const = 0;
  // Activates the VPN component and settles earlier tunnels, reporting each stage.
  virtual co::Task<void> prepare(Progress progress) = 0;
  // Stops the active tunnel (or every tunnel of the provider) and settles it.
  virtual co::Task<void> disconnect() = 0;
  // Stops, settles and removes every saved VPN profile of the shop.
  virtual co::Task<void> removeProfiles(halcyra::Uuid siteID) = 0;
  // The connection report: pretty JSON with sorted keys, or the unavailable text.
  virtual co::Task<std::string> connectionReport() = 0;

  // Starts the profile's tunnel; returns once it is connected, reporting each stage.
  virtual co::Task<void> connect(TunnelProfile profile, Progress progress) = 0;
  // The active tunnel's state; throws when none matches the active profile.
  virtual co::Task<NativeTunnelState> state() = 0;
  // What this computer's interfaces offer for the profile's destination (the LAN probe).
  virtual LocalNetworkObservation observe(const TunnelProfile& profile) = 0;
  // Both go into the connection report.
  virtual void setLocalPathSelection(LocalPathSelection selection) = 0;
  virtual void recordServiceError(std::exception_ptr error) = 0;
};

}  // namespace tovel
