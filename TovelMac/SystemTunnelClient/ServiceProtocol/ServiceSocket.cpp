/*
 * Connects to a Unix socket by path and asks the kernel who is at the other end of one, reporting
 * failure through an empty result instead of an exception.
 */
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

namespace tovel {

std::optional<PeerCredentials> peerCredentials(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

halcyra::FileDescriptor connectUnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the closing NUL, which the zeroed address supplies: 107 bytes at
  // most in Linux's 108. No system call has failed here, so errno is set by hand.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  halcyra::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  const int result = halcyra::retryOnInterrupt(
      [&] { return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); });
  if (result != 0) {
    socket.reset();
    return {};
  }
  return socket;
}

}  // namespace tovel
