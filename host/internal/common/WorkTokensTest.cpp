#include "host/internal/common/WorkTokens.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine::common {
namespace {

using namespace std::chrono_literals;

// Threads bound to two tokens, each entering work many times: never more than two
// inside at once, counted by the test itself, and every thread gets its turns.
TEST(WorkTokensTest, NeverMoreThreadsInsideThanTokens) {
  const auto tokens = std::make_shared<WorkTokens>(2);
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      WorkTokens::bindThread(tokens);
      for (int round = 0; round < 2000; ++round) {
        WorkScope working;
        const int now = inside.fetch_add(1) + 1;
        for (int most = mostInside.load(); now > most && !mostInside.compare_exchange_weak(most, now);) {
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(mostInside.load(), 2);
  EXPECT_GE(mostInside.load(), 1);
  EXPECT_EQ(tokens->mostWorking(), mostInside.load());
  EXPECT_EQ(tokens->working(), 0);
}

// Nested scopes take one token; a holder that waits lets another thread use its token
// meanwhile (with both taken otherwise, the third thread would never get in) and takes
// one back after; a pinned holder keeps its token while it waits.
TEST(WorkTokensTest, ScopesTakeWaitAndKeepTokens) {
  const auto tokens = std::make_shared<WorkTokens>(2);
  std::promise<void> firstIn, releaseFirst, secondWaiting, secondBack;
  std::atomic<bool> thirdIn{false};
  std::thread first([&] {
    WorkTokens::bindThread(tokens);
    WorkScope outer;
    {
      WorkScope nested;
      firstIn.set_value();
    }
    releaseFirst.get_future().wait();
  });
  firstIn.get_future().wait();
  EXPECT_EQ(tokens->working(), 1);

  std::thread second([&] {
    WorkTokens::bindThread(tokens);
    WorkScope working;
    {
      WaitScope waiting;
      secondWaiting.set_value();
      secondBack.get_future().wait();
    }
    EXPECT_GE(tokens->working(), 1);
  });
  secondWaiting.get_future().wait();
  EXPECT_EQ(tokens->working(), 1);  // the waiting thread's token is free

  std::thread third([&] {
    WorkTokens::bindThread(tokens);
    WorkScope working;
    thirdIn = true;
    {
      PinnedScope pinned;
      WaitScope waiting;
      EXPECT_EQ(tokens->working(), 2);
    }
  });
  third.join();
  EXPECT_TRUE(thirdIn);
  secondBack.set_value();
  releaseFirst.set_value();
  first.join();
  second.join();
  EXPECT_EQ(tokens->working(), 0);
  EXPECT_EQ(tokens->mostWorking(), 2);
}

// With every token taken a bound thread waits for one; a thread bound to none is
// never held back.
TEST(WorkTokensTest, AThreadWaitsForAFreeTokenOnlyWhenBoundToTokens) {
  const auto tokens = std::make_shared<WorkTokens>(1);
  tokens->acquire();
  std::thread unbound([] {
    WorkTokens::bindThread(nullptr);
    WorkScope working;
  });
  unbound.join();
  std::atomic<bool> entered{false};
  std::thread bound([&] {
    WorkTokens::bindThread(tokens);
    WorkScope working;
    entered = true;
  });
  std::this_thread::yield();
  EXPECT_FALSE(entered);
  tokens->release();
  bound.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(tokens->working(), 0);
}

}  // namespace
}  // namespace engine::common
