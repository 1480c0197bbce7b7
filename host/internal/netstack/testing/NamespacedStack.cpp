/*
 * Builds a test link: opens a TUN device in the namespace, gives it an address in each family and
 * joins it to a new stack, whose link then owns the descriptor.
 */
#include "host/internal/netstack/testing/NamespacedStack.h"

#include <gtest/gtest.h>

namespace engine::netstack::testing {

NamespacedStack::NamespacedStack(const std::string& label, const LinkFamily& ipv4, const LinkFamily& ipv6,
                                 const std::string& stackAddress)
    : ns(label) {
  const std::string tun = engine::testing::NetworkNamespace::interfaceName(label);
  const int fd = ns.openTun(tun);
  EXPECT_GE(fd, 0);
  ns.mustRun({"ip", "addr", "add", std::string(ipv4.kernel) + "/24", "dev", tun});
  // nodad skips duplicate address detection, so the address is usable at once.
  ns.mustRun({"ip", "-6", "addr", "add", std::string(ipv6.kernel) + "/64", "dev", tun, "nodad"});
  stack = Stack::create(*common::IPAddress::parse(stackAddress));
  link = std::make_unique<KernelTunLink>(stack, fd);
}

}  // namespace engine::netstack::testing
