#pragma once

#include <cstdint>
#include <string>

#include "host/internal/common/Error.h"

namespace engine::traversal {

// What a bootstrap admission must name: the values of the bootstrap configuration and
// the setup device's own public key.
struct AdmissionExpectation {
  std::string siteID;
  std::string invitationID;
  std::string setupDeviceID;
  std::string setupPublicKey;
  std::string deviceID;
  std::string publicKey;
};

// The payload signed with "remote-setup-admission": the shop's permission for a setup
// device to reach its onboarding interface through a short-lived tunnel.
struct BootstrapAdmission {
  std::int64_t version = 0;
  std::string purpose;
  std::string siteID;
  std::string invitationID;
  std::string setupDeviceID;
  std::string setupPublicKey;
  std::string deviceID;
  std::string publicKey;
  std::string hostPublicKey;
  std::string destination;
  std::string clientAddress;
  std::string httpsOrigin;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("purpose", self.purpose);
    field("siteID", self.siteID);
    field("invitationID", self.invitationID);
    field("setupDeviceID", self.setupDeviceID);
    field("setupPublicKey", self.setupPublicKey);
    field("deviceID", self.deviceID);
    field("publicKey", self.publicKey);
    field("hostPublicKey", self.hostPublicKey);
    field("destination", self.destination);
    field("clientAddress", self.clientAddress);
    field("httpsOrigin", self.httpsOrigin);
    field("issuedAt", self.issuedAt);
    field("expiresAt", self.expiresAt);
  }

  // The engine's own check at now; fails with shop_introduction_unavailable.
  common::Status Validate(std::int64_t now, const AdmissionExpectation& expected) const;

  friend bool operator==(const BootstrapAdmission&, const BootstrapAdmission&) = default;
};

}  // namespace engine::traversal
