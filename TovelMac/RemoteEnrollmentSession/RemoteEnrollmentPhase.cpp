#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentPhase.h"

#include <array>
#include <utility>

namespace tovel {
namespace {

constexpr std::array<std::pair<RemoteEnrollmentPhase, std::string_view>, 9> names{{
    {RemoteEnrollmentPhase::idle, "idle"},
    {RemoteEnrollmentPhase::contacting, "contacting"},
    {RemoteEnrollmentPhase::connecting, "connecting"},
    {RemoteEnrollmentPhase::accountSetup, "accountSetup"},
    {RemoteEnrollmentPhase::submitting, "submitting"},
    {RemoteEnrollmentPhase::waitingApproval, "waitingApproval"},
    {RemoteEnrollmentPhase::approved, "approved"},
    {RemoteEnrollmentPhase::stopped, "stopped"},
    {RemoteEnrollmentPhase::failed, "failed"},
}};

}  // namespace

std::string_view rawValue(RemoteEnrollmentPhase phase) {
  for (const auto& [value, name] : names) {
    if (value == phase) return name;
  }
  return {};
}

std::optional<RemoteEnrollmentPhase> remoteEnrollmentPhase(std::string_view text) {
  for (const auto& [value, name] : names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, RemoteEnrollmentPhase phase) { return out << rawValue(phase); }

}  // namespace tovel
