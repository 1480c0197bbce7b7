#pragma once

#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/Error.h"

namespace tovel {

// An error as it crosses the service socket: {"domain", "code", "underlying": [{"domain",
// "code"}, ...]}, reduced as reports reduce errors, so no foreign text crosses.
nlohmann::json serviceErrorToJson(const std::exception& error);
nlohmann::json serviceErrorToJson(std::exception_ptr error);
// The same error rebuilt on the other side, its underlying errors chained below it.
// DecodingError for a value of another shape.
std::shared_ptr<const PlatformError> serviceErrorFromJson(const nlohmann::json& value);

// The protocol's own refusals, in the VPN configuration domain the platform uses.
struct ServiceRefusal {
  static constexpr const char* domain = "NEVPNErrorDomain";
  static constexpr std::int64_t configurationInvalid = 1;
  static constexpr std::int64_t configurationDisabled = 2;
  static constexpr std::int64_t connectionFailed = 3;
  static constexpr std::int64_t configurationUnknown = 6;
  // Not the user who started the tunnel, nor root.
  static constexpr std::int64_t permissionDenied = 7;
  // A start by a user who is neither root nor a member of the service's group.
  static constexpr std::int64_t startNotAuthorised = 8;
  // Told by the application, not the service: the socket's mode refused this account at
  // connect (EACCES), as it refuses everyone but root and the service's group.
  static constexpr std::int64_t accountRefused = 9;
  // The service's own refusal of a connection, in the frame it sends before closing it:
  // the account holds all the connections it may,
  static constexpr std::int64_t accountOverShare = 10;
  // every connection that accounts share is taken,
  static constexpr std::int64_t serviceFull = 11;
  // or the service cannot tell which account the caller is.
  static constexpr std::int64_t accountUnknown = 12;
};

}  // namespace tovel
