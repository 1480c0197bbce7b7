// Our device in a process of its own beside wireguard-go, stopped for longer than a
// session lives: the first reply after it continues.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "host/internal/wireguard/testing/GoPeerTunnel.h"
#include "host/internal/wireguard/testing/ProcessDevice.h"
#include "host/testing/PingGap.h"

namespace engine::wireguard {
namespace {

using engine::testing::PingLog;
using testing::GoPeerTunnel;
using testing::ProcessDevice;
using namespace std::chrono_literals;

// While ours stands still, wireguard-go's session runs out and its persistent keepalive
// makes it initiate every 5 s: those initiations wait in our socket. The test only
// sleeps meanwhile.
TEST(TimeGapInterop, AfterAStopOf200SecondsTheFirstReplyComesWithinASecond) {
  if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
  if (engine::testing::runProgram({"wireguard-go", "--version"}) != 0) GTEST_SKIP() << "wireguard-go is missing";
  GoPeerTunnel tunnel({});
  ASSERT_TRUE(tunnel.start());
  const auto device = ProcessDevice::start(tunnel, DEVICE_PROCESS_PATH);
  ASSERT_TRUE(device);
  ASSERT_TRUE(tunnel.wg({"set", tunnel.goName, "peer", tunnel.ourPublicBase64(), "persistent-keepalive", "25"}));
  ASSERT_TRUE(tunnel.pingFromOurs());

  PingLog ping(tunnel.ours, "10.150.0.2");
  ASSERT_TRUE(device->stop());
  std::this_thread::sleep_for(200s);
  const double continued = PingLog::wallNow();
  ASSERT_TRUE(device->resume());
  double first = 0;
  const bool replied = engine::testing::eventually(
      [&] {
        for (const double at : ping.replies()) {
          if (at >= continued) {
            first = at;
            return true;
          }
        }
        return false;
      },
      30s);
  if (!replied) {
    // Tells a tunnel that stayed down from a ping whose replies went unseen.
    const auto replies = ping.replies();
    ADD_FAILURE() << "no reply in 30 s after SIGCONT; " << replies.size() << " replies logged in all, the last "
                  << (replies.empty() ? 0.0 : replies.back() - continued) << " s after SIGCONT; a ping of its own now "
                  << (tunnel.pingFromOurs(3, 5) ? "gets replies" : "gets none") << "; their latest handshake "
                  << tunnel.theirShow("latest-handshakes") << " (SIGCONT at " << std::fixed << continued
                  << "); the device's threads:\n"
                  << device->threads() << "its log:\n"
                  << device->log();
    return;
  }
  std::printf("stopped for 200 s: first reply %.2f s after SIGCONT\n", first - continued);
  EXPECT_LT(first - continued, 1.0);
}

}  // namespace
}  // namespace engine::wireguard
