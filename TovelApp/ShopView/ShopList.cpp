// The shop list, the status texts and the lookups of the selected shop.

#include <algorithm>
#include <set>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/NameCollation.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Session/ConnectionPhase.h"

namespace tovel {

using halcyra::Uuid;

// A shop can be in the registrations, the sites or both. The set merges the identifiers, so a shop
// in both maps gives one row.
std::vector<ShopRow> ShopAppModel::shopRows() const {
  std::set<Uuid> identifiers;
  for (const auto& entry : ledger_.registrations) identifiers.insert(entry.first);
  for (const auto& entry : ledger_.sites) identifiers.insert(entry.first);
  std::vector<ShopRow> rows;
  rows.reserve(identifiers.size());
  for (const auto& id : identifiers) rows.push_back(rowStatus(id));
  // The collation follows the user's locale as it is now, so it is made per read.
  const NameCollation collation;
  // The set yields identifiers in ascending order and the sort is stable, so shops whose names
  // compare equal keep the same order from one read to the next.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const ShopRow& a, const ShopRow& b) { return collation.before(a.name, b.name); });
  return rows;
}

// Name and status are chosen separately. The registration's name wins over the site's, and an
// identifier in neither map still gets a row, with the saved-shop text and the status of a shop
// without access.
ShopRow ShopAppModel::rowStatus(const Uuid& siteID) const {
  ShopRow row{siteID, std::string(texts::savedShop), {}};
  const auto registration = ledger_.registrations.find(siteID);
  const auto site = ledger_.sites.find(siteID);
  if (registration != ledger_.registrations.end()) {
    row.name = registration->second.name;
  } else if (site != ledger_.sites.end()) {
    row.name = site->second.configuration.name;
  }

  // The order of these tests is the precedence: an unfinished remote setup hides a live
  // connection, which in turn hides the stored authorization.
  if (remote_ && remote_->registration().siteID == siteID && !remote_->isApproved()) {
    row.status = texts::remoteAccountSetup;
  } else if (sessions_ && sessions_->activeSiteID() == siteID) {
    // This text describes the coordinator's one live attempt, so only the row of that attempt's
    // shop may show it.
    row.status = connectionStatus();
  } else if (site == ledger_.sites.end()) {
    row.status = texts::readyToRequestAccess;
  } else {
    // Without a default case, compilers can warn when an authorization is added; until handled,
    // its row would have an empty status.
    switch (site->second.authorization) {
      case DeviceAuthorization::revoked:
        row.status = texts::accessRevoked;
        break;
      case DeviceAuthorization::approved:
        row.status = texts::approvedNotConnected;
        break;
      case DeviceAuthorization::pendingApproval:
        row.status = texts::awaitingApproval;
        break;
    }
  }
  return row;
}

// Taken from the full list, so it equals the row shown there. It is empty without a selection and
// also when the selected identifier is no longer in the ledger.
std::optional<ShopRow> ShopAppModel::selectedRow() const {
  if (!selected_) return std::nullopt;
  for (auto& row : shopRows()) {
    if (row.id == *selected_) return std::move(row);
  }
  return std::nullopt;
}

std::optional<PairedSite> ShopAppModel::selectedSite() const {
  if (!selected_) return std::nullopt;
  const auto site = ledger_.sites.find(*selected_);
  if (site == ledger_.sites.end()) return std::nullopt;
  return site->second;
}

// The registration's key is preferred when the shop is in both maps.
std::optional<PublicKey> ShopAppModel::devicePublicKey(const Uuid& siteID) const {
  if (const auto registration = ledger_.registrations.find(siteID); registration != ledger_.registrations.end()) {
    return registration->second.devicePublicKey;
  }
  if (const auto site = ledger_.sites.find(siteID); site != ledger_.sites.end()) return site->second.devicePublicKey;
  return std::nullopt;
}

std::optional<PublicKey> ShopAppModel::selectedDevicePublicKey() const {
  if (!selected_) return std::nullopt;
  return devicePublicKey(*selected_);
}

std::string ShopAppModel::connectionStatus() const {
  // Comes before the phase, so a coordinator left in an old phase after its attempt ended still
  // reads as not connected.
  if (!hasActiveWork()) return std::string(texts::notConnected);
  // Active work without a coordinator is possible, for instance an unfinished remote setup when no
  // store could be opened.
  if (!sessions_) return std::string(texts::needsAttention);
  // Matters only for the two connected phases: with stale evidence they read as being checked
  // instead of claiming a connection.
  const bool fresh = isObservationFresh();
  switch (sessions_->state().phase) {
    case ConnectionPhase::connecting:
      return std::string(texts::connecting);
    case ConnectionPhase::checkingService:
      return std::string(texts::checkingShopService);
    case ConnectionPhase::signInRequired:
      return std::string(fresh ? texts::connectedSignInRequired : texts::checkingConnection);
    case ConnectionPhase::ready:
      return std::string(fresh ? texts::connectedSignedIn : texts::checkingConnection);
    case ConnectionPhase::disconnecting:
      return std::string(texts::disconnecting);
    case ConnectionPhase::revoked:
      return std::string(texts::revokedDisconnecting);
    case ConnectionPhase::unpaired:
    case ConnectionPhase::awaitingApproval:
    case ConnectionPhase::disconnected:
    case ConnectionPhase::failed:
      break;
  }
  return std::string(texts::needsAttention);
}

// The live attempt must belong to the selected shop, its evidence must be fresh now, and an
// observation must have been recorded; a time of 0 stands for none.
bool ShopAppModel::isObservationFresh() const {
  if (!sessions_) return false;
  if (sessions_->activeSiteID() != selected_) return false;
  return sessions_->state().isEvidenceFresh(now()) && observedAt_ > 0;
}

bool ShopAppModel::canRequestAccess() const {
  if (preview_ || !startupReady_ || hasActiveWork() || !selected_) return false;
  const auto registration = ledger_.registrations.find(*selected_);
  if (registration == ledger_.registrations.end() || !registration->second.bootstrap) return false;
  const auto site = ledger_.sites.find(*selected_);
  // A shop not yet paired may ask, and a pending or approved one may ask again to refresh its
  // decision. Only a revoked one is refused.
  return site == ledger_.sites.end() || site->second.authorization != DeviceAuthorization::revoked;
}

}  // namespace tovel
