#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/PublicKey.h"
#include "common/Bytes.h"
#include "common/Uuid.h"

namespace tovel {

// A shop's signed setup record: who the shop is, where its HTTPS interface and
// tunnel lead, and the certificate digests every TLS connection to it is pinned to.
// Only ever decoded from a verified payload; validate() applies the rules.
struct ShopBootstrap {
  static constexpr std::int64_t currentVersion = 2;
  static constexpr std::size_t maximumIssuerCASize = 8192;

  std::int64_t version = currentVersion;
  halcyra::Uuid siteID;
  std::string name;
  PublicKey hostPublicKey;
  std::string httpsOrigin;
  std::string destination;
  // PEM text; may be empty, and its digest is required all the same.
  halcyra::Bytes issuerCA;
  std::string issuerSHA256;
  std::string leafSHA256;
  std::optional<std::string> coordinationOrigin;

  // Every failure is invalidConfiguration; the first broken rule is reported.
  void validate() const;

  nlohmann::json toJson() const;
  static ShopBootstrap fromJson(const nlohmann::json& value);

  friend bool operator==(const ShopBootstrap&, const ShopBootstrap&) = default;
};

std::ostream& operator<<(std::ostream& out, const ShopBootstrap& bootstrap);

}  // namespace tovel
