#pragma once

#include <cstdint>

namespace tovel {

// The secret store answers with the Keychain's status numbers, so that reports and
// error codes read the same on every platform.
using KeychainStatus = std::int32_t;

namespace keychainStatus {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus badParameter = -50;
inline constexpr KeychainStatus notAvailable = -25291;
inline constexpr KeychainStatus duplicateItem = -25299;
inline constexpr KeychainStatus itemNotFound = -25300;
// There is no default collection to create items in.
inline constexpr KeychainStatus noDefaultKeychain = -25307;
// The item or its collection is locked, and unlocking would need the user.
inline constexpr KeychainStatus interactionNotAllowed = -25308;
}  // namespace keychainStatus

}  // namespace tovel
