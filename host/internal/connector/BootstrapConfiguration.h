#pragma once

#include <cstdint>
#include <string>

#include "common/Bytes.h"
#include "common/SecretBytes.h"
#include "host/internal/common/Error.h"
#include "host/internal/common/Json.h"
#include "host/internal/connector/Config.h"
#include "host/internal/connector/ShopSetup.h"
#include "host/internal/traversal/BootstrapAdmission.h"
#include "host/internal/traversal/IntroductionDocument.h"
#include "host/internal/traversal/IntroductionIdentity.h"

namespace engine::connector {

inline constexpr std::size_t bootstrapConfigurationMaximumBytes = 32768;

// What the application hands the engine to start a bootstrap client.
struct BootstrapConfiguration {
  std::string root;
  traversal::IntroductionDocument setup;
  traversal::IntroductionDocument admission;
  std::string siteID;
  std::string invitationID;
  std::string setupDeviceID;
  std::string deviceID;
  std::string publicKey;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("root", self.root);
    field("setup", self.setup);
    field("admission", self.admission);
    field("siteID", self.siteID);
    field("invitationID", self.invitationID);
    field("setupDeviceID", self.setupDeviceID);
    field("deviceID", self.deviceID);
    field("publicKey", self.publicKey);
  }
};

// Everything the bootstrap client trusts, re-read from the signed documents.
struct VerifiedBootstrap {
  BootstrapConfiguration configuration;
  ShopSetup setup;
  traversal::BootstrapAdmission admission;
  // Standard base64 of the setup device's X25519 public key.
  std::string setupPublicKey;
  traversal::IntroductionIdentity identity;
  PublicSite site;
};

// Reads the configuration strictly, verifies the setup and the admission against its
// root key, checks the admission at now for this configuration and setup device key,
// and builds the identity of the device's introductions. Fails with
// keychain_unavailable for a key X25519 refuses, else invalid_configuration. The site
// configuration's own rules are left to the probe that uses it.
common::Result<VerifiedBootstrap> readBootstrapConfiguration(halcyra::ByteSpan configuration,
                                                            halcyra::ByteSpan setupDeviceKey, std::int64_t now);

}  // namespace engine::connector
