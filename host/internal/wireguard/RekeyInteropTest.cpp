#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/internal/wireguard/testing/GoPeerTunnel.h"

namespace engine::wireguard {
namespace {

using testing::GoPeerTunnel;
using namespace std::chrono_literals;

// Runs in real time, past the 120-second rekey age, against wireguard-go: the clock-driven
// tests cover the timers' logic, this one that the live device acts on them with a real peer.
TEST(RekeyInteropTest, ASessionOlderThanTheRekeyAgeIsRenewedWithoutLosingTraffic) {
  if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
  if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0) GTEST_SKIP() << "wireguard-go is missing";

  GoPeerTunnel tunnel({});
  ASSERT_TRUE(tunnel.start());
  ASSERT_TRUE(tunnel.pingFromOurs());
  const auto first = tunnel.ourState()["last_handshake_time_sec"];
  ASSERT_EQ(first.size(), 1u);

  const auto deadline = std::chrono::steady_clock::now() + 135s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(tunnel.pingFromOurs(1));
  }
  const auto second = tunnel.ourState()["last_handshake_time_sec"];
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GE(std::stoll(second.front()) - std::stoll(first.front()), 120);
  EXPECT_TRUE(tunnel.pingFromTheirs());
  EXPECT_TRUE(tunnel.pingFromOurs());
}

}  // namespace
}  // namespace engine::wireguard
