/*
 * Builds a paired device from a number: a predictable private key, and a pairing that carries the
 * public key computed from it. Profiles are made from that pairing at its fixed time.
 */
#include "TovelMac/SystemTunnelClient/Handoff/testing/HandoffTestDevice.h"

#include "common/Base64.h"
#include "common/X25519.h"

namespace tovel::testsupport {
namespace {

halcyra::SecretBytes numberedPrivateKey(std::uint16_t number) {
  halcyra::SecretBytes key(32);
  auto bytes = key.mutableBytes();
  // Number 1 gives the bytes 0x43 to 0x62, number 2 gives 0x46 to 0x65.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i + 3 * number);
  return key;
}

}  // namespace

HandoffTestDevice::HandoffTestDevice(std::uint16_t number)
    : privateKey(numberedPrivateKey(number)), pairing(number) {
  const auto publicKey = halcyra::x25519::publicKey(privateKey.bytes());
  // Overwrites the key the pairing was built with, so that it belongs to privateKey.
  pairing.devicePublicKey = PublicKey(halcyra::base64Encode(*publicKey));
}

TunnelProfile HandoffTestDevice::profile(const halcyra::Uuid& attempt,
                                         std::optional<std::uint32_t> lanInterfaceIndex) const {
  return TunnelProfile::make(pairing.approvedSite(), pairing.shop.envelope(), attempt, lanInterfaceIndex,
                             TestPairing::now);
}

}  // namespace tovel::testsupport
