#pragma once

#include <memory>
#include <string>

#include "TovelTunnelProvider/TunnelNetworkSettings.h"

namespace tovel::provider {

// One tunnel interface with its address, MTU and routes. Destroying it closes the
// descriptor, which removes the interface and everything on it.
class TunnelInterface {
 public:
  virtual ~TunnelInterface() = default;
  virtual int descriptor() const = 0;
  virtual const std::string& name() const = 0;
};

// Makes tunnel interfaces.
class TunnelNetwork {
 public:
  virtual ~TunnelNetwork() = default;
  // A TUN device "utun<n>" (raw IP, no packet information), up with the MTU, the
  // address and the routes of the settings; the platform's error when any step fails,
  // with nothing left behind.
  virtual std::unique_ptr<TunnelInterface> open(const TunnelNetworkSettings& settings) = 0;
};

std::shared_ptr<TunnelNetwork> systemTunnelNetwork();

}  // namespace tovel::provider
