/*
 * Checks the pause table and the path words directly, then runs a real keeper against a fake
 * engine. The fake's two functions run on the keeper's thread while the test sets states and
 * counts rebinds, so the fields they share have a mutex. Time is real: the tests poll for rebinds
 * that must come and sleep briefly where none may.
 */
#include "TovelTunnelProvider/TransportKeeper.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovel::provider {
namespace {

using namespace std::chrono_literals;

struct PauseCase {
  std::size_t rebinds;
  std::chrono::seconds failingFor;
  std::chrono::milliseconds pause;
};

class RetryPauses : public ::testing::TestWithParam<PauseCase> {};

TEST_P(RetryPauses, StartAtOnceStayShortWhileYoungThenGrowToThirtySeconds) {
  EXPECT_EQ(retryPause(GetParam().rebinds, GetParam().failingFor), GetParam().pause);
}

// 29 s and 30 s lie on either side of the change from fixed to growing pauses; 240 s is the age
// whose eighth just reaches the limit.
INSTANTIATE_TEST_SUITE_P(Table, RetryPauses,
                         ::testing::Values(PauseCase{0, 0s, 0ms}, PauseCase{1, 0s, 1000ms}, PauseCase{2, 1s, 2000ms},
                                           PauseCase{9, 29s, 2000ms}, PauseCase{10, 30s, 4000ms},
                                           PauseCase{12, 64s, 8000ms}, PauseCase{14, 128s, 16000ms},
                                           PauseCase{16, 240s, 30000ms}, PauseCase{40, 3600s, 30000ms}));

TEST(FailedPathStates, AreTheThreeFailedWords) {
  for (const char* word : {"https-relay-failed", "direct-path-failed", "local-udp-failed"}) {
    EXPECT_TRUE(failedPathState(word)) << word;
  }
  for (const char* word : {"udp", "stopped", "https-relay-ready", "establishing-direct-path", "local-udp-ready"}) {
    EXPECT_FALSE(failedPathState(word)) << word;
  }
}

// A tunnel whose state the test sets, and the rebinds the keeper asked for.
struct FakeTunnels {
  std::mutex mutex;
  std::string state = "direct-path-ready";
  std::vector<std::int32_t> rebinds;

  // Built in place, as a keeper can be neither copied nor moved. Its functions hold this, so it
  // has to be declared after the fake, to be destroyed and its thread joined first.
  TransportKeeper keeper() {
    return TransportKeeper(
        [this](std::int32_t) -> std::optional<std::string> {
          std::lock_guard lock(mutex);
          return state;
        },
        [this](std::int32_t handle) {
          std::lock_guard lock(mutex);
          rebinds.push_back(handle);
          // A rebind dials anew.
          state = "establishing-https-relay";
        },
        10ms);
  }
  void set(const std::string& word) {
    std::lock_guard lock(mutex);
    state = word;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return rebinds.size();
  }
  bool waitForCount(std::size_t wanted) {
    // Gives up after about 3 s, well beyond the pauses the tests wait for.
    for (int i = 0; i < 300 && count() < wanted; ++i) std::this_thread::sleep_for(10ms);
    return count() >= wanted;
  }
};

TEST(TransportKeeper, RebindsAFailedPathAtOnceThenAfterAPauseAndLeavesOthersAlone) {
  FakeTunnels tunnels;
  auto keeper = tunnels.keeper();
  keeper.watch(7);
  // Some ten polls at 10 ms, each of which could have rebound wrongly.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tunnels.count(), 0u) << "a working path is left alone";

  tunnels.set("https-relay-failed");
  ASSERT_TRUE(tunnels.waitForCount(1));
  const auto first = std::chrono::steady_clock::now();
  // The dial fails again at once: the next rebind waits its second.
  tunnels.set("direct-path-failed");
  ASSERT_TRUE(tunnels.waitForCount(2));
  // The pause runs from the keeper's own rebind, a little before first is taken; 900 ms leaves
  // room for that delay.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 900ms);
  EXPECT_EQ(tunnels.rebinds, (std::vector<std::int32_t>{7, 7}));

  // A path that works again ends the failure: the next one is rebound at once.
  tunnels.set("https-relay-ready");
  // Time for a poll to see the ready state; unseen, the old failure would go on.
  std::this_thread::sleep_for(50ms);
  tunnels.set("https-relay-failed");
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(tunnels.waitForCount(3));
  // Had the count gone on, this rebind would wait until 2 s after the second.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
}

TEST(TransportKeeper, ANetworkChangeRebindsEveryTunnelAndAForgottenOneNoMore) {
  FakeTunnels tunnels;
  auto keeper = tunnels.keeper();
  keeper.watch(1);
  keeper.watch(2);
  keeper.networkChanged();
  ASSERT_TRUE(tunnels.waitForCount(2));
  // The order is the map's, by handle.
  EXPECT_EQ(tunnels.rebinds, (std::vector<std::int32_t>{1, 2}));

  keeper.forget(1);
  keeper.networkChanged();
  ASSERT_TRUE(tunnels.waitForCount(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tunnels.rebinds, (std::vector<std::int32_t>{1, 2, 2}));
}

}  // namespace
}  // namespace tovel::provider
