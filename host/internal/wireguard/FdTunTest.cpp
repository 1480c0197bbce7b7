#include "host/internal/wireguard/FdTun.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace engine::wireguard {
namespace {

// A working TUN is exercised by the namespace tests; here only what must be refused.
TEST(FdTunTest, RefusesDescriptorsThatAreNotTunDevices) {
  EXPECT_FALSE(createTunFromFd(-1));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto tun = createTunFromFd(fds[0]);
  ASSERT_FALSE(tun);
  EXPECT_EQ(tun.error().code(), ErrorCode::invalidArgument);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace engine::wireguard
