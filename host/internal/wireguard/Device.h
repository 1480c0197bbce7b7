#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/internal/common/WorkTokens.h"
#include "host/internal/wireguard/Bind.h"
#include "host/internal/wireguard/Endpoint.h"
#include "host/internal/wireguard/Error.h"
#include "host/internal/wireguard/Logger.h"
#include "host/internal/wireguard/TunDevice.h"

namespace engine::common {
class MemorySoftLimit;
}

namespace engine::wireguard {

struct PeerStatistics {
  std::array<std::uint8_t, 32> publicKey{};
  std::optional<Endpoint> endpoint;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  // Wall-clock time of the last completed handshake; nullopt before the first.
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
};

struct DeviceOptions {
  // Handshake messages per second above which the device counts as under load and
  // asks initiators for a cookie round trip first.
  std::size_t underLoadHandshakesPerSecond = 128;
  // Threads of each direction of the data path (at least one): they take turns at
  // reading, and each seals or opens what it read. The process that runs tunnels has
  // two threads of work, hence the default.
  std::size_t workers = 2;
  // The threads of the data path and the timers take their turns of work from these;
  // the engine's own two by default.
  std::shared_ptr<common::WorkTokens> tokens = common::WorkTokens::engine();
  // Checked at each tick of the timer (none: no limit is checked).
  std::shared_ptr<common::MemorySoftLimit> memoryLimit;
};

// A WireGuard interface: cryptokey routing between a TUN device and a bind, with
// the standard timers. Thread-safe; every operation may be called from any thread.
class Device {
 public:
  // The device owns both; close() closes them. Nothing is opened before up().
  Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options = {});
  ~Device();  // closes
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies the lines of a configuration set ("key=value\n" each, no "set=1" line).
  // Keys: private_key, listen_port, fwmark, replace_peers, public_key, update_only,
  // remove, preshared_key, endpoint, persistent_keepalive_interval,
  // replace_allowed_ips, allowed_ip, protocol_version. Keys are lower-case hex.
  // Stops at the first bad line with Error::invalidArgument; earlier lines stay applied.
  Status ipcSet(std::string_view text);
  // The configuration and statistics in the configuration get format, ended by "errno=0".
  Result<std::string> ipcGet() const;

  // Opens the bind (on listen_port) and starts the data path and timers.
  Status up();
  // Closes the bind and stops sending; keys and peers stay.
  Status down();
  // Closes the TUN device and the bind and ends every thread. Idempotent.
  void close();
  bool isClosed() const;

  // Closes and reopens the bind on the same port (e.g. after a network change).
  Status bindUpdate();
  // An empty transport packet to every peer that has a current, usable keypair.
  void sendKeepalivesToPeersWithCurrentKeypair();
  // See ProtocolCore::forgetEndpointSources.
  void forgetEndpointSources();

  std::vector<PeerStatistics> statistics() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine::wireguard
