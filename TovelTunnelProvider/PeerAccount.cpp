#include "TovelTunnelProvider/PeerAccount.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileDescriptor.h"
#include "common/ProcessDescriptor.h"

namespace tovel::provider {
namespace {

using halcyra::FileDescriptor;

// Newer than the headers of the oldest system we build on.
constexpr int peerPidfdOption = 77;                        // SO_PEERPIDFD, Linux 6.5
constexpr unsigned long getUserNamespace = _IO(0xFF, 9);   // PIDFD_GET_USER_NAMESPACE, Linux 6.11
// The kernel makes no user namespace below this level (ENOSPC, before Linux 4.9 EUSERS);
// the initial one is 0.
constexpr int deepestUserNamespaceLevel = 33;

// While the process lives its pid names no other: what was opened by the pid before this
// answered yes was the process's own. A pidfd turns readable once its process has ended.
bool alive(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return halcyra::retryOnInterrupt([&] { return ::poll(&ended, 1, 0); }) == 0;
}

FileDescriptor userNamespaceOf(int pidfd, pid_t pid) {
  const int found = ::ioctl(pidfd, getUserNamespace, 0);
  if (found >= 0) return FileDescriptor(found);
  if (errno != ENOTTY && errno != EINVAL) return {};
  const auto path = "/proc/" + std::to_string(pid) + "/ns/user";
  return FileDescriptor(halcyra::retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
}

// What PIDFD_GET_INFO (Linux 6.13) tells of a process, in its first version.
struct ProcessInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupid = 0;
  std::uint32_t pid = 0;
  std::uint32_t tgid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t ruid = 0;
  std::uint32_t rgid = 0;
  std::uint32_t euid = 0;
  std::uint32_t egid = 0;
  std::uint32_t suid = 0;
  std::uint32_t sgid = 0;
  std::uint32_t fsuid = 0;
  std::uint32_t fsgid = 0;
  std::int32_t exitCode = 0;
};
static_assert(sizeof(ProcessInfo) == 64);
constexpr unsigned long getProcessInfo = _IOWR(0xFF, 11, ProcessInfo);
constexpr std::uint64_t processInfoCredentials = 1 << 1;

// The effective uid, as this process's namespace sees it. Its cost is the same for every
// caller: never from /proc/PID/status, which the kernel formats whole, the process's group
// list included, for any read of it.
std::optional<uid_t> effectiveUidOf(int pidfd, pid_t pid) {
  ProcessInfo info;
  info.mask = processInfoCredentials;
  if (::ioctl(pidfd, getProcessInfo, &info) == 0) {
    if (!(info.mask & processInfoCredentials)) return std::nullopt;
    return info.euid;
  }
  if (errno != ENOTTY && errno != EINVAL) return std::nullopt;
  // Older kernels: /proc/PID belongs to the effective uid of a process that may dump its
  // core, and to root for one that may not, which then is not told apart.
  const auto path = "/proc/" + std::to_string(pid);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

struct NamespaceIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const NamespaceIdentity&) const = default;
};

std::optional<NamespaceIdentity> identityOf(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return NamespaceIdentity{status.st_dev, status.st_ino};
}

const std::optional<NamespaceIdentity>& ownNamespace() {
  static const auto own = [] {
    FileDescriptor self(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
    return self ? identityOf(self.get()) : std::nullopt;
  }();
  return own;
}

// The owner of the namespace just below ours on the way up from the process's own.
std::optional<uid_t> accountIn(FileDescriptor space, uid_t uid) {
  const auto& own = ownNamespace();
  if (!own) return std::nullopt;
  if (identityOf(space.get()) == own) return uid;
  for (int level = 0; level < deepestUserNamespaceLevel; ++level) {
    FileDescriptor parent(::ioctl(space.get(), NS_GET_PARENT));
    if (!parent) {
      // Not below ours: the kernel has already told its uid in our terms.
      return errno == EPERM ? std::optional(uid) : std::nullopt;
    }
    const auto parentIdentity = identityOf(parent.get());
    if (!parentIdentity) return std::nullopt;
    if (*parentIdentity == *own) {
      uid_t owner = 0;
      if (::ioctl(space.get(), NS_GET_OWNER_UID, &owner) != 0) return std::nullopt;
      return owner == 0 ? rootNamespacesAccount : owner;
    }
    space = std::move(parent);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> accountOf(const PeerCredentials& peer, int pidfd) {
  if (peer.pid <= 0) return std::nullopt;
  FileDescriptor opened;
  if (pidfd < 0) {
    opened = halcyra::openProcessDescriptor(peer.pid);
    if (!opened) return std::nullopt;
    pidfd = opened.get();
  }
  auto space = userNamespaceOf(pidfd, peer.pid);
  if (!space) return std::nullopt;
  // A pid that another process has taken since shows another uid, or no life left.
  if (effectiveUidOf(pidfd, peer.pid) != peer.uid || !alive(pidfd)) return std::nullopt;
  return accountIn(std::move(space), peer.uid);
}

std::optional<uid_t> peerAccount(int socket) {
  const auto peer = peerCredentials(socket);
  if (!peer) return std::nullopt;
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, peerPidfdOption, &pidfd, &size) != 0) {
    if (errno != ENOPROTOOPT) return std::nullopt;
    pidfd = -1;
  }
  const FileDescriptor owned(pidfd);
  return accountOf(*peer, pidfd);
}

}  // namespace tovel::provider
