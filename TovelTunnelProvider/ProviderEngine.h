#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovelTunnelProvider/TunnelNetworkSettings.h"

namespace tovel::provider {

// The engine's tunnel functions as the service uses them.
class ProviderEngine {
 public:
  virtual ~ProviderEngine() = default;
  // A positive handle, or the engine's negative start code.
  virtual std::int32_t start(const EngineTransport& transport, const std::string& settings, int tunDescriptor) = 0;
  // False when the engine still holds the tunnel afterwards, or did not let go of it
  // in time.
  virtual bool stop(std::int32_t handle) = 0;
  // The engine's statistics document; none for an unknown handle.
  virtual std::optional<nlohmann::json> statistics(std::int32_t handle) = 0;
};

// The engine linked into this program.
std::shared_ptr<ProviderEngine> linkedEngine();

}  // namespace tovel::provider
