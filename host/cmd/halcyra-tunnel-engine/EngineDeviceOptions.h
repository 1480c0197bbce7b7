#pragma once

#include <memory>

#include "host/internal/common/MemorySoftLimit.h"
#include "host/internal/wireguard/Device.h"

namespace engine {

// The engine's soft limit on the memory of the process that loads it: 128 MiB of what
// the allocator holds from the system. One for the process, made on first use.
std::shared_ptr<common::MemorySoftLimit> engineMemoryLimit();

// What every WireGuard device the engine runs is given: the defaults, which take the
// engine's two threads of work, and its memory limit, which the device's timer checks.
wireguard::DeviceOptions engineDeviceOptions();

}  // namespace engine
