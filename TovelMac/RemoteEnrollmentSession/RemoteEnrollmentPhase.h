#pragma once

#include <optional>
#include <ostream>
#include <string_view>

namespace tovel {

// Where a remote setup stands; stored and shown as the case name.
enum class RemoteEnrollmentPhase {
  idle,             // created; no attempt has begun
  contacting,       // claiming and polling the coordination service
  connecting,       // a setup offer arrived; the bootstrap tunnel opens, onboarding is asked
  accountSetup,     // the shop waits for the account password
  submitting,       // the account request is on its way
  waitingApproval,  // the shop holds the request; the claim is repeated
  approved,         // the approval was handed over
  stopped,          // paused
  failed,           // ended with an error sentence
};

std::string_view rawValue(RemoteEnrollmentPhase phase);
// Exactly a case name; any other text gives none.
std::optional<RemoteEnrollmentPhase> remoteEnrollmentPhase(std::string_view text);

std::ostream& operator<<(std::ostream& out, RemoteEnrollmentPhase phase);

}  // namespace tovel
