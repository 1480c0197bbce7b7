/*
 * Builds a NAT from three network namespaces joined by two veth pairs, and runs STUN servers in
 * them for tests. The constructor lays the links, addresses, default route and masquerading rule,
 * but starts no server. The servers are started by a separate call, which probes each one from a
 * namespace the test picks and reports failure if no mapped address comes back.
 */
#include "host/internal/traversal/testing/NatNetwork.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "host/internal/traversal/SharedUdpSocket.h"
#include "TovelCore/testing/TestWorld.h"

namespace engine::traversal::testing {

using namespace std::chrono_literals;
using engine::testing::NetworkNamespace;

NatNetwork::NatNetwork() {
  inner = std::make_unique<NetworkNamespace>("icein");
  nat = std::make_unique<NetworkNamespace>("icenat");
  outer = std::make_unique<NetworkNamespace>("iceout");
  innerLink = NetworkNamespace::interfaceName("ici");
  const auto natInner = NetworkNamespace::interfaceName("icn");
  natOuter = NetworkNamespace::interfaceName("ico");
  const auto outerLink = NetworkNamespace::interfaceName("icp");
  // The peer end is created directly in the other namespace. Inner and outer share no link, so
  // traffic between them has to cross nat.
  inner->mustRun({"ip", "link", "add", innerLink, "type", "veth", "peer", "name", natInner, "netns", nat->name()});
  nat->mustRun({"ip", "link", "add", natOuter, "type", "veth", "peer", "name", outerLink, "netns", outer->name()});
  inner->mustRun({"ip", "addr", "add", "10.77.0.2/24", "dev", innerLink});
  inner->mustRun({"ip", "link", "set", innerLink, "up"});
  // The kernel accepts this gateway only when it is reachable on a link, so the address and the
  // link state have to be set first.
  inner->mustRun({"ip", "route", "add", "default", "via", "10.77.0.1"});
  nat->mustRun({"ip", "addr", "add", "10.77.0.1/24", "dev", natInner});
  nat->mustRun({"ip", "addr", "add", "11.0.0.1/24", "dev", natOuter});
  nat->mustRun({"ip", "link", "set", natInner, "up"});
  nat->mustRun({"ip", "link", "set", natOuter, "up"});
  nat->mustRun({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  nat->mustRun({"nft", "add", "table", "ip", "icenat"});
  nat->mustRun({"nft", "add", "chain", "ip", "icenat", "post", "{ type nat hook postrouting priority 100 ; }"});
  nat->mustRun({"nft", "add", "rule", "ip", "icenat", "post", "oifname", natOuter, "masquerade"});
  outer->mustRun({"ip", "addr", "add", "11.0.0.2/24", "dev", outerLink});
  outer->mustRun({"ip", "addr", "add", "11.0.0.3/24", "dev", outerLink});
  outer->mustRun({"ip", "link", "set", outerLink, "up"});
  workdir = tovel::testsupport::makeTestWorldTemporaryDirectory("ice");
  settings.stunServers = {"11.0.0.2:3478", "11.0.0.2:3479"};
}

NatNetwork::~NatNetwork() {
  // The servers keep their logs and pid files in the workdir, so the namespaces are dropped before
  // it is removed.
  inner.reset();
  nat.reset();
  outer.reset();
  if (!workdir.empty()) std::filesystem::remove_all(workdir);
}

bool NatNetwork::startStun(NetworkNamespace& where, const std::string& address, int port,
                           const NetworkNamespace& askFrom) {
  const auto tag = address + "-" + std::to_string(port);
  auto& coturn = where.spawn({"turnserver", "-n", "--listening-ip=" + address, "--listening-port=" + std::to_string(port),
               "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--simple-log",
               "--pidfile=" + (workdir / (tag + ".pid")).string(),
               "--log-file=" + (workdir / (tag + ".log")).string()});
  const IceEndpoint server{*parseIpv4Address(address), static_cast<std::uint16_t>(port)};
  // A socket belongs to the namespace its thread is in when it is created, so it is opened in
  // here. An answer then proves the path from askFrom as well as the server.
  const int answered = askFrom.inside([&] {
    auto socket = SharedUdpSocket::open(0ms);
    if (!socket) return 0;
    return engine::testing::waitUntilReady(coturn, [&] { return socket.value()->mappedAddress(server, 200ms).ok(); })
               ? 1
               : 0;
  });
  EXPECT_EQ(answered, 1) << "coturn on " << tag << " does not answer";
  return answered == 1;
}

bool NatNetwork::startBothStunServers(const NetworkNamespace& askFrom) {
  // The second server is not started when the first does not answer.
  return startStun(*outer, "11.0.0.2", 3478, askFrom) && startStun(*outer, "11.0.0.2", 3479, askFrom);
}

}  // namespace engine::traversal::testing
