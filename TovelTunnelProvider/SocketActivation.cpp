#include "TovelTunnelProvider/SocketActivation.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TovelCore/Foundation/Error.h"

namespace tovel::provider {
namespace {

constexpr int firstHandedDescriptor = 3;

[[noreturn]] void fail(int error) { throw PlatformError(posixErrorDomain, error); }

// A whole decimal number, or -1.
long long numberIn(const char* text) {
  if (!text || !*text) return -1;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  return errno == 0 && *end == '\0' && value >= 0 ? value : -1;
}

int socketOption(int descriptor, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  return ::getsockopt(descriptor, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

}  // namespace

halcyra::FileDescriptor takeActivationSocket() {
  const long long pid = numberIn(std::getenv("LISTEN_PID"));
  const long long count = numberIn(std::getenv("LISTEN_FDS"));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Meant for another process (our parent's, passed down): not ours to take.
  if (pid != static_cast<long long>(::getpid()) || count <= 0) return {};
  if (count != 1) fail(EINVAL);
  halcyra::FileDescriptor socket(firstHandedDescriptor);
  if (::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0) fail(errno);
  if (socketOption(socket.get(), SO_DOMAIN) != AF_UNIX || socketOption(socket.get(), SO_TYPE) != SOCK_STREAM ||
      socketOption(socket.get(), SO_ACCEPTCONN) != 1) {
    fail(ENOTSOCK);
  }
  return socket;
}

}  // namespace tovel::provider
