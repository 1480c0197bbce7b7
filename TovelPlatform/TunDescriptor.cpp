/*
 * Finds a TUN descriptor by walking the process's own list in /proc/self/fd: a descriptor counts
 * when its link names the TUN device and the kernel reports an attached interface with the wanted
 * prefix. The result is not duplicated, so it still belongs to whoever opened it.
 */
#include "TovelPlatform/TunDescriptor.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tovel::platform {
namespace {

bool isTunDevice(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[32] = {};
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  // readlink adds no terminator, so its length bounds the view.
  return length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == "/dev/net/tun";
}

// The interface a TUN descriptor is attached to; empty while it is attached to none.
std::string attachedInterface(int fd) {
  ifreq request;
  std::memset(&request, 0, sizeof request);
  if (::ioctl(fd, TUNGETIFF, &request) != 0) return {};
  return std::string(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
}

}  // namespace

int findTunDescriptor(const char* prefix) {
  if (prefix == nullptr || *prefix == '\0') return -1;
  const std::string_view wanted(prefix);
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return -1;
  const int listing = ::dirfd(descriptors);
  int found = -1;
  while (const dirent* entry = ::readdir(descriptors)) {
    const std::string_view name(entry->d_name);
    int fd = -1;
    const auto parsed = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Skips "." and "..", which are no numbers, and the descriptor that opendir itself holds.
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || fd == listing) continue;
    // No listing order is relied on: once 9 is found, 12 is skipped but 5 is still tried.
    if (found != -1 && fd > found) continue;
    if (isTunDevice(fd) && std::string_view(attachedInterface(fd)).starts_with(wanted)) found = fd;
  }
  ::closedir(descriptors);
  return found;
}

int findUtunSocket() { return findTunDescriptor("utun"); }

}  // namespace tovel::platform
