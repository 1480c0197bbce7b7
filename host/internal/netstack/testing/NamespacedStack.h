#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "host/internal/netstack/Stack.h"
#include "host/internal/netstack/testing/KernelTunLink.h"
#include "host/testing/Netns.h"

namespace engine::netstack::testing {

// The two ends of a test link in one family: the kernel's address in the namespace
// and the stack's.
struct LinkFamily {
  const char* name;
  const char* kernel;
  const char* stack;
};
inline void PrintTo(const LinkFamily& family, std::ostream* out) { *out << family.name; }

// A namespace whose kernel reaches one user-space stack through a TUN device that
// carries both families' kernel addresses (IPv4 /24, IPv6 /64).
class NamespacedStack {
 public:
  NamespacedStack(const std::string& label, const LinkFamily& ipv4, const LinkFamily& ipv6,
                  const std::string& stackAddress);

  engine::testing::NetworkNamespace ns;
  std::shared_ptr<Stack> stack;
  std::unique_ptr<KernelTunLink> link;
};

}  // namespace engine::netstack::testing
