#pragma once

// The remote invitation of the engine's bootstrap shop world, as the shop's console
// writes it, for the tests that run the real engine against that world.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Remote/RemoteInvitationFile.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/Uuid.h"
#include "host/testing/BootstrapShopWorld.h"

namespace tovel::testsupport {

inline halcyra::Uuid worldUuid(const char* text) { return *halcyra::Uuid::parse(text); }

inline SignedDocument worldDocument(const nlohmann::ordered_json& document) {
  return {*halcyra::base64Decode(document["payload"].get<std::string>()),
          *halcyra::base64Decode(document["signature"].get<std::string>())};
}

// Issued at now for an hour, to "pat@example.com" ("Pat"), with the test capability key.
inline RemoteInvitationFile worldInvitationFile(const engine::testing::BootstrapShopWorld& world, std::int64_t now) {
  using engine::testing::BootstrapShopWorld;
  const PublicKey root = PublicKey::fromBase64(world.rootKeyBase64());
  const ShopBootstrapEnvelope setupEnvelope{root, worldDocument(world.sign("shop-setup", world.setupPayload().dump()))};
  const RemoteInvitationMetadata metadata{RemoteInvitationMetadata::currentVersion,
                                          worldUuid(BootstrapShopWorld::siteID),
                                          worldUuid(BootstrapShopWorld::invitationID),
                                          "pat@example.com",
                                          "Pat",
                                          TestRemoteInvitation::capabilityPublicKey(),
                                          halcyra::sha256LowerHex(setupEnvelope.document.payload),
                                          now + 3600,
                                          now};
  return RemoteInvitationFile{
      RemoteInvitationFile::currentVersion, std::string(RemoteInvitationFile::invitationKind), setupEnvelope,
      worldDocument(world.sign("remote-invitation", encodeJson(metadata.toJson()))),
      halcyra::SecretBytes(halcyra::asBytes(TestRemoteInvitation::capabilitySecretText()))};
}

}  // namespace tovel::testsupport
