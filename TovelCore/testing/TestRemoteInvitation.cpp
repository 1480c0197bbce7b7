/*
 * Produces the documents of a remote setup in the order they arise: the signed invitation
 * metadata, the file around it, the claim, the admission or receipt, and the offers that carry
 * them. The shop's signer signs the metadata, admissions and offers, while the claim is made with
 * the capability secret. The fixed seed yields both that secret and the public key in the
 * metadata, so the two match. Later documents take their identifiers from the claim passed in, so
 * a test that alters a claim gets answers to the altered one.
 */
#include "TovelCore/testing/TestRemoteInvitation.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Remote/CapabilityKey.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "common/Base64.h"
#include "common/Digest.h"

namespace tovel::testsupport {

TestRemoteInvitation::TestRemoteInvitation() = default;

std::array<std::uint8_t, 32> TestRemoteInvitation::capabilitySeed() {
  std::array<std::uint8_t, 32> seed{};
  // Gives 32 distinct bytes, 0x80, 0x83, 0x86 up to 0xdd; the last is 128 + 93 = 221, so the cast
  // loses nothing.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x80 + 3 * i);
  return seed;
}

halcyra::SecretBytes TestRemoteInvitation::capabilitySecret() { return halcyra::SecretBytes(capabilitySeed()); }

std::string TestRemoteInvitation::capabilitySecretText() { return halcyra::base64Encode(capabilitySeed()); }

PublicKey TestRemoteInvitation::capabilityPublicKey() {
  return CapabilityKey::fromSecret(capabilitySeed()).publicKey();
}

RemoteInvitationMetadata TestRemoteInvitation::metadata() const { return metadata(shop().envelope()); }

RemoteInvitationMetadata TestRemoteInvitation::metadata(const ShopBootstrapEnvelope& setup) const {
  // The digest covers the signed payload of the setup passed in, which ties the invitation to that
  // setup; a file that pairs this metadata with a different setup no longer matches. Expiry is
  // 1000 + 3600 = 4600.
  return RemoteInvitationMetadata{3,
                                  shop().siteID,
                                  invitationID,
                                  "robin@halcyra.test",
                                  "Robin Example",
                                  capabilityPublicKey(),
                                  halcyra::sha256LowerHex(setup.document.payload),
                                  now + lifetime,
                                  now};
}

SignedDocument TestRemoteInvitation::sign(const RemoteInvitationMetadata& record) const {
  return shop().signer.sign(SignedPurpose::remoteInvitation, record.toJson());
}

nlohmann::json TestRemoteInvitation::fileJson() const {
  return fileJson(shop().envelope(), sign(metadata()), capabilitySecretText());
}

nlohmann::json TestRemoteInvitation::fileJson(const ShopBootstrapEnvelope& setup, const SignedDocument& invitation,
                                              const std::string& secretText) const {
  // Does not check that the parts belong together, so a caller can combine a setup, an invitation
  // and a secret from different sources.
  return {{"version", 1},
          {"kind", "halcyra-remote-invitation"},
          {"setup", setup.toJson()},
          {"invitation", invitation.toJson()},
          {"capabilitySecret", secretText}};
}

RemoteInvitationFile TestRemoteInvitation::file() const {
  // Encodes to text and parses again, so the file object is built from JSON that has passed
  // through its written form.
  return RemoteInvitationFile::fromJson(nlohmann::json::parse(encodeJson(fileJson())));
}

// Checks against the shop's real fingerprint at time 1000, within the invitation's lifetime.
VerifiedRemoteInvitation TestRemoteInvitation::verified() const { return file().verify(fingerprint(), now, false); }

RemoteEnrollmentClaim TestRemoteInvitation::claim(std::int64_t at) const {
  return RemoteEnrollmentClaim::makeSigned(capabilitySecret().bytes(), shop().siteID, invitationID, setupDevice,
                                           employeeDevice(), at);
}

BootstrapAdmission TestRemoteInvitation::admission(const RemoteEnrollmentClaim& forClaim, std::int64_t at) const {
  const auto setup = shop().bootstrap();
  // The device identifiers and keys are copied from the claim, while the host key, destination and
  // origin come from the shop's own setup, so the admission agrees with both. By default it runs
  // from 1000 to 1600.
  return BootstrapAdmission{3,
                            "onboarding",
                            shop().siteID,
                            invitationID,
                            forClaim.setupDeviceID,
                            forClaim.setupPublicKey,
                            forClaim.deviceID,
                            forClaim.publicKey,
                            setup.hostPublicKey,
                            setup.destination,
                            "10.20.0.7",
                            setup.httpsOrigin,
                            at,
                            at + 600};
}

SignedDocument TestRemoteInvitation::sign(const BootstrapAdmission& record) const {
  return shop().signer.sign(SignedPurpose::remoteSetupAdmission, record.toJson());
}

RemoteEmployeeReceipt TestRemoteInvitation::receipt() const {
  // Both documents come from the same pairing, so they name the same invitation, device, key and
  // member.
  return RemoteEmployeeReceipt{pairing.sign(pairing.invitation()),
                               pairing.sign(pairing.decision(1, DeviceAuthorization::approved))};
}

nlohmann::json TestRemoteInvitation::setupOffer(const RemoteEnrollmentClaim& forClaim,
                                                const SignedDocument& admissionDocument) const {
  auto offer = offerAnswering(forClaim, "onboarding");
  // The admission goes in already signed, so the offer's signature later covers a document with a
  // signature of its own.
  offer["admission"] = admissionDocument.toJson();
  return offer;
}

nlohmann::json TestRemoteInvitation::approvalOffer(const RemoteEnrollmentClaim& forClaim,
                                                   const RemoteEmployeeReceipt& forReceipt) const {
  auto offer = offerAnswering(forClaim, "employee-approval");
  offer["receipt"] = forReceipt.toJson();
  return offer;
}

nlohmann::json TestRemoteInvitation::offerAnswering(const RemoteEnrollmentClaim& forClaim,
                                                    const std::string& purpose) const {
  // The digest and expiry are taken from the claim, so an offer made for one claim does not fit
  // another with different content.
  return {{"version", 1},
          {"purpose", purpose},
          {"siteID", shop().siteID.upperText()},
          {"requestID", requestID.upperText()},
          {"claimSHA256", forClaim.claimDigest()},
          {"expiresAt", forClaim.expiresAt}};
}

SignedDocument TestRemoteInvitation::signOffer(const nlohmann::json& payload) const {
  // Signs the payload as given, so a test can alter an offer first and still have a genuine
  // signature over it.
  return shop().signer.sign(SignedPurpose::remoteEnrollmentOffer, payload);
}

}  // namespace tovel::testsupport
