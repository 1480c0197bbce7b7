#pragma once

namespace engine::netstack {

// lwIP is one process-wide instance with one thread for its timers; every stack
// shares it. Starts it on first use (seeding its rand()-based port and sequence
// choices from the secure random source) and returns once it runs.
void startLwip();

// Holds lwIP's core lock. Every lwIP call outside lwIP's own callbacks runs under
// it; callbacks already run under it and must never take it again.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace engine::netstack
