#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "host/internal/traversal/PathStateSource.h"
#include "host/internal/wireguard/Bind.h"

namespace engine {

// Runs WireGuard on a duplicate of the caller's TUN descriptor over the given transport,
// and stores it under the next handle. The handle, or a start failure code (-2 to -6).
// pathState is the transport itself when it reports path states, else null.
std::int32_t startTunnel(std::string_view settings, int tunDescriptor, std::shared_ptr<wireguard::Bind> bind,
                         std::shared_ptr<traversal::PathStateSource> pathState);

}  // namespace engine
