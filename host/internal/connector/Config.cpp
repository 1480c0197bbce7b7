/*
 * Builds a shop's configuration by laying its setup over fixed template values, and judges a
 * configuration against its rules and certificate bundle. Validate is the gate: it calls Origin
 * for the shop's address and the endpoint check for the peer's, and a refusal always carries the
 * same error, so the broken rule can't be told from it. Building does not validate, so a caller
 * that needs the rules kept must pass the result and its bundle to Validate.
 */
#include "host/internal/connector/Config.h"

#include <algorithm>

#include "common/AsciiCase.h"
#include "common/Base64.h"
#include "common/Digest.h"
#include "common/UriText.h"
#include "host/internal/common/IPAddress.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::connector {
namespace {

using common::errors::invalidConfiguration;
constexpr std::size_t maximumBundle = 32768;
constexpr std::size_t maximumName = 80;
constexpr std::string_view backend = "mac-docker-employee-v1";
// Never dialled: the bootstrap client's peer endpoint is the introduction transport's.
constexpr std::string_view placeholderEndpoint = "bootstrap-placeholder.invalid:1";

bool validName(std::string_view name) {
  // The explicit length of 3 keeps the NUL in the search set; as a plain literal the set would end
  // before it.
  return !name.empty() && name.size() <= maximumName && name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "host:port" or "[v6]:port" with a port from 1 to 65535.
bool validEndpoint(std::string_view endpoint) {
  std::string_view host;
  std::string_view port;
  if (endpoint.starts_with('[')) {
    const auto close = endpoint.find(']');
    // For "[::1]" the bracket is the last character, so the substr is empty rather than out of
    // range and the endpoint is refused.
    if (close == std::string_view::npos || endpoint.substr(close + 1, 1) != ":") return false;
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    const auto colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
    // The split is at the last colon, so "2001:db8::9:51820" leaves colons in the host; an IPv6
    // address has to be bracketed.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // Checked before stoi, which would accept a sign and throw on overflow; five digits reach 99999
  // at most.
  if (!halcyra::isDigits(port) || port.size() > 5) return false;
  const int number = std::stoi(std::string(port));
  if (number < 1 || number > 65535) return false;
  if (host.find('%') != std::string_view::npos) return false;
  if (const auto address = common::IPAddress::parse(host)) {
    return !address->isUnspecified() && !address->isLoopback() && !address->isMulticast() &&
           !address->isLinkLocalUnicast() && !address->is4In6();
  }
  return validHostname(host);
}

}  // namespace

// Lowering first lets upper-case digits through a check that takes lower case only.
bool ValidID(std::string_view text) { return traversal::isLowerUUID(halcyra::asciiLowered(text)); }

bool validHostname(std::string_view text) {
  if (text.empty() || text.size() > 253 || halcyra::asciiLowered(text) != text) return false;
  if (text.find('.') == std::string_view::npos || text.ends_with('.')) return false;
  if (text == "localhost" || text.ends_with(".localhost") || text.ends_with(".local")) return false;
  std::size_t start = 0;
  // A missing dot becomes text.size(), so the last label is checked too: "a.b" gives labels at 0
  // and 2, then start is 4 and the loop ends.
  while (start <= text.size()) {
    const auto dot = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

common::Result<common::HttpsOrigin> Config::Origin() const {
  auto origin = common::HttpsOrigin::parse(httpsOrigin);
  if (!origin) return invalidConfiguration;
  if (!origin->port.empty() && origin->port != "443" && origin->port != "3443") return invalidConfiguration;
  if (common::IPAddress::parse(origin->host)) {
    // An address is compared as text, so it must be spelled exactly as destination is.
    if (origin->host != destination) return invalidConfiguration;
  } else if (!validHostname(origin->host)) {
    return invalidConfiguration;
  }
  return std::move(*origin);
}

std::uint16_t Config::ServicePort() const {
  const auto origin = common::HttpsOrigin::parse(httpsOrigin);
  // An origin that does not parse also yields 443; the other rules of Origin are not applied here.
  return origin && origin->port == "3443" ? 3443 : 443;
}

common::Status Config::Validate(halcyra::ByteSpan bundle) const {
  if (bundle.size() > maximumBundle) return invalidConfiguration;
  if (version != 1 || !ValidID(siteID) || !validName(name)) return invalidConfiguration;
  if (listenPort < 1024 || listenPort > 65535 || backendKind != backend || !common::privateIP(destination)) {
    return invalidConfiguration;
  }
  const auto origin = Origin();
  if (!origin) return invalidConfiguration;
  if (!coordinationOrigin.empty()) {
    const auto coordination = common::HttpsOrigin::parse(coordinationOrigin);
    // Host names compare without regard to letter case.
    if (!coordination || halcyra::asciiLowered(coordination->host) == halcyra::asciiLowered(origin->host)) return invalidConfiguration;
  }
  // The computed digest is lower case, so an upper-case caSHA256 is refused even for the right
  // bundle.
  if (caSHA256 != halcyra::sha256LowerHex(bundle)) return invalidConfiguration;
  if (!endpoint.empty() && !validEndpoint(endpoint)) return invalidConfiguration;
  return {};
}

Config templateConfig() {
  Config config;
  config.version = 1;
  config.listenPort = 51820;
  config.backendKind = std::string(backend);
  config.endpoint = std::string(placeholderEndpoint);
  return config;
}

PublicSite publicSiteFromSetup(const ShopSetup& setup) {
  Config config = templateConfig();
  config.siteID = setup.siteID;
  config.name = setup.name;
  config.destination = setup.destination;
  config.httpsOrigin = setup.httpsOrigin;
  config.coordinationOrigin = setup.coordinationOrigin;
  // The digest is copied, not computed from issuerCA; Validate is what compares the two.
  config.caSHA256 = setup.issuerSHA256;
  return {std::move(config), setup.hostPublicKey, setup.issuerCA};
}

common::Result<std::array<std::uint8_t, 32>> KeyBytes(std::string_view text) {
  if (!traversal::validKey(text)) return common::errors::invalidPeer;
  const auto bytes = halcyra::base64Decode(text);
  std::array<std::uint8_t, 32> key{};
  // The copy has no bound of its own and relies on validKey having admitted only 32-byte keys.
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace engine::connector
