// The sample shops of the preview, made through the ledger's own operations so that
// every record passes its checks.

#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Documents/DeviceDecision.h"
#include "TovelCore/Documents/PairingInvitation.h"
#include "TovelCore/Documents/SignedDocument.h"
#include "TovelCore/Documents/SiteConfiguration.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelCore/Setup/ShopSetup.h"
#include "common/Base64.h"
#include "common/Ed25519.h"
#include "common/SecureRandom.h"
#include "common/X25519.h"

namespace tovel {

using halcyra::Uuid;

namespace {

// The public half of a fresh X25519 key pair; the private half is dropped at once.
PublicKey freshX25519Key() {
  // Held in a secret buffer that lives only until the return, so nothing can later use the private
  // half of this key.
  auto privateKey = halcyra::SecretBytes(halcyra::secureRandomBytes(halcyra::x25519::keySize));
  const auto publicKey = halcyra::x25519::publicKey(privateKey.bytes());
  return PublicKey::fromBase64(halcyra::base64Encode(*publicKey));
}

// Signs exactly the bytes stored as the payload. The purpose is part of the signing input, so it
// must match the kind of record passed.
SignedDocument signSample(const halcyra::ed25519::SigningKey& key, std::string_view purpose,
                          const nlohmann::json& record) {
  SignedDocument document;
  document.payload = encodeJsonBytes(record);
  const auto signature = key.sign(SignedDocument::signingInput(purpose, document.payload, 2));
  document.signature.assign(signature.begin(), signature.end());
  return document;
}

}  // namespace

// Plays both the shop and the device: it registers the shop, accepts an invitation and, if
// approved, applies a decision. The ledger needs them in this order, and the same identifiers and
// keys must run through all of them. Without approval it stops after the invitation, which leaves
// the shop awaiting approval.
void ShopAppModel::addPreviewSample(const std::string& name, bool approved) {
  // One key stands behind the setup, the invitation and the decision. It is local, so no further
  // document can be signed for this shop once the method returns.
  const auto signingKey = halcyra::ed25519::SigningKey::generate();
  const auto signingPublic = PublicKey::fromBase64(halcyra::base64Encode(signingKey.publicKey()));
  const Uuid siteID = Uuid::random();
  const Uuid deviceID = Uuid::random();
  const Uuid invitationID = Uuid::random();
  const Uuid memberID = Uuid::random();
  const PublicKey hostKey = freshX25519Key();
  const PublicKey deviceKey = freshX25519Key();
  // Read once, so that all records share one instant. With a time of 1000 the invitation below
  // carries 1000 and 1300.
  const std::int64_t sampleNow = now();

  const auto setup = ShopSetup::make(siteID, name, signingPublic);
  const auto fingerprint = signingPublic.fingerprint();
  const auto registration = ShopRegistration::make(setup, fingerprint, deviceID, deviceKey, sampleNow);
  ledger_.registerShop(registration);

  // The allowed route and the web origin are both built from this value, so they cannot drift
  // apart. The /32 suffix limits the route to this one address.
  const std::string destination = "10.89.0.1";
  const auto configuration = SiteConfiguration::make(SiteConfiguration{1,
                                                                       siteID,
                                                                       name,
                                                                       hostKey,
                                                                       "shop.halcyra.test",
                                                                       51820,
                                                                       destination,
                                                                       "10.89.0.2",
                                                                       {destination + "/32"},
                                                                       "https://" + destination + ":3443"});
  const PairingInvitation invitation{2,         invitationID,       deviceID, deviceKey, sampleNow, sampleNow + 300,
                                     configuration, memberID};
  const auto signedInvitation = signSample(signingKey, SignedPurpose::invitation, invitation.toJson());
  const auto trust = setup.trustedSite(fingerprint);
  // The device and member passed here are those named in the signed invitation.
  ledger_.acceptInvitation(signedInvitation, trust, deviceID, deviceKey, sampleNow, memberID);

  if (approved) {
    // Names the invitation accepted above, with its device, key and member.
    const DeviceDecision decision{2,         siteID, invitationID, deviceID, deviceKey, 1,
                                  sampleNow, DeviceAuthorization::approved, memberID};
    ledger_.applyDecision(signSample(signingKey, SignedPurpose::decision, decision.toJson()), siteID, sampleNow);
  }
}

void ShopAppModel::loadPreviewData() {
  try {
    addPreviewSample("North Shop", true);
    announceChange();
    addPreviewSample("South Shop", false);
    announceChange();
  } catch (const std::exception& failure) {
    // The failed call may already have registered its shop before it threw, so observers are told
    // before the error is shown. Shops added earlier stay, and no selection is made.
    announceChange();
    presentError(failure);
    return;
  }
  const auto rows = shopRows();
  // Selects the first row in display order, here North Shop, or nothing if the list is empty.
  publish(selected_, rows.empty() ? std::nullopt : std::optional<Uuid>(rows.front().id));
}

}  // namespace tovel
