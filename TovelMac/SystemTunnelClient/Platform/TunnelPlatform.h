#pragma once

// What the system tunnel client needs of the platform: the user's saved VPN profiles,
// each with its connection to the tunnel provider, the provider's installed state and
// its activation, the build's own identity, and the kernel's route check. The Linux
// implementation talks to the tunnel service over its socket; tests script one.
//
// Every member is called on the main loop. Asynchronous members are tasks of the
// runtime; platform failures are thrown as the platform's errors (PlatformError or a
// TovelError), never swallowed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Pairing/PairedSite.h"
#include "TovelMac/Runtime/Task.h"
#include "TovelMac/SystemTunnelClient/Platform/ExtensionState.h"
#include "TovelMac/SystemTunnelClient/Platform/NativeConnectionStage.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/VpnStatus.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/VpnProfile.h"
#include "common/Bytes.h"

namespace tovel {

// The options a start passes to the tunnel provider.
struct TunnelStartOptions {
  std::int64_t halcyraStart = 1;  // "HalcyraStart": a start made by the application
  std::string attempt;            // "attempt": the profile's attempt, upper-case UUID text

  friend bool operator==(const TunnelStartOptions&, const TunnelStartOptions&) = default;
};

// Receives a provider message's reply once, on any thread: bytes, or none when the
// provider answered without data.
using ProviderReply = std::function<void(std::optional<halcyra::Bytes>)>;

// The connection of one saved profile to the tunnel provider.
class VpnConnection {
 public:
  virtual ~VpnConnection() = default;

  // The current status, read without waiting (the platform keeps it current).
  virtual VpnStatus status() const = 0;
  // Whether this connection is a tunnel provider session, which alone can start and take messages.
  virtual bool isProviderSession() const = 0;
  // Starts the tunnel with the profile as last saved; throws the platform's refusal.
  // The main loop keeps running while the platform takes the start.
  virtual co::Task<void> startTunnel(TunnelStartOptions options) = 0;
  // Asks the tunnel to stop, whatever its status; returns at once.
  virtual void stopTunnel() = 0;
  // Sends one message; `reply` is called at most once, later, maybe never. Throws when the send is refused.
  virtual void sendProviderMessage(const halcyra::Bytes& message, ProviderReply reply) = 0;
  // The error that ended the last connection, none when the platform reports none.
  virtual co::Task<std::optional<PlatformError>> lastDisconnectError() = 0;
};

// One saved VPN profile with its connection; the settings are edited in place, then saved.
class VpnManager {
 public:
  virtual ~VpnManager() = default;

  // The settings as loaded, or as edited since.
  virtual VpnProfile& profile() = 0;
  // The connection of this profile; the same object for the manager's whole life.
  virtual VpnConnection& connection() = 0;
  // Writes the settings to the user's preferences; throws the platform's error.
  virtual co::Task<void> saveToPreferences() = 0;
  // Reads the settings back from the preferences; throws the platform's error.
  virtual co::Task<void> loadFromPreferences() = 0;
  // Deletes the saved profile; throws the platform's error.
  virtual co::Task<void> removeFromPreferences() = 0;
};

class TunnelPlatform {
 public:
  virtual ~TunnelPlatform() = default;

  // The application's bundle identifier, none when it has none.
  virtual std::optional<std::string> bundleIdentifier() const = 0;
  // The application's build number ("CFBundleVersion"), none when it is not a text.
  virtual std::optional<std::string> bundleVersion() const = 0;
  // The trusted-installation test of this build; no side effects, repeated on every call.
  virtual bool isSignedBuild() const = 0;

  // Every saved VPN profile of this user's application, in the platform's order.
  virtual co::Task<std::vector<std::shared_ptr<VpnManager>>> loadAllFromPreferences() = 0;
  // The saved profiles that the last load passed over because they are no sound record
  // (by file name); they are kept, never read as profiles.
  virtual std::vector<std::string> skippedProfiles() const = 0;
  // A new, unsaved profile with default settings and its own connection.
  virtual std::shared_ptr<VpnManager> makeManager() = 0;

  // The installed states of the provider `providerID` (at most 5 s; staleObservation after that).
  virtual co::Task<std::vector<ExtensionState>> componentStates(const std::string& providerID) = 0;
  // Makes sure the application's copy of the provider is installed and enabled, reporting
  // checkingComponent and, when the user must approve, needsApproval; ends on cancellation.
  virtual co::Task<void> activate(const std::string& providerID, ConnectionProgress progress) = 0;

  // True when no tunnel interface holds the site's client address and no tunnel route leads
  // to its destination; throws when the check cannot tell.
  virtual bool routesCleared(const PairedSite& site) = 0;
};

}  // namespace tovel
