/*
 * Ties every TovelErrorCode to its text name and carries that name through logs, what() and JSON.
 * One constant table serves both directions: nameOf() feeds rawValue(), what(), the stream
 * operators and toJson(), while valueOf() feeds fromRawValue(), on which fromJson() builds.
 * Because both directions share the table, a name that can be written can also be read back.
 */
#include "TovelCore/Foundation/TovelError.h"

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "common/CaseNames.h"

namespace tovel {
namespace {

// A new case needs its row here and a higher count, besides its place at the end of the enum. The
// names are also the stored JSON form, so renaming one makes older JSON with that name unreadable.
constexpr halcyra::CaseNames<TovelErrorCode, 26> caseNames{{{
    {TovelErrorCode::invalidConfiguration, "invalidConfiguration"},
    {TovelErrorCode::unsupportedVersion, "unsupportedVersion"},
    {TovelErrorCode::untrustedSite, "untrustedSite"},
    {TovelErrorCode::invalidSignature, "invalidSignature"},
    {TovelErrorCode::expiredInvitation, "expiredInvitation"},
    {TovelErrorCode::futureInvitation, "futureInvitation"},
    {TovelErrorCode::wrongDevice, "wrongDevice"},
    {TovelErrorCode::replayedInvitation, "replayedInvitation"},
    {TovelErrorCode::revokedDevice, "revokedDevice"},
    {TovelErrorCode::notApproved, "notApproved"},
    {TovelErrorCode::staleDecision, "staleDecision"},
    {TovelErrorCode::invalidTransition, "invalidTransition"},
    {TovelErrorCode::staleObservation, "staleObservation"},
    {TovelErrorCode::storageUnavailable, "storageUnavailable"},
    {TovelErrorCode::corruptStorage, "corruptStorage"},
    {TovelErrorCode::unsafeStorage, "unsafeStorage"},
    {TovelErrorCode::keyUnavailable, "keyUnavailable"},
    {TovelErrorCode::invalidKey, "invalidKey"},
    {TovelErrorCode::foundationOnly, "foundationOnly"},
    {TovelErrorCode::wrongShop, "wrongShop"},
    {TovelErrorCode::wrongMember, "wrongMember"},
    {TovelErrorCode::deviceKeyReused, "deviceKeyReused"},
    {TovelErrorCode::cleanupRequired, "cleanupRequired"},
    {TovelErrorCode::restartRequired, "restartRequired"},
    {TovelErrorCode::componentApprovalRequired, "componentApprovalRequired"},
    {TovelErrorCode::componentActivationTimedOut, "componentActivationTimedOut"},
}}};

}  // namespace

std::string_view rawValue(TovelErrorCode errorCase) { return caseNames.nameOf(errorCase); }

std::optional<TovelError> TovelError::fromRawValue(std::string_view text) {
  if (const auto found = caseNames.valueOf(text)) return TovelError(*found);
  return std::nullopt;
}

// Hands out a bare pointer, so each name must end in a zero byte and outlive the error; the string
// literals in the table do both.
const char* TovelError::what() const noexcept { return caseNames.nameOf(case_).data(); }

nlohmann::json TovelError::toJson() const { return std::string(rawValue()); }

TovelError TovelError::fromJson(const nlohmann::json& value) {
  // Null is tested first because it is not a string either and would otherwise be reported as
  // typeMismatch instead of valueNotFound.
  if (value.is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, "expected a TovelError case name");
  if (!value.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "expected a TovelError case name");
  auto error = fromRawValue(value.get_ref<const std::string&>());
  if (!error) throw DecodingError(DecodingError::Kind::dataCorrupted, "not a TovelError case name");
  return *error;
}

std::ostream& operator<<(std::ostream& out, TovelErrorCode errorCase) { return out << rawValue(errorCase); }
std::ostream& operator<<(std::ostream& out, const TovelError& error) { return out << error.rawValue(); }

}  // namespace tovel
