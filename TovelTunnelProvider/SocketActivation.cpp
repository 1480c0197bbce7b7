#include "TovelTunnelProvider/SocketActivation.h"

#include <cerrno>

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include "TovelCore/Foundation/Error.h"

namespace tovel::provider {
namespace {

[[noreturn]] void fail(int error) { throw PlatformError(posixErrorDomain, error); }

}  // namespace

halcyra::FileDescriptor takeActivationSocket() {
  // Also removes the variables and marks what was handed over close-on-exec.
  const int count = sd_listen_fds(1);
  if (count < 0) fail(-count);
  if (count == 0) return {};
  if (count != 1) fail(EINVAL);
  halcyra::FileDescriptor socket(SD_LISTEN_FDS_START);
  const int listening = sd_is_socket_unix(socket.get(), SOCK_STREAM, 1, nullptr, 0);
  if (listening < 0) fail(-listening);
  if (listening == 0) fail(ENOTSOCK);
  return socket;
}

}  // namespace tovel::provider
