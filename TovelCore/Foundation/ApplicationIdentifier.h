#pragma once

#include <string_view>

namespace tovel {

// The one reverse-DNS prefix of every identifier this application owns: bundle and
// provider identifiers, secret-store service names and its own error domains.
inline constexpr std::string_view applicationIdentifierPrefix = "com.halcyra.tovel";

}  // namespace tovel
