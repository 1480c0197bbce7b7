#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/internal/common/Error.h"
#include "host/internal/traversal/IntroductionIdentity.h"
#include "host/internal/traversal/Signal.h"

namespace engine::traversal {

// The payload signed with "connection-challenge": the shop's challenge to one running
// introduction.
struct IntroductionChallenge {
  std::int64_t version = 0;
  std::string requestID;
  std::string sessionID;
  std::string nonce;
  std::int64_t expiresAt = 0;
  IntroductionIdentity identity;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("requestID", self.requestID);
    field("sessionID", self.sessionID);
    field("nonce", self.nonce);
    field("expiresAt", self.expiresAt);
    field("identity", self.identity);
  }

  // Whether the challenge answers the running introduction now, for the identity this
  // device expects. Fails with shop_introduction_unavailable.
  common::Status Validate(std::string_view requestID, std::int64_t now, const IntroductionIdentity& expected) const;

  // The skeleton of this device's connection signal for the side word ("client" or
  // "host"); gathering fills in the credentials and candidates.
  Signal Base(std::string_view side) const;

  friend bool operator==(const IntroductionChallenge&, const IntroductionChallenge&) = default;
};

}  // namespace engine::traversal
