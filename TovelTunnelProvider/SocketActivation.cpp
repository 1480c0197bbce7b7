/*
 * Turns the count from sd_listen_fds into an empty descriptor, an error or the one socket handed
 * over, which is checked before the caller gets it.
 */
#include "TovelTunnelProvider/SocketActivation.h"

#include <cerrno>

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include "TovelCore/Foundation/ErrorChecks.h"

namespace tovel::provider {

halcyra::FileDescriptor takeActivationSocket() {
  // Also removes the variables and marks what was handed over close-on-exec.
  const int count = sd_listen_fds(1);
  // sd-daemon reports a failure as a negated errno; the sign is turned back here.
  if (count < 0) throwPosixError(-count);
  if (count == 0) return {};
  if (count != 1) throwPosixError(EINVAL);
  halcyra::FileDescriptor socket(SD_LISTEN_FDS_START);
  const int listening = sd_is_socket_unix(socket.get(), SOCK_STREAM, 1, nullptr, 0);
  if (listening < 0) throwPosixError(-listening);
  if (listening == 0) throwPosixError(ENOTSOCK);
  return socket;
}

}  // namespace tovel::provider
