/*
 * Builds an identity, a policy and a grant that agree with each other, from two fixed private keys
 * and one fixed time. The policy and the grant take their shared values from relayIdentity, so a
 * change there reaches both. Each call returns a new object that a test may alter without
 * affecting others.
 */
#pragma once

// Test support: a device and a shop host with fixed X25519 keys, an identity naming
// both, and a policy and grant that pass every rule at `relayNow`.

#include <cstdint>
#include <string>

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/X25519.h"
#include "host/internal/httpsrelay/Grant.h"
#include "host/internal/httpsrelay/Policy.h"

namespace engine::testing {

// Times in the policy and the grant are offsets from this second, so results do not depend on the
// real clock.
inline constexpr std::int64_t relayNow = 1'800'000'000;

inline halcyra::Bytes fixedKey(std::uint8_t fill) { return halcyra::Bytes(32, fill); }
inline std::string x25519PublicText(const halcyra::Bytes& privateKey) {
  return halcyra::base64Encode(*halcyra::x25519::publicKey(privateKey));
}

inline const halcyra::Bytes relayDeviceKey = fixedKey(0x11);
inline const halcyra::Bytes relayHostKey = fixedKey(0x77);

inline traversal::IntroductionIdentity relayIdentity() {
  return {"0d4c2b1a-9e8f-4a7b-8c6d-5e4f3a2b1c0d",
          "11111111-2222-4333-8444-555555555555",
          "aa11bb22-cc33-4d44-8e55-ff6677889900",
          x25519PublicText(relayDeviceKey),
          x25519PublicText(relayHostKey),
          "10.20.0.7",
          "https://shop.example:3443",
          "10.20.0.1",
          "onboarding",
          "aa11bb22-cc33-4d44-8e55-ff6677889900"};
}

inline httpsrelay::Policy relayPolicy() {
  // The values are positional and must follow the order of Policy's fields. The two times span 50
  // seconds around relayNow.
  return {4,
          relayIdentity().siteID,
          "https://relay.example",
          relayIdentity().hostKey,
          true,
          relayNow - 10,
          relayNow + 40,
          "0123456789abcdef0123456789abcdef",
          {{halcyra::sha256LowerHex(halcyra::asBytes("identity")), halcyra::sha256LowerHex(halcyra::asBytes("token"))}}};
}

inline httpsrelay::Grant relayGrant() {
  // Positional as well, in the order of Grant's fields. The last two values are digests of the
  // known texts "client" and "host", so a test can produce the matching input.
  return {4,
          "https://relay.example",
          "fedcba9876543210fedcba9876543210",
          relayIdentity(),
          relayNow - 600,
          relayNow - 10,
          relayNow + 40,
          "00112233445566778899aabbccddeeff",
          halcyra::sha256LowerHex(halcyra::asBytes("client")),
          halcyra::sha256LowerHex(halcyra::asBytes("host"))};
}

}  // namespace engine::testing
