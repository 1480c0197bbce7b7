/*
 * Checks the handle tables' numbering, busy rule and stop order without a real tunnel device. Each
 * test makes its own HandleTables instead of using process(), so numbering starts fresh and tests
 * cannot disturb one another. Starts get their session from builds(), whose call counter shows
 * whether a build ran at all, and the fake session's close hook lets a test block or throw in the
 * middle of a stop.
 */
#include "host/cmd/halcyra-tunnel-engine/HandleTables.h"

#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace engine {
namespace {

class FakeSession : public BootstrapSession {
 public:
  std::optional<BootstrapReply> request(std::string_view, halcyra::ByteSpan,
                                        std::chrono::steady_clock::time_point) override {
    return std::nullopt;
  }
  BootstrapStatistics publicStatistics() const override { return {}; }
  void close() override {
    ++closes;
    if (closing) closing();
  }

  int closes = 0;
  std::function<void()> closing;
};

// A null session stands for a build that yields nothing. The counter behind calls must outlive the
// returned function, which keeps only the pointer.
HandleTables::BootstrapBuild builds(std::shared_ptr<FakeSession> session, int* calls = nullptr) {
  return [session, calls]() -> std::shared_ptr<BootstrapSession> {
    if (calls) ++*calls;
    return session;
  };
}

TEST(HandleTables, HandlesCountFromOneAndAreNeverReused) {
  HandleTables tables;
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), 1);
  // Without this stop the next start would give -2, since one client may exist at a time.
  tables.stopBootstrap(1);
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), 2);
  tables.stopBootstrap(2);
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), 3);
}

TEST(HandleTables, AFailedBuildGivesMinusOneAndTakesNoHandle) {
  HandleTables tables;
  EXPECT_EQ(tables.startBootstrap(builds(nullptr)), -1);
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), 1);
}

TEST(HandleTables, ASecondStartIsBusyWithoutBuilding) {
  HandleTables tables;
  ASSERT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), 1);
  int calls = 0;
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>(), &calls)), -2);
  bool tunnelBuilt = false;
  EXPECT_EQ(tables.startTunnel([&]() -> std::variant<Tunnel, StartFailure> {
    tunnelBuilt = true;
    // Never reached while the tables are busy. If the build did run, the start would give -1, not
    // -2.
    return StartFailure::invalidArgument;
  }),
            -2);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(tunnelBuilt);
}

TEST(HandleTables, ATunnelBuildFailureKeepsItsCode) {
  HandleTables tables;
  for (auto failure : {StartFailure::descriptorUnusable, StartFailure::tunUnavailable, StartFailure::settingsRefused,
                       StartFailure::upFailed}) {
    EXPECT_EQ(tables.startTunnel([&]() -> std::variant<Tunnel, StartFailure> { return failure; }), code(failure));
  }
  // Handle 1 is still free, so none of the four failures took a number or left the tables busy.
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), 1);
}

TEST(HandleTables, StopsAndLookupsOfUnknownHandlesDoNothing) {
  HandleTables tables;
  auto session = std::make_shared<FakeSession>();
  ASSERT_EQ(tables.startBootstrap(builds(session)), 1);
  tables.stopBootstrap(7);
  tables.stopTunnel(1);  // a bootstrap handle is no tunnel
  EXPECT_EQ(session->closes, 0);
  EXPECT_FALSE(tables.tunnel(1));
  EXPECT_EQ(tables.bootstrap(1), session);
  EXPECT_EQ(tables.bootstrap(0), nullptr);
  tables.stopBootstrap(1);
  // The second stop finds no entry, so closes stays at 1.
  tables.stopBootstrap(1);
  EXPECT_EQ(session->closes, 1);
  EXPECT_EQ(tables.bootstrap(1), nullptr);
}

TEST(HandleTables, PassingTheLargestHandleKeepsEveryLaterStartBusy) {
  HandleTables tables(std::numeric_limits<std::int32_t>::max());
  ASSERT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), std::numeric_limits<std::int32_t>::max());
  // With the table empty again, the -2 below can only come from the used-up numbers: the counter
  // now stands at 2147483648, one past the largest handle.
  tables.stopBootstrap(std::numeric_limits<std::int32_t>::max());
  int calls = 0;
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>(), &calls)), -2);
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>(), &calls)), -2);
  EXPECT_EQ(calls, 0);
}

TEST(HandleTables, StartsStayBusyWhileAStopClosesWithTheLockReleased) {
  HandleTables tables;
  auto session = std::make_shared<FakeSession>();
  std::promise<void> closingStarted;
  std::promise<void> mayFinish;
  auto finish = mayFinish.get_future().share();
  // Runs on the stopper thread. A second close would throw here, because a promise can be set only
  // once.
  session->closing = [&] {
    closingStarted.set_value();
    finish.wait();
  };
  ASSERT_EQ(tables.startBootstrap(builds(session)), 1);

  std::thread stopper([&] { tables.stopBootstrap(1); });
  closingStarted.get_future().wait();
  // The lock is free: lookups answer at once, the entry is already gone, starts are busy.
  EXPECT_EQ(tables.bootstrap(1), nullptr);
  // EXPECT, not ASSERT: returning early would destroy a thread that is still joinable, which ends
  // the program.
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), -2);
  // Must come before the join, or the stopper would wait in the hook forever.
  mayFinish.set_value();
  stopper.join();

  // The refused start above took no number, so this one gets 2.
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), 2);
}

TEST(HandleTables, AStopWhoseCloseThrowsStillEndsTheStopInProgress) {
  HandleTables tables;
  auto session = std::make_shared<FakeSession>();
  session->closing = [] { throw std::runtime_error("close failed"); };
  ASSERT_EQ(tables.startBootstrap(builds(session)), 1);
  // The exception reaches the caller, yet the entry is gone and the busy mark cleared, as the next
  // start shows.
  EXPECT_THROW(tables.stopBootstrap(1), std::runtime_error);
  EXPECT_EQ(tables.startBootstrap(builds(std::make_shared<FakeSession>())), 2);
}

}  // namespace
}  // namespace engine
