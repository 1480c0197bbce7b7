#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "host/internal/common/Error.h"
#include "host/internal/common/HttpsOrigin.h"
#include "host/internal/common/Json.h"
#include "host/internal/connector/ShopSetup.h"

namespace engine::connector {

// One shop's site configuration as the engine keeps it.
struct Config {
  std::int64_t version = 0;
  std::string siteID;
  std::string name;
  std::int64_t listenPort = 0;
  std::string endpoint;
  std::string destination;
  std::string httpsOrigin;
  std::string backendKind;
  std::string caSHA256;
  std::string coordinationOrigin;

  template <typename Self, typename Fields>
  static void jsonFields(Self& self, Fields& field) {
    field("version", self.version);
    field("siteID", self.siteID);
    field("name", self.name);
    field("listenPort", self.listenPort);
    field("endpoint", self.endpoint);
    field("destination", self.destination);
    field("httpsOrigin", self.httpsOrigin);
    field("backendKind", self.backendKind);
    field("caSHA256", self.caSHA256);
    field("coordinationOrigin", self.coordinationOrigin, common::omitEmpty);
  }

  // Every rule of the configuration, with the certificate bundle it names; fails with
  // invalid_configuration.
  common::Status Validate(halcyra::ByteSpan bundle) const;
  // The shop origin, when it passes the origin rule; else invalid_configuration.
  common::Result<common::HttpsOrigin> Origin() const;
  // 3443 when the origin names that port, else 443.
  std::uint16_t ServicePort() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// A configuration with its host key and certificate bundle.
struct PublicSite {
  Config config;
  std::string publicKey;
  halcyra::Bytes ca;
};

// The built-in template: the values every shop shares before its setup fills it in.
Config templateConfig();
// The template filled in from a verified shop setup, paired with its key and bundle.
PublicSite publicSiteFromSetup(const ShopSetup& setup);

// 36 characters, hyphens at the UUID positions, hexadecimal digits of either case.
bool ValidID(std::string_view text);
// A lower-case DNS name with a dot, not local, labels of 1-63 "a-z0-9-" characters.
bool validHostname(std::string_view text);

// The host key: canonical strict standard base64 of 32 bytes, not all zero; else
// invalid_peer.
common::Result<std::array<std::uint8_t, 32>> KeyBytes(std::string_view text);

}  // namespace engine::connector
