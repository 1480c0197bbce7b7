#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Pairing/PairedSite.h"
#include "TovelCore/Documents/PairingInvitation.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/testing/TestShop.h"
#include "common/Uuid.h"

namespace tovel::testsupport {

// One shop pairing one device: the documents the shop signs about it and the records
// this computer keeps. Different numbers give different shops, devices, keys and
// invitations, all signed by the same shop key.
struct TestPairing {
  // The time the documents are made for: issued at now, valid for ten minutes.
  static constexpr std::int64_t now = 1000;

  TestShop shop;
  halcyra::Uuid deviceID;
  PublicKey devicePublicKey;
  halcyra::Uuid memberID;
  halcyra::Uuid invitationID;

  explicit TestPairing(std::uint16_t number = 1);

  TrustedSite trust() const { return shop.trust(); }

  // Protocol version 2, issued at now, expiring 600 s later, for this device and member.
  PairingInvitation invitation() const;
  // The same for version 1: no member.
  PairingInvitation invitationVersion1() const;
  DeviceDecision decision(std::int64_t revision, DeviceAuthorization authorization) const;
  DeviceDecision decisionVersion1(std::int64_t revision, DeviceAuthorization authorization) const;

  // Signed with the record's own version in the signing input unless told otherwise.
  SignedDocument sign(const PairingInvitation& invitation) const;
  SignedDocument sign(const PairingInvitation& invitation, std::int64_t signingVersion) const;
  SignedDocument sign(const DeviceDecision& decision) const;
  SignedDocument sign(const DeviceDecision& decision, std::int64_t signingVersion) const;

  // Valid setups of this shop, each with another host key, HTTPS origin or
  // destination than the one the invitations name.
  struct OtherSetup {
    std::string changed;
    ShopBootstrap setup;
  };
  std::vector<OtherSetup> setupsLeadingElsewhere() const;

  // Registered from the shop's setup file.
  ShopRegistration registration() const;
  // What accepting invitation() (or invitationVersion1()) records, before any decision.
  PairedSite pendingSite() const;
  PairedSite pendingSiteVersion1() const;
  // pendingSite() approved by decision(1, approved).
  PairedSite approvedSite() const;
  // approvedSite() revoked by decision(2, revoked).
  PairedSite revokedSite() const;
  // pendingSiteVersion1() approved by decisionVersion1(1, approved).
  PairedSite approvedSiteVersion1() const;
};

// A valid key whose bytes spell the tag and the number, distinct for every pair.
PublicKey numberedKey(std::uint8_t tag, std::uint16_t number);
halcyra::Uuid numberedUuid(std::uint8_t tag, std::uint16_t number);

}  // namespace tovel::testsupport
