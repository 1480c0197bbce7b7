#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovel {

// An error as reports carry it. Only domains on a fixed list (and the key handoff's
// domain) are kept, so no free text of a foreign error ends up in a report; every
// other domain reads "other". The code is always kept.
struct ConnectionErrorCode {
  std::string domain;
  std::int64_t code = 0;

  static constexpr const char* otherDomain = "other";

  // Never fails: an exception that is not one of ours counts as ("other", 1).
  static ConnectionErrorCode from(const std::exception& error);
  static ConnectionErrorCode from(std::exception_ptr error);

  // The errors nested under `error`, nearest first, at most three; the error itself
  // is not in the list.
  static std::vector<ConnectionErrorCode> underlyingChain(const std::exception& error);

  // {"code": ..., "domain": ...}; reading reduces the domain again and ignores other keys.
  nlohmann::json toJson() const;
  static ConnectionErrorCode fromJson(const nlohmann::json& value);

  friend bool operator==(const ConnectionErrorCode&, const ConnectionErrorCode&) = default;
};

std::ostream& operator<<(std::ostream& out, const ConnectionErrorCode& code);

}  // namespace tovel
