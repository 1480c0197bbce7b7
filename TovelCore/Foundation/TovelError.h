#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TovelCore/Foundation/Error.h"

namespace tovel {

// The position of a case is its code in reports: never reorder or insert.
enum class TovelErrorCode : std::int64_t {
  invalidConfiguration,
  unsupportedVersion,
  untrustedSite,
  invalidSignature,
  expiredInvitation,
  futureInvitation,
  wrongDevice,
  replayedInvitation,
  revokedDevice,
  notApproved,
  staleDecision,
  invalidTransition,
  staleObservation,
  storageUnavailable,
  corruptStorage,
  unsafeStorage,
  keyUnavailable,
  invalidKey,
  foundationOnly,
  wrongShop,
  wrongMember,
  deviceKeyReused,
  cleanupRequired,
  restartRequired,
  componentApprovalRequired,
  componentActivationTimedOut,
};

// The case name, e.g. "invalidConfiguration".
std::string_view rawValue(TovelErrorCode errorCase);

// The one error of the pairing core and of everything built on it.
// Written as TovelError::wrongShop wherever a case is meant.
class TovelError : public Error {
 public:
  using enum TovelErrorCode;

  static constexpr std::string_view errorDomain = "TovelCore.TovelError";

  TovelError(TovelErrorCode errorCase) noexcept : case_(errorCase) {}  // NOLINT: a case is an error

  // Exactly one of the 26 case names, letter case included.
  static std::optional<TovelError> fromRawValue(std::string_view text);

  TovelErrorCode errorCase() const { return case_; }
  std::string_view rawValue() const { return tovel::rawValue(case_); }

  std::string domain() const override { return std::string(errorDomain); }
  std::int64_t code() const override { return static_cast<std::int64_t>(case_); }
  const char* what() const noexcept override;

  // JSON form: the case name as a string. Any other value is a decoding error.
  nlohmann::json toJson() const;
  static TovelError fromJson(const nlohmann::json& value);

  friend bool operator==(const TovelError& a, const TovelError& b) { return a.case_ == b.case_; }

 private:
  TovelErrorCode case_;
};

std::ostream& operator<<(std::ostream& out, TovelErrorCode errorCase);
std::ostream& operator<<(std::ostream& out, const TovelError& error);

}  // namespace tovel
