/*
 * Brings up a WireGuard device on a copy of the caller's TUN descriptor and hands the resulting
 * tunnel, or a failure code, to the process-wide handle table. The table receives the build as a
 * callback. Inside it, ownership moves step by step from raw descriptor to TUN object to device,
 * and each failure undoes what has been acquired so far.
 */
#include "host/cmd/halcyra-tunnel-engine/TunnelStart.h"

#include <fcntl.h>
#include <unistd.h>

#include "host/cmd/halcyra-tunnel-engine/EngineDeviceOptions.h"
#include "host/cmd/halcyra-tunnel-engine/HandleTables.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/Logger.h"

namespace engine {
namespace {

std::variant<Tunnel, StartFailure> buildTunnel(std::string_view settings, int tunDescriptor,
                                               std::shared_ptr<wireguard::Bind> bind,
                                               std::shared_ptr<traversal::PathStateSource> pathState) {
  // The copy lets the engine close its descriptor without closing the caller's. O_NONBLOCK belongs
  // to the open file that both share, so the caller's descriptor becomes non-blocking too.
  const int duplicate = ::fcntl(tunDescriptor, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return StartFailure::descriptorUnusable;
  const int flags = ::fcntl(duplicate, F_GETFL);
  if (flags < 0 || ::fcntl(duplicate, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(duplicate);
    return StartFailure::descriptorUnusable;
  }

  auto tun = wireguard::createTunFromFd(duplicate);
  if (!tun) {
    ::close(duplicate);
    return StartFailure::tunUnavailable;
  }

  auto device = std::make_shared<wireguard::Device>(std::move(*tun), std::move(bind), wireguard::Logger::discard(),
                                                    engineDeviceOptions());
  // Settings go in before the device comes up. From here device->close() is the cleanup, since the
  // TUN has moved into the device.
  if (!device->ipcSet(settings)) {
    device->close();
    return StartFailure::settingsRefused;
  }
  if (!device->up()) {
    device->close();
    return StartFailure::upFailed;
  }
  return Tunnel{std::move(device), std::move(pathState)};
}

}  // namespace

std::int32_t startTunnel(std::string_view settings, int tunDescriptor, std::shared_ptr<wireguard::Bind> bind,
                         std::shared_ptr<traversal::PathStateSource> pathState) {
  // A transport built for a start that turns out busy is dropped unopened.
  return HandleTables::process().startTunnel(
      [&] { return buildTunnel(settings, tunDescriptor, std::move(bind), std::move(pathState)); });
}

}  // namespace engine
