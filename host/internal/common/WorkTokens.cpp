/*
 * Counts free tokens in an atomic that threads sleep on when it is 0, and keeps each thread's
 * nesting in thread-local state. The outermost WorkScope takes the token, and WaitScope hands it
 * back for its lifetime unless a PinnedScope is open. A scope must therefore end on the thread
 * that opened it.
 */
#include "host/internal/common/WorkTokens.h"

#include <utility>

namespace engine::common {
namespace {

struct ThreadTokens {
  std::shared_ptr<WorkTokens> tokens;
  int depth = 0;   // nested WorkScopes; the token is taken while above 0
  int pinned = 0;  // nested PinnedScopes
};

thread_local ThreadTokens current;

}  // namespace

WorkTokens::WorkTokens(int capacity) : capacity_(capacity < 1 ? 1 : capacity), free_(capacity_) {}

const std::shared_ptr<WorkTokens>& WorkTokens::engine() {
  static const auto tokens = std::make_shared<WorkTokens>(2);
  return tokens;
}

void WorkTokens::acquire() {
  int available = free_.load(std::memory_order_relaxed);
  for (;;) {
    if (available > 0) {
      // A failed exchange reloads the count, so the loop retries with a fresh value.
      if (free_.compare_exchange_weak(available, available - 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    free_.wait(available, std::memory_order_relaxed);
    available = free_.load(std::memory_order_relaxed);
  }
  const int now = working_.fetch_add(1, std::memory_order_relaxed) + 1;
  int most = mostWorking_.load(std::memory_order_relaxed);
  while (now > most && !mostWorking_.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}

void WorkTokens::release() {
  // Counted out before the token is freed; otherwise the next holder could push mostWorking_ above
  // the capacity.
  working_.fetch_sub(1, std::memory_order_relaxed);
  free_.fetch_add(1, std::memory_order_release);
  free_.notify_one();
}

void WorkTokens::bindThread(std::shared_ptr<WorkTokens> tokens) {
  current.tokens = std::move(tokens);
  // Clears the nesting without giving a token back, so bind only outside any scope.
  current.depth = 0;
  current.pinned = 0;
}

WorkScope::WorkScope() {
  if (current.tokens && current.depth++ == 0) current.tokens->acquire();
}

WorkScope::~WorkScope() {
  if (current.tokens && --current.depth == 0) current.tokens->release();
}

WaitScope::WaitScope() {
  if (!current.tokens || current.pinned > 0 || current.depth == 0) return;
  // At depth 3 this stores 3 and sets 0, so a WorkScope opened meanwhile takes a token of its own;
  // the destructor restores 3.
  released_ = std::exchange(current.depth, 0);
  current.tokens->release();
}

WaitScope::~WaitScope() {
  if (released_ == 0) return;
  current.tokens->acquire();
  current.depth = released_;
}

PinnedScope::PinnedScope() { ++current.pinned; }
PinnedScope::~PinnedScope() { --current.pinned; }

}  // namespace engine::common
