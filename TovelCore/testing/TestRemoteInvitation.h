#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Remote/BootstrapAdmission.h"
#include "TovelCore/Remote/DeviceIdentityDescription.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Remote/RemoteEmployeeReceipt.h"
#include "TovelCore/Remote/RemoteEnrollmentClaim.h"
#include "TovelCore/Remote/RemoteInvitationFile.h"
#include "TovelCore/Remote/RemoteInvitationMetadata.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Remote/VerifiedRemoteInvitation.h"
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

  // User-provided, so that a fixture may hold a const one without an initializer.
  TestRemoteInvitation();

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

  // The remote setup that follows: its setup device, this computer's device for the
  // shop (the pairing's), and the ticket the coordination service issued.
  DeviceIdentityDescription setupDevice{numberedUuid(0xe5, 1), numberedKey(0xe5, 1)};
  DeviceIdentityDescription employeeDevice() const { return {pairing.deviceID, pairing.devicePublicKey}; }
  halcyra::Uuid requestID = numberedUuid(0xe7, 1);

  RemoteEnrollmentClaim claim(std::int64_t at = now) const;
  // Admits the claim's devices to this shop: issued at `at`, for 600 s, client address 10.20.0.7.
  BootstrapAdmission admission(const RemoteEnrollmentClaim& claim, std::int64_t at = now) const;
  SignedDocument sign(const BootstrapAdmission& admission) const;
  // The pairing's invitation with its approving decision.
  RemoteEmployeeReceipt receipt() const;
  // Offer payloads that answer the claim and expire with it.
  nlohmann::json setupOffer(const RemoteEnrollmentClaim& claim, const SignedDocument& admission) const;
  nlohmann::json approvalOffer(const RemoteEnrollmentClaim& claim, const RemoteEmployeeReceipt& receipt) const;
  SignedDocument signOffer(const nlohmann::json& payload) const;

 private:
  nlohmann::json offerAnswering(const RemoteEnrollmentClaim& claim, const std::string& purpose) const;
};

}  // namespace tovel::testsupport
