#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/PublicKey.h"
#include "TovelCore/RemoteInvitationFile.h"
#include "TovelCore/RemoteInvitationMetadata.h"
#include "TovelCore/ShopBootstrapEnvelope.h"
#include "TovelCore/SignedDocument.h"
#include "TovelCore/VerifiedRemoteInvitation.h"
#include "TovelCore/testing/TestPairing.h"
#include "common/SecretBytes.h"
#include "common/Uuid.h"

namespace tovel::testsupport {

// A shop's remote invitation for one person, as its console writes the file, with
// the capability key from a fixed seed. The pairing's device is the employee device
// the shop approves in the end.
struct TestRemoteInvitation {
  static constexpr std::int64_t now = TestPairing::now;
  // How long the invitation runs from now.
  static constexpr std::int64_t lifetime = 3600;

  TestPairing pairing;
  halcyra::Uuid invitationID = numberedUuid(0xc1, 1);

  TestRemoteInvitation() = default;

  const TestShop& shop() const { return pairing.shop; }
  std::string fingerprint() const { return pairing.shop.signer.fingerprint(); }

  static std::array<std::uint8_t, 32> capabilitySeed();
  static halcyra::SecretBytes capabilitySecret();
  // The seed's canonical base64 text, as the file carries it.
  static std::string capabilitySecretText();
  static PublicKey capabilityPublicKey();

  // Version 3 for the shop's own setup, issued at now and running for lifetime.
  RemoteInvitationMetadata metadata() const;
  RemoteInvitationMetadata metadata(const ShopBootstrapEnvelope& setup) const;
  SignedDocument sign(const RemoteInvitationMetadata& metadata) const;

  // The file's JSON; each part can be replaced to build a faulty file.
  nlohmann::json fileJson() const;
  nlohmann::json fileJson(const ShopBootstrapEnvelope& setup, const SignedDocument& invitation,
                          const std::string& secretText) const;
  // fileJson() as the application reads it.
  RemoteInvitationFile file() const;
  VerifiedRemoteInvitation verified() const;
};

}  // namespace tovel::testsupport
