/*
 * Holds the rules and the JSON form of a shop's setup record. fromJson builds a record by checking
 * presence and types only, and validate() then applies the rules on content, stopping at the first
 * one broken. The two are kept apart, so a caller that decodes a record must also validate it
 * before using it. Validation compares fields with one another as well: issuer text with its
 * digest, origin host with destination, and coordination host with origin host.
 */
#include "TovelCore/Setup/ShopBootstrap.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "TovelCore/Foundation/AddressLiteral.h"
#include "TovelCore/Foundation/ConfigurationRules.h"
#include "TovelCore/Foundation/HTTPSAuthority.h"
#include "TovelCore/Foundation/HexText.h"
#include "TovelCore/Foundation/IPAddress.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TextRules.h"
#include "TovelCore/Foundation/TovelError.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/UriText.h"

namespace tovel {
namespace {

// A SHA-256 digest has 32 bytes, written as two hex digits each.
constexpr std::size_t digestTextLength = 64;

// "https://" host [":" port] and nothing else. There is no rule on the port or on the
// kind of host name; the host only has to differ from the HTTPS origin's.
void validateCoordinationOrigin(std::string_view origin, std::string_view httpsOriginHost) {
  const auto parts = splitHTTPSAuthority(origin);
  if (!parts) throw TovelError(TovelError::invalidConfiguration);
  const auto host = parts->host;
  const auto rest = parts->rest;
  if (host.starts_with('[')) {
    // The brackets are part of `host` and are cut off before parsing: "[fd00::1]" gives "fd00::1".
    // An IPv4 address in brackets is refused.
    const auto address = addressLiteral(host.substr(1, host.size() - 2));
    if (!address || address->isIPv4()) throw TovelError(TovelError::invalidConfiguration);
  } else if (host.empty() || !std::all_of(host.begin(), host.end(), halcyra::isRegNameCharacter)) {
    throw TovelError(TovelError::invalidConfiguration);
  }
  if (!rest.empty()) {
    const auto port = rest.substr(1);
    if (rest.front() != ':' || !halcyra::isDigits(port)) {
      throw TovelError(TovelError::invalidConfiguration);
    }
  }
  if (host == httpsOriginHost) throw TovelError(TovelError::invalidConfiguration);
}

// The issuer text is at most a few kilobytes by the time this runs.
bool isUtf8(halcyra::ByteSpan bytes) {
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar;
    // U8_NEXT moves `offset` past what it has read and gives a negative value for an ill-formed
    // sequence, including one cut short at the end of the text.
    U8_NEXT(bytes.data(), offset, length, scalar);
    if (scalar < 0) return false;
  }
  return true;
}

}  // namespace

void ShopBootstrap::validate() const {
  if (version != currentVersion) throw TovelError(TovelError::invalidConfiguration);
  validateDisplayName(name);
  // The size limit comes before the digest and the UTF-8 check, so both work on at most 8192
  // bytes.
  if (issuerCA.size() > maximumIssuerCASize) throw TovelError(TovelError::invalidConfiguration);
  // The computed text is lower case, so a correct digest written in upper case is refused as well.
  if (halcyra::sha256LowerHex(issuerCA) != issuerSHA256) throw TovelError(TovelError::invalidConfiguration);
  // There is no leaf certificate here to hash, so only the form of its digest can be checked.
  if (leafSHA256.size() != digestTextLength || containsNonLowerHex(leafSHA256)) {
    throw TovelError(TovelError::invalidConfiguration);
  }
  const auto origin = ConfigurationRules::validateHTTPSOrigin(httpsOrigin);
  if (coordinationOrigin) validateCoordinationOrigin(*coordinationOrigin, origin.host);
  const auto destinationAddress = IPAddress::parse(destination);
  if (!destinationAddress.isPrivate()) throw TovelError(TovelError::invalidConfiguration);
  if (const auto originAddress = hostAddressLiteral(origin.host)) {
    if (originAddress->bytes() != destinationAddress.bytes()) throw TovelError(TovelError::invalidConfiguration);
  }
  // The rest applies to issuer text that is present. A rule meant for every setup has to go above
  // this line.
  if (issuerCA.empty()) return;
  if (!isUtf8(issuerCA)) throw TovelError(TovelError::invalidConfiguration);
  const auto pem = halcyra::toString(issuerCA);
  // Searching for "PRIVATE KEY" without its dashes also catches longer labels such as "RSA PRIVATE
  // KEY". The certificate itself is not parsed here.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos || pem.find("PRIVATE KEY") != std::string::npos) {
    throw TovelError(TovelError::invalidConfiguration);
  }
}

nlohmann::json ShopBootstrap::toJson() const {
  nlohmann::json out{{"version", version},
                     {"siteID", siteID.upperText()},
                     {"name", name},
                     {"hostPublicKey", hostPublicKey.toJson()},
                     {"httpsOrigin", httpsOrigin},
                     {"destination", destination},
                     {"issuerCA", halcyra::base64Encode(issuerCA)},
                     {"issuerSHA256", issuerSHA256},
                     {"leafSHA256", leafSHA256}};
  if (coordinationOrigin) out["coordinationOrigin"] = *coordinationOrigin;
  return out;
}

ShopBootstrap ShopBootstrap::fromJson(const nlohmann::json& value) {
  const JsonObjectReader reader(value);
  const auto version = reader.requiredInt64("version");
  const auto siteID = reader.requiredUuid("siteID");
  auto name = reader.requiredString("name");
  auto hostPublicKey = reader.requiredKey("hostPublicKey");
  auto httpsOrigin = reader.requiredString("httpsOrigin");
  auto destination = reader.requiredString("destination");
  auto issuerCA = reader.requiredData("issuerCA");
  auto issuerSHA256 = reader.requiredString("issuerSHA256");
  auto leafSHA256 = reader.requiredString("leafSHA256");
  // The values are matched to the members by position, in the order the struct declares them.
  // Several neighbours are plain strings, so swapping two would still compile.
  return ShopBootstrap{version,
                       siteID,
                       std::move(name),
                       std::move(hostPublicKey),
                       std::move(httpsOrigin),
                       std::move(destination),
                       std::move(issuerCA),
                       std::move(issuerSHA256),
                       std::move(leafSHA256),
                       reader.optionalString("coordinationOrigin")};
}

std::ostream& operator<<(std::ostream& out, const ShopBootstrap&) { return out << "ShopBootstrap(<redacted>)"; }

}  // namespace tovel
