#include "TovelPlatform/TunDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelPlatform/testing/Namespaces.h"

namespace tovel::platform {
namespace {

using testing::NetworkNamespace;

TEST(TunDescriptor, FindsTheTunDescriptorOfAnInterfaceByItsNamePrefix) {
  EXPECT_EQ(findTunDescriptor(nullptr), -1);
  EXPECT_EQ(findTunDescriptor(""), -1);
  if (auto why = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *why;
  NetworkNamespace ns("tunfd");
  EXPECT_EQ(findUtunSocket(), -1) << "no TUN descriptor yet";

  // Open but attached to no interface: not the tunnel's.
  const int unattached = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(unattached, 0);
  const int other = ns.openTun("tv0");
  ASSERT_GE(other, 0);
  EXPECT_EQ(findUtunSocket(), -1);

  const int tunnel = ns.openTun("utun4");
  ASSERT_GE(tunnel, 0);
  EXPECT_EQ(findUtunSocket(), tunnel);
  EXPECT_EQ(findTunDescriptor("utun4"), tunnel);
  EXPECT_EQ(findTunDescriptor("tv"), other);
  EXPECT_EQ(findTunDescriptor("utun5"), -1);

  // A plain file is no TUN device, even one that holds its name.
  const int plain = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ::close(tunnel);
  EXPECT_EQ(findUtunSocket(), -1);
  ::close(plain);
  ::close(other);
  ::close(unattached);
}

}  // namespace
}  // namespace tovel::platform
