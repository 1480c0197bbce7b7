#pragma once

#include <optional>
#include <vector>

#include <sys/types.h>

namespace tovel::provider {

// The supplementary groups of the process at the other end of a Unix stream socket, as
// the kernel recorded them when it connected (SO_PEERGROUPS); none when they cannot be
// read. A group that the process joins or leaves later does not change them.
std::optional<std::vector<gid_t>> peerGroups(int socket);

}  // namespace tovel::provider
