/*
 * Reads the list into room for 32 groups, and asks again with the size the kernel reports when
 * that is too small.
 */
#include "TovelTunnelProvider/PeerGroups.h"

#include <cerrno>

#include <sys/socket.h>

namespace tovel::provider {

std::optional<std::vector<gid_t>> peerGroups(int socket) {
  std::vector<gid_t> groups(32);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    // The kernel says how much room the list needs.
    if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) return std::nullopt;
    // Each retry is larger: 40 groups report 160 bytes against 128, giving 40 entries.
    groups.resize(size / sizeof(gid_t));
  }
}

}  // namespace tovel::provider
