#pragma once

#include <cstdint>

namespace tovel {

// The one allowance for clock differences between this computer and a shop.
struct PairingClock {
  static constexpr std::int64_t maximumSkew = 5;

  // issuedAt is at most now + maximumSkew; negative times never pass.
  static bool isNotInFuture(std::int64_t issuedAt, std::int64_t now);
  // expiresAt lies after now and at most lifetime + maximumSkew ahead of it.
  static bool isWithinLifetime(std::int64_t expiresAt, std::int64_t now, std::int64_t lifetime);
};

}  // namespace tovel
