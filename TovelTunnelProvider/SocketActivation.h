#pragma once

#include "common/FileDescriptor.h"

namespace tovel::provider {

// The listening socket that systemd handed over (sd_listen_fds: LISTEN_PID names this
// process and LISTEN_FDS counts the descriptors from 3). An invalid descriptor when none
// was handed over. Throws PlatformError in the POSIX domain when what was handed over is
// not exactly one listening Unix stream socket. The variables are removed either way, so
// that no child takes the socket for its own.
halcyra::FileDescriptor takeActivationSocket();

}  // namespace tovel::provider
