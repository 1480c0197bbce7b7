/*
 * Converts connection phases to and from their case names in text, JSON and stream output, with
 * one table behind both directions so that writing and reading can't drift apart.
 */
#include "TovelCore/Session/ConnectionPhase.h"

#include "TovelCore/Foundation/CaseNames.h"

namespace tovel {
namespace {

// The count is part of the type, so a new phase needs both a row here and a larger number.
constexpr CaseNames<ConnectionPhase, 10> names{{{
    {ConnectionPhase::unpaired, "unpaired"},
    {ConnectionPhase::awaitingApproval, "awaitingApproval"},
    {ConnectionPhase::disconnected, "disconnected"},
    {ConnectionPhase::connecting, "connecting"},
    {ConnectionPhase::checkingService, "checkingService"},
    {ConnectionPhase::signInRequired, "signInRequired"},
    {ConnectionPhase::ready, "ready"},
    {ConnectionPhase::disconnecting, "disconnecting"},
    {ConnectionPhase::revoked, "revoked"},
    {ConnectionPhase::failed, "failed"},
}}};

}  // namespace

std::string_view rawValue(ConnectionPhase phase) { return names.nameOf(phase); }
std::optional<ConnectionPhase> connectionPhaseFromRawValue(std::string_view text) { return names.valueOf(text); }
nlohmann::json toJson(ConnectionPhase phase) { return names.toJson(phase); }
ConnectionPhase connectionPhaseFromJson(const nlohmann::json& value) { return names.fromJson(value, "phase"); }
// Prints the text that rawValue gives, so logs and test messages show the same names as the JSON.
std::ostream& operator<<(std::ostream& out, ConnectionPhase phase) { return out << rawValue(phase); }

}  // namespace tovel
