#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TovelCore/Session/TunnelProfile.h"

namespace tovel::provider {

// What the kernel still holds of tunnels, as the service checks it for itself.
class TunnelLeftovers {
 public:
  virtual ~TunnelLeftovers() = default;
  // Anything of a tunnel of the profile: a "utun" interface with its client address,
  // or a route through one to its destination. A check that cannot tell counts as
  // something left.
  virtual bool of(const TunnelProfile& profile) = 0;
  // Any "utun" interface besides the named one (this process's own tunnel, if it
  // holds one). An unreadable interface list counts as one.
  virtual bool otherInterfaces(const std::optional<std::string>& held) = 0;
};

std::shared_ptr<TunnelLeftovers> systemTunnelLeftovers();

}  // namespace tovel::provider
