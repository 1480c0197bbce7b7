#pragma once

#include <string>

#include "host/testing/Netns.h"

namespace engine::testing {

// A veth pair from one namespace into another: the near side is named `nearSide` and
// gets `<network>.1/24`, the far side `<network>.2/24`. Returns the near side's name.
inline std::string joinLanAs(const NetworkNamespace& near, const NetworkNamespace& far, const std::string& nearSide,
                             const std::string& network, bool nearUp = true) {
  const std::string farSide = NetworkNamespace::interfaceName("pe");
  near.mustRun({"ip", "link", "add", nearSide, "type", "veth", "peer", "name", farSide, "netns", far.name()});
  near.mustRun({"ip", "addr", "add", network + ".1/24", "dev", nearSide});
  far.mustRun({"ip", "addr", "add", network + ".2/24", "dev", farSide});
  far.mustRun({"ip", "link", "set", farSide, "up"});
  if (nearUp) near.mustRun({"ip", "link", "set", nearSide, "up"});
  return nearSide;
}

// The same with a near side named after `label`, unique to this process.
inline std::string joinLan(const NetworkNamespace& near, const NetworkNamespace& far, const std::string& label,
                           const std::string& network, bool nearUp = true) {
  return joinLanAs(near, far, NetworkNamespace::interfaceName(label), network, nearUp);
}

}  // namespace engine::testing
