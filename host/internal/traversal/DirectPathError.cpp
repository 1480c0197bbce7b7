/*
 * Maps each DirectPathError to its fixed word; the returned views refer to string literals, so
 * they stay valid for the whole run of the program.
 */
#include "host/internal/traversal/DirectPathError.h"

namespace engine::traversal {

std::string_view errorWord(DirectPathError error) {
  // There is no default branch, so a compiler that warns about unhandled enumerators can point out
  // a new error without a word.
  switch (error) {
    case DirectPathError::invalidOrExpiredConnectionCode: return "invalid_or_expired_connection_code";
    case DirectPathError::directAgentUnavailable: return "direct_agent_unavailable";
    case DirectPathError::directCandidateGatherTimeout: return "direct_candidate_gather_timeout";
    case DirectPathError::noPublicIpv4CandidateUdpOrStunUnavailable:
      return "no_public_ipv4_candidate_udp_or_stun_unavailable";
    case DirectPathError::directStunServersUnavailable: return "direct_stun_servers_unavailable";
    case DirectPathError::directUdpSocketUnavailable: return "direct_udp_socket_unavailable";
    case DirectPathError::directPublicMappingUnavailable: return "direct_public_mapping_unavailable";
    case DirectPathError::directPublicMappingChanged: return "direct_public_mapping_changed";
    case DirectPathError::directIpv4PathNotEstablished: return "direct_ipv4_path_not_established";
    case DirectPathError::directPathNotSelected: return "direct_path_not_selected";
    case DirectPathError::relayOrNonIpv4PathRefused: return "relay_or_non_ipv4_path_refused";
    case DirectPathError::nonPublicRemotePathRefused: return "non_public_remote_path_refused";
  }
  // Reached when the value matches no enumerator, for example after a cast from an integer; it
  // shares the word of directAgentUnavailable.
  return "direct_agent_unavailable";
}

}  // namespace engine::traversal
