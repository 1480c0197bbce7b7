// WireGuard to wireguard-go over the HTTPS relay of the test shop against the same over a
// plain UDP path, across the NAT network: TCP echo throughput and ping round trips, in
// one run. Run by tools/bench; needs root and /dev/net/tun.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "host/internal/connector/ManagedTransport.h"
#include "host/internal/traversal/testing/ShopWorld.h"
#include "common/Hex.h"
#include "common/testing/ToolArguments.h"
#include "host/internal/wireguard/UdpBind.h"
#include "host/internal/wireguard/X25519.h"
#include "host/testing/ScopedEnv.h"

namespace engine::connector {
namespace {

using namespace std::chrono_literals;
using traversal::testing::ShopWorld;

struct Figures {
  double megabytesPerSecond = 0;  // each way, through the echo
  double roundTripMs = 0;         // ping's average
};

// A warm tunnel: an echo of `bytes` timed, then twenty pings.
std::optional<Figures> measure(ShopWorld& world, std::size_t bytes) {
  // This ping runs before the clock starts, so that setting up the tunnel does not count towards
  // the echo time.
  if (!world.ping()) return std::nullopt;
  const auto began = std::chrono::steady_clock::now();
  if (!world.echo(bytes)) return std::nullopt;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  std::string output;
  world.net.inner->run({"ping", "-q", "-c", "20", "-i", "0.2", "10.66.0.1"}, &output);
  std::smatch found;
  // ping ends with a line such as "rtt min/avg/max/mdev = 0.321/0.456/0.789/0.050 ms", from which
  // the group takes 0.456. Without any reply there are no such figures, and the measurement fails.
  if (!std::regex_search(output, found, std::regex(R"(= [0-9.]+/([0-9.]+)/)"))) return std::nullopt;
  // Megabytes are millions of bytes here: the default of 16 << 20 is 16777216 bytes, so an echo
  // that takes 2 s gives 8.4 MB/s.
  return Figures{static_cast<double>(bytes) / 1e6 / took.count(), std::stod(found[1])};
}

// Polls up to 3000 times with 10 ms between, about 30 s in all. The final comparison reads the
// state afresh after the loop.
bool waitFor(const traversal::PathStateSource& source, const std::string& word) {
  for (int i = 0; i < 3000 && source.publicState() != word; ++i) std::this_thread::sleep_for(10ms);
  return source.publicState() == word;
}

int run(std::size_t bytes) {
  if (const auto reason = engine::testing::netnsUnavailableReason()) {
    std::cerr << *reason << "\n";
    return 1;
  }
  ShopWorld world;
  if (!world.start()) return 1;
  engine::testing::ScopedEnv caFile("SSL_CERT_FILE", world.pki.caPem().c_str());
  engine::testing::ScopedEnv noProxy("https_proxy", nullptr);

  // The direct path is closed before the bind exists, and measuring waits for the relay state
  // below, so that the first figures belong to the relay and not to a direct connection.
  world.blockDirectPath();
  ManagedTransportSettings settings;
  settings.bind.fallback.directLimitWithRelay = 1000ms;
  settings.bind.gather = world.gather();
  auto relayed = world.inside([&]() -> common::Result<std::shared_ptr<traversal::IntroductionBind>> {
    return newManagedTransportBind(ShopWorld::origin, world.signer.rootKey(), world.deviceKey.span(), world.identity,
                                   settings);
  });
  if (!relayed) return 1;
  auto device = world.startDevice(relayed.value());
  if (!device || !waitFor(*relayed.value(), "https-relay-ready")) return 1;
  const auto relay = measure(world, bytes);
  // The relayed device is closed before the plain one starts, so the two do not compete. A failed
  // relay measurement is reported only after both paths have run.
  device->close();
  world.unblockDirectPath();

  auto plain = world.startDevice(wireguard::newStandardUdpBind());
  if (!plain) return 1;
  // In WireGuard's configuration protocol public_key selects the peer that the following lines
  // change, so it must come before endpoint. Keys are written there in hexadecimal, unlike the
  // base64 of the wg tool.
  if (!plain->ipcSet("public_key=" + halcyra::lowerHex(*wireguard::x25519::publicKey(world.hostKey)) +
                     "\nendpoint=" + ShopWorld::shopAddress + ":" + std::to_string(ShopWorld::wireguardPort) + "\n")) {
    return 1;
  }
  const auto udp = measure(world, bytes);
  plain->close();
  if (!relay || !udp) {
    std::cerr << "a transfer failed\n";
    return 1;
  }
  std::printf("| path | echo throughput (each way) | ping round trip |\n|---|---|---|\n");
  std::printf("| HTTPS relay | %.1f MB/s | %.2f ms |\n", relay->megabytesPerSecond, relay->roundTripMs);
  std::printf("| plain UDP | %.1f MB/s | %.2f ms |\n", udp->megabytesPerSecond, udp->roundTripMs);
  return 0;
}

}  // namespace
}  // namespace engine::connector

int main(int argc, char** argv) {
  const halcyra::ToolArguments arguments(argc, argv, "relay-comparison [megabytes echoed, 1 to 1024, 16]", 1);
  // The shift in the next line makes bytes of this: the upper bound of 1024 becomes 1073741824.
  const auto megabytes = static_cast<std::size_t>(arguments.number(1, 1, 1024, 16));
  return engine::connector::run(megabytes << 20);
}
