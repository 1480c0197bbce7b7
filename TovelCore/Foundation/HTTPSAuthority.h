#pragma once

#include <optional>
#include <string_view>

namespace tovel {

// The part of an "https://" text after the scheme, taken apart at the host: `host`
// keeps the brackets of an IPv6 literal, `rest` is empty or starts with ":". The
// views point into the text given.
struct HTTPSAuthority {
  std::string_view authority;
  std::string_view host;
  std::string_view rest;
};

// Nothing unless the text starts with "https://" (lower case) and every "[" that
// opens a host is closed.
std::optional<HTTPSAuthority> splitHTTPSAuthority(std::string_view text);

}  // namespace tovel
