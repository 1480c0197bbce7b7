#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovel {

// What the claims and account requests of a remote setup have in common: each is
// fresh and short-lived.
struct RemoteNonce {
  static constexpr std::int64_t lifetime = 60;
  static constexpr std::size_t length = 64;

  // 64 lower-case hexadecimal digits: two random UUIDs without their hyphens.
  static std::string fresh();

  // now + lifetime, or nothing when that does not fit a signed 64-bit time.
  static std::optional<std::int64_t> expiry(std::int64_t now);
};

}  // namespace tovel
