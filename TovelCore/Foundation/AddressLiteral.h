#pragma once

#include <optional>
#include <string_view>

#include "TovelCore/Foundation/IPAddress.h"

namespace tovel {

// The address an IP literal names, or nothing for any other text (a host name).
std::optional<IPAddress> addressLiteral(std::string_view text);

// The address of a URL host that is an IP literal, the brackets of IPv6 dropped.
std::optional<IPAddress> hostAddressLiteral(std::string_view host);

}  // namespace tovel
