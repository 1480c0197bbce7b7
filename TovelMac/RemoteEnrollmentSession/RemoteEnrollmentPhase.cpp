/*
 * Translates enrollment phases to and from text. Both directions and the stream operator use one
 * table, so a phase reads back from exactly the name it was written with.
 */
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentPhase.h"

#include "common/CaseNames.h"

namespace tovel {
namespace {

// A new phase needs a row here and a higher count. Changing a name makes text stored under the old
// one unreadable.
constexpr halcyra::CaseNames<RemoteEnrollmentPhase, 9> names{{{
    {RemoteEnrollmentPhase::idle, "idle"},
    {RemoteEnrollmentPhase::contacting, "contacting"},
    {RemoteEnrollmentPhase::connecting, "connecting"},
    {RemoteEnrollmentPhase::accountSetup, "accountSetup"},
    {RemoteEnrollmentPhase::submitting, "submitting"},
    {RemoteEnrollmentPhase::waitingApproval, "waitingApproval"},
    {RemoteEnrollmentPhase::approved, "approved"},
    {RemoteEnrollmentPhase::stopped, "stopped"},
    {RemoteEnrollmentPhase::failed, "failed"},
}}};

}  // namespace

std::string_view rawValue(RemoteEnrollmentPhase phase) { return names.nameOf(phase); }

std::optional<RemoteEnrollmentPhase> remoteEnrollmentPhase(std::string_view text) { return names.valueOf(text); }

std::ostream& operator<<(std::ostream& out, RemoteEnrollmentPhase phase) { return out << rawValue(phase); }

}  // namespace tovel
