/*
 * Builds the device options that tie each device to one shared memory limit.
 */
#include "host/cmd/halcyra-tunnel-engine/EngineDeviceOptions.h"

namespace engine {
namespace {

constexpr std::size_t memoryLimitBytes = 134217728;

}  // namespace

std::shared_ptr<common::MemorySoftLimit> engineMemoryLimit() {
  // A local static is initialized once even when threads race to the first call, so they all share
  // this object.
  static const auto limit = std::make_shared<common::MemorySoftLimit>(memoryLimitBytes);
  return limit;
}

wireguard::DeviceOptions engineDeviceOptions() {
  wireguard::DeviceOptions options;
  options.memoryLimit = engineMemoryLimit();
  return options;
}

}  // namespace engine
