/*
 * Accepts a relay grant only when its signature, its fields and its times all hold. Verify has the
 * document's signature checked under the grant label, decodes the payload into a Grant and hands
 * it to Validate, which also applies the identity rules. No clock is read here: the caller passes
 * now, in seconds like the grant's own times. Whichever rule fails, the error is the same, so the
 * result doesn't tell which one it was.
 */
#include "host/internal/httpsrelay/Grant.h"

#include "common/CheckedArithmetic.h"
#include "host/internal/common/IPAddress.h"
#include "host/internal/httpsrelay/RelayRules.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::httpsrelay {
namespace {

using common::errors::httpsRelayUnavailable;
constexpr std::int64_t grantVersion = 4;
constexpr std::int64_t longestSession = 3600;
constexpr std::int64_t longestGrant = 60;

bool privateDottedIPv4(const std::string& text) {
  const auto address = common::IPAddress::parse(text);
  return address && address->isV4() && address->isPrivate();
}

bool validIdentity(const traversal::IntroductionIdentity& identity) {
  using traversal::isLowerUUID;
  using traversal::validKey;
  if (!isLowerUUID(identity.siteID) || !isLowerUUID(identity.memberID) || !isLowerUUID(identity.deviceID)) return false;
  if (!validKey(identity.publicKey) || !validKey(identity.hostKey) || identity.publicKey == identity.hostKey) {
    return false;
  }
  // Purpose and invitation come together or not at all; with them, the member ID must repeat the
  // invitation ID.
  if (!identity.purpose.empty() || !identity.invitationID.empty()) {
    if (identity.purpose != "onboarding" || !isLowerUUID(identity.invitationID) ||
        identity.memberID != identity.invitationID) {
      return false;
    }
  }
  return privateDottedIPv4(identity.peerAddress) && privateDottedIPv4(identity.destination) &&
         validOrigin(identity.httpsOrigin);
}

}  // namespace

common::Status Grant::Validate(std::int64_t now) const {
  if (version != grantVersion || !validOrigin(origin) || !validHex(sessionID, 16) || !validHex(nonce, 16)) {
    return httpsRelayUnavailable;
  }
  // Equal digests would mean that one token served both the client and the host.
  if (!validHex(clientTokenSHA256, 32) || !validHex(hostTokenSHA256, 32) || clientTokenSHA256 == hostTokenSHA256) {
    return httpsRelayUnavailable;
  }
  if (!validIdentity(identity)) return httpsRelayUnavailable;
  using halcyra::exactDifference;
  // exactDifference is used because plain subtraction of signed 64-bit times can overflow. With
  // now 1000, a grant issued at 990 and expiring at 1050 lives exactly 60 seconds and passes; one
  // expiring at 1000 is already over.
  if (exactDifference(issuedAt, now) > issuedAheadTolerance || expiresAt <= now || startedAt <= 0 ||
      issuedAt < startedAt || expiresAt <= issuedAt || exactDifference(expiresAt, startedAt) > longestSession ||
      exactDifference(expiresAt, issuedAt) > longestGrant) {
    return httpsRelayUnavailable;
  }
  return {};
}

common::Result<Grant> Verify(const traversal::IntroductionDocument& document, std::string_view rootKey,
                             std::int64_t now) {
  Grant grant;
  if (!traversal::VerifyIntroduction(document, rootKey, "https-relay-grant-v4", grant) || !grant.Validate(now)) {
    return httpsRelayUnavailable;
  }
  return grant;
}

}  // namespace engine::httpsrelay
