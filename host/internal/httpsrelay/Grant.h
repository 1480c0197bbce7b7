#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "host/internal/common/Error.h"
#include "host/internal/common/Json.h"
#include "host/internal/traversal/IntroductionDocument.h"
#include "host/internal/traversal/IntroductionIdentity.h"

namespace engine::httpsrelay {

// The payload signed with "https-relay-grant-v4" (and, as a relay challenge, with
// "https-relay-challenge-v4"): one relay session for one identity.
struct Grant {
  std::int64_t version = 0;
  std::string origin;
  std::string sessionID;
  traversal::IntroductionIdentity identity;
  std::int64_t startedAt = 0;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
  std::string nonce;
  std::string clientTokenSHA256;
  std::string hostTokenSHA256;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("origin", self.origin);
    field("sessionID", self.sessionID);
    field("identity", self.identity);
    field("startedAt", self.startedAt);
    field("issuedAt", self.issuedAt);
    field("expiresAt", self.expiresAt);
    field("nonce", self.nonce);
    field("clientTokenSHA256", self.clientTokenSHA256);
    field("hostTokenSHA256", self.hostTokenSHA256);
  }

  // Every rule at now; fails with https_relay_unavailable.
  common::Status Validate(std::int64_t now) const;

  friend bool operator==(const Grant&, const Grant&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Grant&) { return out << "<signed short-lived relay grant>"; }
};

// The signature with the grant label, strict decoding and the grant check.
common::Result<Grant> Verify(const traversal::IntroductionDocument& document, std::string_view rootKey,
                             std::int64_t now);

}  // namespace engine::httpsrelay
