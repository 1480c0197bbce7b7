#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "common/FileDescriptor.h"

namespace tovel {

// Where the tunnel service listens on an installed system: a root-owned directory, so
// that no other user can stand in for the service.
inline constexpr const char* defaultTunnelServiceSocket = "/run/halcyra-tovel/tunneld.sock";

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The kernel's record of the process at the other end of a Unix stream socket
// (SO_PEERCRED), taken when it connected or listened; none when it cannot be read.
std::optional<PeerCredentials> peerCredentials(int socket);

// A blocking, close-on-exec stream socket connected to the path; an invalid descriptor
// (errno kept) when nothing listens there.
halcyra::FileDescriptor connectUnixSocket(const std::string& path);

}  // namespace tovel
