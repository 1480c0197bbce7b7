#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TovelCore/Session/TunnelProfile.h"
#include "common/Bytes.h"

namespace tovel::provider {

struct IpPrefix {
  std::string address;  // a literal
  std::uint8_t length = 0;
  bool ipv4 = true;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// How the engine carries the tunnel's packets.
struct UdpTransport {
  std::string endpointHost;  // a literal or a host name, resolved at start
  std::uint16_t port = 0;
  friend bool operator==(const UdpTransport&, const UdpTransport&) = default;
};
struct LanTransport {
  std::string lanAddress;
  std::uint16_t port = 0;
  std::uint32_t interfaceIndex = 0;
  friend bool operator==(const LanTransport&, const LanTransport&) = default;
};
struct CoordinatedTransport {
  std::string coordination;  // the engine's coordination document
  friend bool operator==(const CoordinatedTransport&, const CoordinatedTransport&) = default;
};
using EngineTransport = std::variant<UdpTransport, LanTransport, CoordinatedTransport>;

// What a tunnel needs of the system and of the engine, taken from a tunnel profile and
// nothing else. The profile must have passed validation: the addresses and the route
// it names are then the shop's signed ones.
struct TunnelNetworkSettings {
  static constexpr std::uint32_t mtu = 1420;
  static constexpr int keepaliveSeconds = 25;

  IpPrefix interfaceAddress;     // this device's tunnel address, a host prefix
  std::vector<IpPrefix> routes;  // through the tunnel
  halcyra::Bytes hostPublicKey;  // 32 bytes
  EngineTransport transport;

  // A LAN interface index means the LAN-bound socket towards the shop's destination on
  // its WireGuard port; else a setup naming a coordination service means the managed
  // transport; else plain UDP to the signed endpoint. invalidConfiguration for a
  // profile that does not yield settings.
  static TunnelNetworkSettings from(const TunnelProfile& validatedProfile);
};

// The engine's WireGuard lines for the settings and the 32-byte device key. The caller
// wipes the text once the engine has it. `endpoint` is the resolved "address:port" for
// the two transports that send to one, and is not written for the managed transport.
std::string wireGuardSettingsText(halcyra::ByteSpan privateKey, const TunnelNetworkSettings& settings,
                                  const std::optional<std::string>& endpoint);

}  // namespace tovel::provider
