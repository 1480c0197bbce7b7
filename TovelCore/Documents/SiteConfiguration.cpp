#include "TovelCore/Documents/SiteConfiguration.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/AddressLiteral.h"
#include "TovelCore/Foundation/ConfigurationRules.h"
#include "TovelCore/Foundation/IPAddress.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TextRules.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {
SiteConfiguration SiteConfiguration::make(SiteConfiguration fields) {
  fields.validate();
  return fields;
}

void SiteConfiguration::validate() const {
  if (version != 1) throw TovelError(TovelError::unsupportedVersion);
  validateDisplayName(name);
  ConfigurationRules::validateEndpoint(endpointHost, endpointPort);
  const IPAddress destinationAddress = IPAddress::parse(destination);
  const IPAddress clientIPAddress = IPAddress::parse(clientAddress);
  if (!destinationAddress.isPrivate() || !clientIPAddress.isPrivate() ||
      destinationAddress.isIPv4() != clientIPAddress.isIPv4() || destinationAddress.bytes() == clientIPAddress.bytes()) {
    throw TovelError(TovelError::invalidConfiguration);
  }
  const std::string route = destination + (destinationAddress.isIPv4() ? "/32" : "/128");
  if (allowedRoutes != std::vector<std::string>{route}) throw TovelError(TovelError::invalidConfiguration);
  const auto origin = ConfigurationRules::validateHTTPSOrigin(httpsOrigin);
  if (const auto originAddress = hostAddressLiteral(origin.host)) {
    if (originAddress->bytes() != destinationAddress.bytes()) throw TovelError(TovelError::invalidConfiguration);
  }
  if (const auto endpointAddress = addressLiteral(endpointHost)) {
    if (endpointAddress->bytes() == destinationAddress.bytes()) throw TovelError(TovelError::invalidConfiguration);
  }
}

nlohmann::json SiteConfiguration::toJson() const {
  return {{"version", version},
          {"siteID", siteID.upperText()},
          {"name", name},
          {"hostPublicKey", hostPublicKey.toJson()},
          {"endpointHost", endpointHost},
          {"endpointPort", endpointPort},
          {"destination", destination},
          {"clientAddress", clientAddress},
          {"allowedRoutes", allowedRoutes},
          {"httpsOrigin", httpsOrigin}};
}

SiteConfiguration SiteConfiguration::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  // Read in field order, so that the first broken field is the one reported.
  const auto version = reader.requiredInt64("version");
  const auto siteID = reader.requiredUuid("siteID");
  auto name = reader.requiredString("name");
  auto hostPublicKey = reader.requiredKey("hostPublicKey");
  auto endpointHost = reader.requiredString("endpointHost");
  const auto endpointPort = reader.requiredInt64("endpointPort");
  auto destination = reader.requiredString("destination");
  auto clientAddress = reader.requiredString("clientAddress");
  std::vector<std::string> allowedRoutes;
  for (const auto& route : reader.requiredArray("allowedRoutes")) allowedRoutes.push_back(decodeString(route));
  auto httpsOrigin = reader.requiredString("httpsOrigin");
  return {version,
          siteID,
          std::move(name),
          std::move(hostPublicKey),
          std::move(endpointHost),
          endpointPort,
          std::move(destination),
          std::move(clientAddress),
          std::move(allowedRoutes),
          std::move(httpsOrigin)};
}

std::ostream& operator<<(std::ostream& out, const SiteConfiguration&) { return out << "SiteConfiguration(<redacted>)"; }

}  // namespace tovel
