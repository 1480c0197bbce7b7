#pragma once

#include <string>

#include "host/internal/common/Json.h"

namespace engine::traversal {

// The ten texts that name a device and its shop in introductions, relay grants and
// coordinated tunnels. Equal when all ten are equal byte for byte.
struct IntroductionIdentity {
  std::string siteID;
  std::string deviceID;
  std::string memberID;
  std::string publicKey;
  std::string hostKey;
  std::string peerAddress;
  std::string httpsOrigin;
  std::string destination;
  std::string purpose;
  std::string invitationID;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("siteID", self.siteID);
    field("deviceID", self.deviceID);
    field("memberID", self.memberID);
    field("publicKey", self.publicKey);
    field("hostKey", self.hostKey);
    field("peerAddress", self.peerAddress);
    field("httpsOrigin", self.httpsOrigin);
    field("destination", self.destination);
    field("purpose", self.purpose, common::omitEmpty);
    field("invitationID", self.invitationID, common::omitEmpty);
  }

  friend bool operator==(const IntroductionIdentity&, const IntroductionIdentity&) = default;
};

}  // namespace engine::traversal
