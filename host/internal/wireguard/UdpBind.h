#pragma once

#include <memory>

#include "host/internal/wireguard/Bind.h"

namespace engine::wireguard {

// The standard bind: one IPv4 and one IPv6 UDP socket on the same port (either may be
// missing when the host lacks that family), batched with recvmmsg/sendmmsg, answering
// from the local address each peer last wrote to.
std::shared_ptr<Bind> newStandardUdpBind();

}  // namespace engine::wireguard
