/*
 * Implements the C calls that start, stop, read and bump a tunnel. A start checks its arguments,
 * makes one of three transports (plain UDP, LAN or coordinated) and passes it with the TUN
 * descriptor to engine::startTunnel, whose result goes straight back to the caller. The other
 * calls find the tunnel by its handle in the process-wide HandleTables. Each body runs inside
 * engine::guarded, and those that return something give it the value to fall back on.
 */
#include <cstring>

#include "host/cmd/halcyra-tunnel-engine/CBoundary.h"
#include "host/cmd/halcyra-tunnel-engine/CoordinatedTransport.h"
#include "host/cmd/halcyra-tunnel-engine/EngineDocuments.h"
#include "host/cmd/halcyra-tunnel-engine/HandleTables.h"
#include "host/internal/traversal/LocalBind.h"
#include "host/cmd/halcyra-tunnel-engine/PublicStats.h"
#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"
#include "host/cmd/halcyra-tunnel-engine/TunnelStart.h"
#include "host/internal/wireguard/UdpBind.h"

namespace {

using engine::HandleTables;
using engine::StartFailure;

constexpr std::size_t maxSettingsBytes = 8192;
constexpr std::size_t maxCoordinationBytes = 8192;
// A LAN address text must be shorter than this.
constexpr std::size_t lanAddressBound = 64;

constexpr std::int32_t invalidArgument = engine::code(StartFailure::invalidArgument);

// The settings text when it is present and short enough.
std::optional<std::string_view> measuredSettings(const char* settings) {
  if (!settings) return std::nullopt;
  // Looks at no more than 8193 bytes, so text without an end is not read further: 8192 is
  // accepted, and 8193 means too long. The view points into the caller's text and holds no copy.
  const std::size_t length = strnlen(settings, maxSettingsBytes + 1);
  if (length > maxSettingsBytes) return std::nullopt;
  return std::string_view(settings, length);
}

}  // namespace

extern "C" int32_t zqTunnelStart(const char* settings, int32_t tunDescriptor) {
  return engine::guarded<int32_t>(invalidArgument, [&]() -> int32_t {
    const auto text = measuredSettings(settings);
    if (!text || tunDescriptor < 0) return invalidArgument;
    // Plain UDP has no path state to report, hence the null; zqTunnelPublicStats() then answers
    // "udp".
    return engine::startTunnel(*text, tunDescriptor, engine::wireguard::newStandardUdpBind(), nullptr);
  });
}

extern "C" int32_t zqTunnelStartLocal(const char* settings, int32_t tunDescriptor, const char* lanAddress,
                                      uint16_t port, uint32_t interfaceIndex) {
  return engine::guarded<int32_t>(invalidArgument, [&]() -> int32_t {
    const auto text = measuredSettings(settings);
    if (!text || !lanAddress || tunDescriptor < 0) return invalidArgument;
    // At most 63 characters pass: a result of 64 means that no end was found within the bound.
    const std::size_t addressLength = strnlen(lanAddress, lanAddressBound);
    if (addressLength >= lanAddressBound) return invalidArgument;
    auto bind = engine::traversal::newLocalBind({lanAddress, addressLength}, port, interfaceIndex);
    if (!bind) return invalidArgument;
    // The same object is passed twice, once to carry the packets and once as the path state that
    // the statistics read.
    return engine::startTunnel(*text, tunDescriptor, bind.value(), bind.value());
  });
}

extern "C" int32_t zqTunnelStartCoordinated(const char* settings, int32_t tunDescriptor, const char* coordination) {
  return engine::guarded<int32_t>(invalidArgument, [&]() -> int32_t {
    const auto text = measuredSettings(settings);
    if (!text || !coordination || tunDescriptor < 0) return invalidArgument;
    const std::size_t coordinationLength = strnlen(coordination, maxCoordinationBytes + 1);
    if (coordinationLength > maxCoordinationBytes) return invalidArgument;
    // The settings are passed along with the document because the keys in the two have to agree; a
    // mismatch gives no transport and so -1.
    auto bind = engine::coordinatedTransport(*text, {coordination, coordinationLength});
    if (!bind) return invalidArgument;
    return engine::startTunnel(*text, tunDescriptor, bind.value(), bind.value());
  });
}

extern "C" void zqTunnelStop(int32_t handle) {
  engine::guarded([&] { HandleTables::process().stopTunnel(handle); });
}

// Returns malloc'd text that the caller releases with free(), or null when the handle names no
// tunnel, the device's state cannot be read or the text cannot be made.
extern "C" char* zqTunnelPublicStats(int32_t handle) {
  return engine::guarded<char*>(nullptr, [&]() -> char* {
    const auto tunnel = HandleTables::process().tunnel(handle);
    if (!tunnel) return nullptr;
    const auto state = tunnel->device->ipcGet();
    if (!state) return nullptr;
    auto statistics = engine::publicStats(*state);
    statistics.transportState = tunnel->pathState ? tunnel->pathState->publicState() : "udp";
    const auto text = engine::tunnelStatisticsText(statistics);
    return text ? engine::mallocText(*text) : nullptr;
  });
}

extern "C" void zqTunnelBumpSockets(int32_t handle) {
  engine::guarded([&] {
    const auto tunnel = HandleTables::process().tunnel(handle);
    if (!tunnel) return;
    // A bump follows a change of the network: the remembered sources may be gone.
    tunnel->device->forgetEndpointSources();
    // The keepalive goes out only once the new sockets are open, and tells the peer the new source
    // address without waiting for other traffic. Peers without a current key pair are passed over.
    if (tunnel->device->bindUpdate()) tunnel->device->sendKeepalivesToPeersWithCurrentKeypair();
  });
}
