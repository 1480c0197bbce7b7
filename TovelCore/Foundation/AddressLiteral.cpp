#include "TovelCore/Foundation/AddressLiteral.h"

#include "TovelCore/Foundation/TovelError.h"

namespace tovel {

std::optional<IPAddress> addressLiteral(std::string_view text) {
  try {
    return IPAddress::parse(text);
  } catch (const TovelError&) {
    return std::nullopt;
  }
}

std::optional<IPAddress> hostAddressLiteral(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() < 2) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  return addressLiteral(host);
}

}  // namespace tovel
