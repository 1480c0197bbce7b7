#pragma once

// An approved shop whose VPN component is ready, for tests of connecting and of the
// connection monitor:
//
//   ConnectionBench bench;
//   bench.harness.tunnel->observation.selectedInterfaceIndex = 3;   // a LAN candidate
//   const auto took = bench.connect();                              // runs it to its end

#include <chrono>
#include <cstdint>
#include <memory>

#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelCore/Documents/DeviceAuthorization.h"

namespace tovel::testsupport {

struct ConnectionBench {
  explicit ConnectionBench(DeviceAuthorization authorization = DeviceAuthorization::approved) {
    harness.pair(pairing, authorization);
    model = harness.start();
    harness.runUntil([&] { return !model->busy(); });
    handshakeAgo(0);
    harness.log->clear();
  }

  // A monitor still sleeping holds the model: it ends here, as it would on a quit.
  ~ConnectionBench() {
    model->task().cancel();
    model->monitor().cancel();
    harness.settle();
  }
  ConnectionBench(const ConnectionBench&) = delete;
  ConnectionBench& operator=(const ConnectionBench&) = delete;

  halcyra::Uuid site() const { return pairing.shop.siteID; }
  // The n-th shop client the model made: 0 the direct probe's, 1 the tunnel's.
  FakeShopClient& client(std::size_t n) { return *harness.shopClients->made.at(n); }

  // The tunnel reports a handshake that many seconds before now.
  void handshakeAgo(std::int64_t age) {
    harness.tunnel->tunnelState = NativeTunnelState{.version = NativeTunnelState::currentVersion,
                                                    .siteID = site(),
                                                    .attempt = {},
                                                    .deviceID = pairing.deviceID,
                                                    .memberID = pairing.memberID,
                                                    .hostPublicKey = pairing.devicePublicKey,
                                                    .handshake = harness.clock.unixSeconds() - age};
  }

  // Moves virtual time on in steps until the model is no longer busy; the time it took.
  std::chrono::nanoseconds runToEnd(std::chrono::nanoseconds step = std::chrono::milliseconds(100)) {
    std::chrono::nanoseconds took{0};
    harness.settle();
    while (model->busy() && took < std::chrono::minutes(10)) {
      harness.clock.advance(step);
      harness.settle();
      took += step;
    }
    return took;
  }

  std::chrono::nanoseconds connect(std::chrono::nanoseconds step = std::chrono::milliseconds(100)) {
    model->startConnection();
    return runToEnd(step);
  }

  // One monitor pass with a handshake as fresh as one every few seconds.
  void nextPass() {
    handshakeAgo(0);
    harness.clock.advance(std::chrono::seconds(5));
    harness.settle();
  }

  ModelHarness harness;
  TestPairing pairing{1};
  std::shared_ptr<ShopAppModel> model;
};

}  // namespace tovel::testsupport
