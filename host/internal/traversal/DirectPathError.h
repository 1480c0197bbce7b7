#pragma once

#include <string_view>

namespace engine::traversal {

// The failures of the direct path; each has one fixed error word and no detail.
enum class DirectPathError {
  invalidOrExpiredConnectionCode,
  directAgentUnavailable,
  directCandidateGatherTimeout,
  noPublicIpv4CandidateUdpOrStunUnavailable,
  directStunServersUnavailable,
  directUdpSocketUnavailable,
  directPublicMappingUnavailable,
  directPublicMappingChanged,
  directIpv4PathNotEstablished,
  directPathNotSelected,
  relayOrNonIpv4PathRefused,
  nonPublicRemotePathRefused,
};

std::string_view errorWord(DirectPathError error);

}  // namespace engine::traversal
