#pragma once

#include <cstdint>
#include <optional>

#include "TovelCore/Session/TunnelProfile.h"
#include "TovelCore/testing/TestPairing.h"
#include "common/SecretBytes.h"
#include "common/Uuid.h"

namespace tovel::testsupport {

// A paired device whose X25519 private key the test knows, so that the key can be
// sealed and checked; different numbers give different shops, devices and keys.
struct HandoffTestDevice {
  halcyra::SecretBytes privateKey;
  TestPairing pairing;

  explicit HandoffTestDevice(std::uint16_t number = 1);

  // Valid at the pairing's time and at the real current time.
  TunnelProfile profile(const halcyra::Uuid& attempt = halcyra::Uuid(),
                        std::optional<std::uint32_t> lanInterfaceIndex = std::nullopt) const;
};

}  // namespace tovel::testsupport
