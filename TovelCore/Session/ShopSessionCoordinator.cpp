/*
 * Keeps the paired sites and runs at most one tunnel attempt at a time, turning requests and
 * reported events into start and stop commands for the caller to carry out. An attempt stays
 * active after its stop was requested, until the matching `stopped` event arrives; only then can
 * another begin. Choosing another shop meanwhile is remembered as pending and takes effect at that
 * point. The connection state itself is checked and changed by ConnectionState.
 */
#include "TovelCore/Session/ShopSessionCoordinator.h"

#include <variant>

#include "TovelCore/Foundation/TovelError.h"

namespace tovel {
namespace {

using halcyra::Uuid;
using Phase = ConnectionPhase;

}  // namespace

ShopSessionCoordinator::ShopSessionCoordinator(const PairingLedger& ledger) {
  ledger.validate();
  sites_ = ledger.sites;
}

// The pointer leads into sites_, so don't keep it across replaceLedger. No id and an unknown id
// both give null.
const PairedSite* ShopSessionCoordinator::siteFor(const std::optional<Uuid>& siteID) const {
  if (!siteID) return nullptr;
  const auto found = sites_.find(*siteID);
  return found == sites_.end() ? nullptr : &found->second;
}

void ShopSessionCoordinator::applyToState(const ConnectionEvent& event, std::int64_t now) {
  state_.apply(event, now, Uuid::random());
}

ShopTunnelCommand ShopSessionCoordinator::requestStop() {
  // Callers check this flag first, so an attempt gets one stop command. Both active ids must be
  // set here.
  stopRequested_ = true;
  return ShopTunnelCommand::stop(*activeSiteID_, *activeAttempt_);
}

std::optional<ShopTunnelCommand> ShopSessionCoordinator::select(const Uuid& siteID, std::int64_t now) {
  if (!sites_.contains(siteID)) throw TovelError(TovelError::untrustedSite);
  if (!hasLiveAttempt()) {
    selectedSiteID_ = siteID;
    pendingSiteID_.reset();
    state_ = ConnectionState::initial(siteFor(siteID));
    return std::nullopt;
  }
  // Choosing the running shop again changes nothing, unless another one is pending; then it
  // becomes the pending one.
  if (siteID == *activeSiteID_ && !pendingSiteID_) return std::nullopt;
  pendingSiteID_ = siteID;
  if (stopRequested_) return std::nullopt;
  // Cancel would be refused on a revoked state, though its tunnel still has to stop.
  if (state_.phase != Phase::revoked) applyToState(ConnectionEvent::cancel(), now);
  return requestStop();
}

ShopTunnelCommand ShopSessionCoordinator::begin(std::int64_t now, const Uuid& attempt) {
  if (activeAttempt_ || stopRequested_) throw TovelError(TovelError::cleanupRequired);
  const PairedSite* site = siteFor(selectedSiteID_);
  if (site == nullptr) throw TovelError(TovelError::untrustedSite);
  if (site->protocolVersion != 2 || !site->memberID) throw TovelError(TovelError::wrongMember);
  // Applied before the active ids are set, so a refusal leaves no attempt behind.
  state_.apply(ConnectionEvent::begin(), now, attempt);
  activeSiteID_ = selectedSiteID_;
  activeAttempt_ = attempt;
  return ShopTunnelCommand::start(*activeSiteID_, attempt, site->configuration);
}

void ShopSessionCoordinator::endAttempt(std::int64_t now) {
  // Both values are read before the fields they come from are cleared or rebuilt.
  const std::optional<Uuid> endedSiteID = activeSiteID_;
  const bool endedRevoked = state_.authorization == DeviceAuthorization::revoked;
  activeSiteID_.reset();
  activeAttempt_.reset();
  stopRequested_ = false;
  if (pendingSiteID_) selectedSiteID_ = pendingSiteID_;
  pendingSiteID_.reset();
  state_ = ConnectionState::initial(siteFor(selectedSiteID_));
  // A revocation reported as an event has not reached the ledger yet; rebuilding from
  // the still-approved site must not quietly undo it.
  if (endedRevoked && selectedSiteID_ == endedSiteID && state_.authorization == DeviceAuthorization::approved) {
    applyToState(ConnectionEvent::revoke(), now);
  }
}

std::optional<ShopTunnelCommand> ShopSessionCoordinator::apply(const ConnectionEvent& event, const Uuid& siteID,
                                                               std::int64_t now,
                                                               const std::optional<Uuid>& memberID) {
  if (!activeSiteID_ || *activeSiteID_ != siteID) throw TovelError(TovelError::staleObservation);
  if (!activeAttempt_) throw TovelError(TovelError::staleObservation);

  if (const auto* stopped = std::get_if<ConnectionEvent::Stopped>(&event.value())) {
    // Handled without the state machine, which would refuse `stopped` once the device is revoked.
    // A stop that was never requested is stale.
    if (stopped->attempt != *activeAttempt_ || !stopRequested_) throw TovelError(TovelError::staleObservation);
    endAttempt(now);
    return std::nullopt;
  }

  if (std::holds_alternative<ConnectionEvent::SignedIn>(event.value())) {
    const PairedSite* site = siteFor(siteID);
    // Checked before the state changes, so a sign-in by another member can't reach `ready`.
    if (site == nullptr || !site->memberID || memberID != site->memberID) {
      throw TovelError(TovelError::wrongMember);
    }
  }

  applyToState(event, now);
  // A revoke leaves no phase to stop from, yet its tunnel is still up.
  const bool mustStop = state_.phase == Phase::disconnecting || state_.phase == Phase::revoked;
  if (mustStop && !stopRequested_) return requestStop();
  return std::nullopt;
}

std::optional<ShopTunnelCommand> ShopSessionCoordinator::stop(std::int64_t now) {
  if (!hasLiveAttempt() || stopRequested_) return std::nullopt;
  if (state_.phase != Phase::revoked) applyToState(ConnectionEvent::cancel(), now);
  return requestStop();
}

std::optional<ShopTunnelCommand> ShopSessionCoordinator::replaceLedger(const PairingLedger& ledger,
                                                                       std::int64_t now) {
  ledger.validate();
  const auto replacement = activeSiteID_ ? ledger.sites.find(*activeSiteID_) : ledger.sites.end();
  const bool activeStillPaired = replacement != ledger.sites.end();
  if (const PairedSite* current = siteFor(activeSiteID_); current != nullptr && activeStillPaired) {
    const PairedSite& next = replacement->second;
    // Only the authorization may change under a running attempt. This throws before sites_ is
    // replaced, so the old ledger stays in force.
    if (current->trust != next.trust || current->configuration != next.configuration ||
        current->devicePublicKey != next.devicePublicKey || current->memberID != next.memberID) {
      throw TovelError(TovelError::wrongShop);
    }
  }
  sites_ = ledger.sites;

  if (activeSiteID_) {
    if (activeStillPaired && replacement->second.authorization == DeviceAuthorization::approved) return std::nullopt;
    // A site gone from the ledger is treated like a revoked one. The phase is then revoked, so
    // `stop` skips the cancel, and it returns nothing if a stop is already under way.
    applyToState(ConnectionEvent::revoke(), now);
    return stop(now);
  }
  // With nothing running, the state is simply rebuilt; a selected site that has vanished gives
  // unpaired.
  state_ = ConnectionState::initial(siteFor(selectedSiteID_));
  return std::nullopt;
}

}  // namespace tovel
