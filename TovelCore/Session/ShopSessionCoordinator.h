#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "TovelCore/Session/ConnectionEvent.h"
#include "TovelCore/Session/ConnectionState.h"
#include "TovelCore/Pairing/PairedSite.h"
#include "TovelCore/Pairing/PairingLedger.h"
#include "TovelCore/Session/ShopTunnelCommand.h"
#include "common/Uuid.h"

namespace tovel {

// Which shop is selected, which one has the one live attempt, and that shop's
// connection state. It never touches a tunnel: every operation returns the command
// the caller must carry out, and the caller reports back with events. A change of
// shop during a live attempt waits, as pending, until the tunnel reports it stopped.
class ShopSessionCoordinator {
 public:
  // Throws what the ledger's validation throws.
  explicit ShopSessionCoordinator(const PairingLedger& ledger);

  // Returns nothing or the stop command of the live attempt.
  std::optional<ShopTunnelCommand> select(const halcyra::Uuid& siteID, std::int64_t now);
  // Always a start command; attempt is a fresh identifier the caller makes.
  ShopTunnelCommand begin(std::int64_t now, const halcyra::Uuid& attempt);
  // memberID is the signed-in account's member, used only by `signedIn`.
  std::optional<ShopTunnelCommand> apply(const ConnectionEvent& event, const halcyra::Uuid& siteID, std::int64_t now,
                                         const std::optional<halcyra::Uuid>& memberID = std::nullopt);
  std::optional<ShopTunnelCommand> stop(std::int64_t now);
  // Takes in a changed ledger; a live attempt of a shop that is no longer approved is
  // revoked and stopped.
  std::optional<ShopTunnelCommand> replaceLedger(const PairingLedger& ledger, std::int64_t now);

  const std::optional<halcyra::Uuid>& selectedSiteID() const { return selectedSiteID_; }
  const std::optional<halcyra::Uuid>& pendingSiteID() const { return pendingSiteID_; }
  const std::optional<halcyra::Uuid>& activeSiteID() const { return activeSiteID_; }
  const std::optional<halcyra::Uuid>& activeAttempt() const { return activeAttempt_; }
  const ConnectionState& state() const { return state_; }
  const std::map<halcyra::Uuid, PairedSite>& sites() const { return sites_; }
  // A stop command is out and the tunnel has not yet reported `stopped`.
  bool stopRequested() const { return stopRequested_; }

 private:
  bool hasLiveAttempt() const { return activeSiteID_ && activeAttempt_; }
  const PairedSite* siteFor(const std::optional<halcyra::Uuid>& siteID) const;
  void applyToState(const ConnectionEvent& event, std::int64_t now);
  ShopTunnelCommand requestStop();
  void endAttempt(std::int64_t now);

  std::optional<halcyra::Uuid> selectedSiteID_;
  std::optional<halcyra::Uuid> pendingSiteID_;
  std::optional<halcyra::Uuid> activeSiteID_;
  std::optional<halcyra::Uuid> activeAttempt_;
  ConnectionState state_;
  std::map<halcyra::Uuid, PairedSite> sites_;
  bool stopRequested_ = false;
};

}  // namespace tovel
