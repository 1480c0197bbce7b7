/*
 * Decides whether an admission may be used now by the device that expects it. The checks run from
 * fixed values and identities through the host key and times to the addresses and origin, and each
 * failure gives the same error, so callers cannot tell which rule was broken.
 */
#include "host/internal/traversal/BootstrapAdmission.h"

#include "common/CheckedArithmetic.h"
#include "host/internal/common/HttpsOrigin.h"
#include "host/internal/common/IPAddress.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::traversal {
namespace {

constexpr std::int64_t admissionVersion = 3;
constexpr std::int64_t issuedAtMostAgo = 30;
constexpr std::int64_t issuedAtMostAhead = 5;
constexpr std::int64_t longestLife = 900;

// Accepts private addresses only, and not IPv4 written in IPv6 form.
std::optional<common::IPAddress> tunnelAddress(const std::string& text) {
  auto address = common::IPAddress::parse(text);
  if (!address || address->is4In6() || !address->isPrivate()) return std::nullopt;
  return address;
}

}  // namespace

common::Status BootstrapAdmission::Validate(std::int64_t now, const AdmissionExpectation& expected) const {
  constexpr auto refused = common::errors::shopIntroductionUnavailable;
  if (version != admissionVersion || purpose != "onboarding") return refused;
  if (siteID != expected.siteID || invitationID != expected.invitationID ||
      setupDeviceID != expected.setupDeviceID || setupPublicKey != expected.setupPublicKey ||
      deviceID != expected.deviceID || publicKey != expected.publicKey) {
    return refused;
  }
  if (!validKey(hostPublicKey)) return refused;

  using halcyra::exactDifference;
  // At now = 1000, issuedAt may be 970 to 1005 and expiresAt 1001 to 1900. Plain subtraction could
  // overflow for extreme values.
  if (exactDifference(now, issuedAt) > issuedAtMostAgo || exactDifference(issuedAt, now) > issuedAtMostAhead ||
      expiresAt <= now || exactDifference(expiresAt, now) > longestLife) {
    return refused;
  }

  const auto destinationAddress = tunnelAddress(destination);
  const auto clientIP = tunnelAddress(clientAddress);
  if (!destinationAddress || !clientIP || destinationAddress->family() != clientIP->family() ||
      *destinationAddress == *clientIP) {
    return refused;
  }

  const auto origin = common::HttpsOrigin::parse(httpsOrigin);
  if (!origin || (!origin->port.empty() && origin->port != "443" && origin->port != "3443")) return refused;
  // A host given as an address must repeat the destination's text; a name is not compared.
  if (common::IPAddress::parse(origin->host) && origin->host != destination) return refused;
  return {};
}

}  // namespace engine::traversal
