/*
 * Accepts a relay policy only when it is signed under the policy label and its fields hold at the
 * given time. VerifyPolicy decodes into a local Policy and returns it only after Validate has
 * passed, so a caller never receives a partly checked one.
 */
#include "host/internal/httpsrelay/Policy.h"

#include <set>

#include "common/CheckedArithmetic.h"
#include "host/internal/httpsrelay/RelayRules.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::httpsrelay {
namespace {

using common::errors::httpsRelayUnavailable;
constexpr std::int64_t policyVersion = 4;
constexpr std::size_t mostAdmissions = 64;
constexpr std::int64_t longestLife = 60;

}  // namespace

common::Status Policy::Validate(std::int64_t now) const {
  if (version != policyVersion || !validHex(nonce, 16) || admissions.size() > mostAdmissions) {
    return httpsRelayUnavailable;
  }
  if (!traversal::isLowerUUID(siteID) || !validOrigin(origin) || !traversal::validKey(hostKey)) {
    return httpsRelayUnavailable;
  }
  using halcyra::exactDifference;
  // A lifetime of 60 seconds passes and 61 fails; a policy expiring exactly now is refused.
  if (exactDifference(issuedAt, now) > issuedAheadTolerance || expiresAt <= now || expiresAt <= issuedAt ||
      exactDifference(expiresAt, issuedAt) > longestLife) {
    return httpsRelayUnavailable;
  }
  // The views point into the admissions' own strings, which stay unchanged while the set lives. A
  // second entry for an identity is refused even with another token digest, so each identity has
  // one token at most.
  std::set<std::string_view> identities;
  for (const auto& admission : admissions) {
    if (!validHex(admission.identitySHA256, 32) || !validHex(admission.tokenSHA256, 32) ||
        !identities.insert(admission.identitySHA256).second) {
      return httpsRelayUnavailable;
    }
  }
  return {};
}

common::Result<Policy> VerifyPolicy(const traversal::IntroductionDocument& document, std::string_view rootKey,
                                    std::int64_t now) {
  Policy policy;
  if (!traversal::VerifyIntroduction(document, rootKey, "https-relay-policy-v4", policy) || !policy.Validate(now)) {
    return httpsRelayUnavailable;
  }
  return policy;
}

}  // namespace engine::httpsrelay
