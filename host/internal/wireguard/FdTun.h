#pragma once

#include <memory>

#include "host/internal/wireguard/Error.h"
#include "host/internal/wireguard/TunDevice.h"

namespace engine::wireguard {

// A TUN device on an open descriptor, which it takes over (close() closes it).
// The engine's contract: descriptors are opened with IFF_TUN|IFF_NO_PI, so packets are
// raw IP. TUNGETIFF must report IFF_TUN (a pipe or a TAP device is refused); when it
// reports no IFF_NO_PI the 4-byte packet-information header is written and stripped.
// With IFF_VNET_HDR each packet comes behind a virtio header: the TUN asks for
// checksum and TCP segmentation offloads, cuts super-packets it reads into segments
// and writes TCP segments of one flow coalesced (TunOffload.h); IFF_VNET_HDR without
// IFF_NO_PI is refused. The descriptor may be non-blocking; reads wait with poll().
Result<std::shared_ptr<TunDevice>> createTunFromFd(int fd);

}  // namespace engine::wireguard
