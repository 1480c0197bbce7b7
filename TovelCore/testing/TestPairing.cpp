/*
 * Builds matching pairing records from one number, which the constructor spreads into the site,
 * device, member and invitation identifiers and the device key. Invitations and decisions copy
 * those members, the shop's signer signs their JSON, and the site records embed the signed
 * results. The version 1 forms start from the version 2 ones and remove what version 1 lacks.
 * Records are built afresh on each call, so a test can change one without touching another.
 */
#include "TovelCore/testing/TestPairing.h"

#include <array>
#include <utility>

#include "common/Base64.h"

namespace tovel::testsupport {
namespace {

constexpr std::uint8_t siteTag = 0x51;
constexpr std::uint8_t deviceTag = 0xd1;
constexpr std::uint8_t memberTag = 0xa1;
constexpr std::uint8_t invitationTag = 0xb1;

template <std::size_t size>
std::array<std::uint8_t, size> numberedBytes(std::uint8_t tag, std::uint16_t number) {
  // The number goes big-endian into the first two bytes and the tag fills the rest: tag 0xd1 with
  // number 1 gives 00 01 d1 d1 and so on. The tag keeps a device and a member with the same number
  // apart.
  std::array<std::uint8_t, size> bytes{};
  bytes.fill(tag);
  bytes[0] = static_cast<std::uint8_t>(number >> 8);
  bytes[1] = static_cast<std::uint8_t>(number & 0xff);
  return bytes;
}

}  // namespace

PublicKey numberedKey(std::uint8_t tag, std::uint16_t number) {
  return PublicKey(halcyra::base64Encode(numberedBytes<PublicKey::rawSize>(tag, number)));
}

halcyra::Uuid numberedUuid(std::uint8_t tag, std::uint16_t number) {
  return halcyra::Uuid(numberedBytes<16>(tag, number));
}

TestPairing::TestPairing(std::uint16_t number)
    : deviceID(numberedUuid(deviceTag, number)),
      devicePublicKey(numberedKey(deviceTag, number)),
      memberID(numberedUuid(memberTag, number)),
      invitationID(numberedUuid(invitationTag, number)) {
  // Replaces the site identifier that TestShop sets by default; the signing key and host key stay
  // the same for all numbers.
  shop.siteID = numberedUuid(siteTag, number);
}

PairingInvitation TestPairing::invitation() const {
  // With now at 1000 the invitation expires at 1600.
  return PairingInvitation{2, invitationID, deviceID, devicePublicKey, now, now + 600, shop.configuration(), memberID};
}

PairingInvitation TestPairing::invitationVersion1() const {
  auto invitation1 = invitation();
  invitation1.version = 1;
  invitation1.memberID.reset();
  return invitation1;
}

DeviceDecision TestPairing::decision(std::int64_t revision, DeviceAuthorization authorization) const {
  return DeviceDecision{2, shop.siteID, invitationID, deviceID, devicePublicKey, revision, now, authorization, memberID};
}

DeviceDecision TestPairing::decisionVersion1(std::int64_t revision, DeviceAuthorization authorization) const {
  auto decision1 = decision(revision, authorization);
  decision1.version = 1;
  decision1.memberID.reset();
  return decision1;
}

SignedDocument TestPairing::sign(const PairingInvitation& record) const { return sign(record, record.version); }

SignedDocument TestPairing::sign(const PairingInvitation& record, std::int64_t signingVersion) const {
  // The signing version is separate from the version inside the record, so a test can make the two
  // disagree under an otherwise genuine signature.
  return shop.signer.sign(SignedPurpose::invitation, record.toJson(), signingVersion);
}

SignedDocument TestPairing::sign(const DeviceDecision& record) const { return sign(record, record.version); }

SignedDocument TestPairing::sign(const DeviceDecision& record, std::int64_t signingVersion) const {
  return shop.signer.sign(SignedPurpose::decision, record.toJson(), signingVersion);
}

std::vector<TestPairing::OtherSetup> TestPairing::setupsLeadingElsewhere() const {
  // Starts from three equal valid setups and changes one field in each, so a refusal can be traced
  // to the field named in `changed`.
  std::vector<OtherSetup> out(3, OtherSetup{"", shop.bootstrap()});
  out[0].changed = "host key";
  out[0].setup.hostPublicKey = keyFilledWith(0x62);
  out[1].changed = "HTTPS origin";
  out[1].setup.httpsOrigin = "https://other.halcyra.test";
  out[2].changed = "destination";
  out[2].setup.destination = "10.20.0.9";
  return out;
}

ShopRegistration TestPairing::registration() const {
  return ShopRegistration::make(shop.envelope(), shop.signer.fingerprint(), deviceID, devicePublicKey, now);
}

PairedSite TestPairing::pendingSite() const {
  // No decision document yet, hence pendingApproval and revision 0, which lies below the first
  // decision's revision 1.
  return PairedSite{trust(),
                    invitationID,
                    deviceID,
                    devicePublicKey,
                    shop.configuration(),
                    sign(invitation()),
                    std::nullopt,
                    DeviceAuthorization::pendingApproval,
                    0,
                    memberID,
                    2};
}

PairedSite TestPairing::pendingSiteVersion1() const {
  auto site = pendingSite();
  // The signed document has to be replaced as well, since pendingSite() embedded a version 2
  // invitation that names the member.
  site.invitation = sign(invitationVersion1());
  site.memberID.reset();
  site.protocolVersion.reset();
  return site;
}

namespace {

// Authorization and revision come from the same payload that was signed, so the record's fields
// agree with its decision document.
PairedSite decided(PairedSite site, SignedDocument decision, const DeviceDecision& payload) {
  site.decision = std::move(decision);
  site.authorization = payload.authorization;
  site.decisionRevision = payload.revision;
  return site;
}

}  // namespace

PairedSite TestPairing::approvedSite() const {
  const auto approval = decision(1, DeviceAuthorization::approved);
  return decided(pendingSite(), sign(approval), approval);
}

PairedSite TestPairing::revokedSite() const {
  const auto revocation = decision(2, DeviceAuthorization::revoked);
  // Built from the pending site because decided() overwrites the decision fields anyway: the
  // record holds just the latest decision, revision 2, and not the approval before it.
  return decided(pendingSite(), sign(revocation), revocation);
}

PairedSite TestPairing::approvedSiteVersion1() const {
  const auto approval = decisionVersion1(1, DeviceAuthorization::approved);
  return decided(pendingSiteVersion1(), sign(approval), approval);
}

}  // namespace tovel::testsupport
