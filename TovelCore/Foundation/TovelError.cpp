#include "TovelCore/Foundation/TovelError.h"

#include <array>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"

namespace tovel {
namespace {

constexpr std::array<const char*, 26> caseNames = {
    "invalidConfiguration", "unsupportedVersion", "untrustedSite",
    "invalidSignature",     "expiredInvitation",  "futureInvitation",
    "wrongDevice",          "replayedInvitation", "revokedDevice",
    "notApproved",          "staleDecision",      "invalidTransition",
    "staleObservation",     "storageUnavailable", "corruptStorage",
    "unsafeStorage",        "keyUnavailable",     "invalidKey",
    "foundationOnly",       "wrongShop",          "wrongMember",
    "deviceKeyReused",      "cleanupRequired",    "restartRequired",
    "componentApprovalRequired", "componentActivationTimedOut",
};

static_assert(static_cast<std::size_t>(TovelErrorCode::componentActivationTimedOut) + 1 == caseNames.size());

}  // namespace

std::string_view rawValue(TovelErrorCode errorCase) {
  return caseNames[static_cast<std::size_t>(errorCase)];
}

std::optional<TovelError> TovelError::fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < caseNames.size(); ++i) {
    if (text == caseNames[i]) return TovelError(static_cast<TovelErrorCode>(i));
  }
  return std::nullopt;
}

const char* TovelError::what() const noexcept { return caseNames[static_cast<std::size_t>(case_)]; }

nlohmann::json TovelError::toJson() const { return std::string(rawValue()); }

TovelError TovelError::fromJson(const nlohmann::json& value) {
  if (value.is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, "expected a TovelError case name");
  if (!value.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "expected a TovelError case name");
  auto error = fromRawValue(value.get_ref<const std::string&>());
  if (!error) throw DecodingError(DecodingError::Kind::dataCorrupted, "not a TovelError case name");
  return *error;
}

std::ostream& operator<<(std::ostream& out, TovelErrorCode errorCase) { return out << rawValue(errorCase); }
std::ostream& operator<<(std::ostream& out, const TovelError& error) { return out << error.rawValue(); }

}  // namespace tovel
