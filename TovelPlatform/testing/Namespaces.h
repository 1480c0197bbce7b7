#pragma once

#include <string>

#include "host/testing/Netns.h"

namespace tovel::platform::testing {

using engine::testing::NetworkNamespace;

// A veth interface `name` in the namespace, with its peer `peer` beside it; both up
// unless the peer is to stay down (then `name` is up without a carrier, not running).
inline void addVeth(const NetworkNamespace& ns, const std::string& name, const std::string& peer, bool peerUp = true) {
  ns.mustRun({"ip", "link", "add", name, "type", "veth", "peer", "name", peer});
  ns.mustRun({"ip", "link", "set", name, "up"});
  if (peerUp) ns.mustRun({"ip", "link", "set", peer, "up"});
}

inline void addAddress(const NetworkNamespace& ns, const std::string& name, const std::string& address) {
  ns.mustRun({"ip", "addr", "add", address, "dev", name});
}

// addVeth, then an address with its prefix ("10.0.0.20/24") on `name`.
inline void addLan(const NetworkNamespace& ns, const std::string& name, const std::string& peer,
                   const std::string& address, bool peerUp = true) {
  addVeth(ns, name, peer, peerUp);
  addAddress(ns, name, address);
}

}  // namespace tovel::platform::testing
