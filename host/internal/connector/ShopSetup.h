/*
 * Holds the fields of a shop's setup payload together with the single list that ties each field to
 * its JSON name.
 */
#pragma once

#include <cstdint>
#include <string>

#include "common/Bytes.h"
#include "host/internal/common/Json.h"

namespace engine::connector {

// The payload signed with "shop-setup", as the engine reads it.
struct ShopSetup {
  std::int64_t version = 0;
  std::string siteID;
  std::string name;
  std::string hostPublicKey;
  std::string httpsOrigin;
  std::string destination;
  halcyra::Bytes issuerCA;  // PEM bundle of the shop's issuing authority, possibly empty
  std::string issuerSHA256;
  std::string leafSHA256;
  std::string coordinationOrigin;

  // Self is deduced, so one list can serve a const setup as well as a mutable one. A new member
  // has to be added here too, or it would take part in comparison but not in the JSON.
  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("siteID", self.siteID);
    field("name", self.name);
    field("hostPublicKey", self.hostPublicKey);
    field("httpsOrigin", self.httpsOrigin);
    field("destination", self.destination);
    field("issuerCA", self.issuerCA);
    field("issuerSHA256", self.issuerSHA256);
    field("leafSHA256", self.leafSHA256);
    field("coordinationOrigin", self.coordinationOrigin, common::omitEmpty);
  }

  friend bool operator==(const ShopSetup&, const ShopSetup&) = default;
};

}  // namespace engine::connector
