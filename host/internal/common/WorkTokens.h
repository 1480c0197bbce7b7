#pragma once

#include <atomic>
#include <memory>

namespace engine::common {

// Caps how many threads run engine work at once. A thread bound to a set of tokens
// takes one for each batch of work (WorkScope) and gives it back before it waits for
// more; a thread that waits in the kernel (WaitScope) lets go of its token meanwhile.
// Tokens are counted with one atomic word: taking a free one is a compare-and-swap,
// and only a thread that finds none sleeps.
class WorkTokens {
 public:
  explicit WorkTokens(int capacity);
  WorkTokens(const WorkTokens&) = delete;
  WorkTokens& operator=(const WorkTokens&) = delete;

  // The engine's own: two threads of engine work at a time in this process.
  static const std::shared_ptr<WorkTokens>& engine();

  void acquire();
  void release();

  int capacity() const { return capacity_; }
  // Threads holding a token now, and the most that held one at the same time since the
  // last reset: counted apart from the tokens themselves, so that the figure shows
  // what ran, not what the tokens allowed.
  int working() const { return working_.load(std::memory_order_relaxed); }
  int mostWorking() const { return mostWorking_.load(std::memory_order_relaxed); }
  void resetMostWorking() { mostWorking_.store(working(), std::memory_order_relaxed); }

  // The tokens the calling thread takes its scopes from (none: scopes do nothing).
  static void bindThread(std::shared_ptr<WorkTokens> tokens);

 private:
  const int capacity_;
  std::atomic<int> free_;
  std::atomic<int> working_{0};
  std::atomic<int> mostWorking_{0};
};

// Holds one of the thread's tokens for its lifetime; nested scopes share it.
class WorkScope {
 public:
  WorkScope();
  ~WorkScope();
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;
};

// Around a call that may sleep in the kernel (a full socket or queue): the thread's
// token is free meanwhile, unless it is pinned. Never wrap a call made under a lock
// that a token holder may wait for: the holder would sleep on that lock while this
// thread waits for its token.
class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  int released_ = 0;
};

// While it lives, the thread's token stays taken through any WaitScope: for code that
// calls out while it holds the protocol's locks.
class PinnedScope {
 public:
  PinnedScope();
  ~PinnedScope();
  PinnedScope(const PinnedScope&) = delete;
  PinnedScope& operator=(const PinnedScope&) = delete;
};

}  // namespace engine::common
