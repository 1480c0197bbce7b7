#include "TovelCore/Foundation/ConfigurationRules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "TovelCore/Foundation/AddressLiteral.h"
#include "TovelCore/Foundation/HTTPSAuthority.h"
#include "TovelCore/Foundation/IPAddress.h"
#include "TovelCore/Foundation/TovelError.h"

namespace tovel {
namespace {

constexpr std::size_t maximumHostNameLength = 253;
constexpr std::size_t maximumLabelLength = 63;

bool isLabelByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool isValidLabel(std::string_view label) {
  return !label.empty() && label.size() <= maximumLabelLength && std::all_of(label.begin(), label.end(), isLabelByte) &&
         label.front() != '-' && label.back() != '-';
}

}  // namespace

bool ConfigurationRules::isValidHostName(std::string_view host) {
  // Every label byte must be a-z, 0-9 or "-", so byte tests decide the letter case
  // and the length as well as any Unicode rule would.
  if (host.size() > maximumHostNameLength) return false;
  if (host.find('.') == std::string_view::npos) return false;
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || host.ends_with(".")) {
    return false;
  }
  if (std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    if (!isValidLabel(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

void ConfigurationRules::validateEndpoint(std::string_view host, std::int64_t port) {
  if (port < 1 || port > 65535) throw TovelError(TovelError::invalidConfiguration);
  if (const auto address = addressLiteral(host)) {
    if (!address->isUsableUnicast()) throw TovelError(TovelError::invalidConfiguration);
    return;
  }
  if (!isValidHostName(host)) throw TovelError(TovelError::invalidConfiguration);
}

OriginURL ConfigurationRules::validateHTTPSOrigin(std::string_view origin) {
  // A strict grammar rather than a general URL parser: anything a parser would
  // normalise, or that carries user info, a path, a query, a fragment or an escape,
  // cannot be in an accepted origin anyway.
  const auto parts = splitHTTPSAuthority(origin);
  if (!parts || parts->authority.find_first_of("@/?#%\\") != std::string_view::npos) {
    throw TovelError(TovelError::invalidConfiguration);
  }
  const auto host = parts->host;
  const auto rest = parts->rest;
  if (host.empty()) throw TovelError(TovelError::invalidConfiguration);

  std::optional<std::uint16_t> port;
  if (rest == ":443") {
    port = 443;
  } else if (rest == ":3443") {
    port = 3443;
  } else if (!rest.empty()) {
    throw TovelError(TovelError::invalidConfiguration);
  }

  if (host.front() == '[') {
    // Only IPv6 belongs in brackets.
    const auto address = addressLiteral(host.substr(1, host.size() - 2));
    if (!address || address->isIPv4() || !address->isPrivate()) throw TovelError(TovelError::invalidConfiguration);
  } else if (const auto address = addressLiteral(host)) {
    if (!address->isPrivate()) throw TovelError(TovelError::invalidConfiguration);
  } else if (!isValidHostName(host)) {
    throw TovelError(TovelError::invalidConfiguration);
  }
  return {std::string(origin), std::string(host), port};
}

bool ConfigurationRules::containsControlCharacters(std::string_view text) {
  // ICU walks with 32-bit offsets; no text of a record comes near that.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return true;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 scalar;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) return true;
    const auto category = u_charType(scalar);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace tovel
