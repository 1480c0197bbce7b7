/*
 * Gives a test process its own mounts and extra loopback addresses through system calls and the ip
 * program; enterPrivateMounts must succeed before bindMountOver, or the bind lands in the
 * namespace the process started in.
 */
#include "TovelMac/testing/PrivateMounts.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "host/testing/Netns.h"

namespace tovel::testsupport {

std::optional<std::string> enterPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare of the mount namespace: ") + std::strerror(errno);
  // A new namespace copies the mounts with their sharing, so without this recursive change a bind
  // on a shared mount would spread outside.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  return std::nullopt;
}

void bindMountOver(const std::string& source, const std::string& target) {
  ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << source << " over " << target << ": " << std::strerror(errno);
}

std::optional<std::string> addLoopbackAddresses(const std::vector<std::string>& addresses) {
  for (const auto& address : addresses) {
    if (engine::testing::runProgram({"ip", "addr", "add", address + "/32", "dev", "lo"}) != 0) {
      return "ip addr add " + address + " failed";
    }
  }
  return std::nullopt;
}

}  // namespace tovel::testsupport
