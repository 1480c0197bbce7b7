#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/internal/common/WorkTokens.h"

namespace engine::wireguard {

// Counts the parts of one batch that are still being worked on.
class JobCounter {
 public:
  void add(int jobs) { pending_.fetch_add(jobs, std::memory_order_relaxed); }
  // True for the call that finished the last part.
  bool finishOne() { return pending_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  bool done() const { return pending_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<int> pending_{0};
};

// A fixed set of threads that run short jobs (the cryptography of slices of packet
// batches) in the order they were posted. Shared by both directions of a device.
class WorkerPool {
 public:
  struct Job {
    void (*run)(void* context, std::size_t begin, std::size_t end) = nullptr;
    void* context = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // Each job runs holding one of `tokens` (none: unlimited).
  explicit WorkerPool(std::size_t threads, std::shared_ptr<common::WorkTokens> tokens = nullptr);
  ~WorkerPool();  // runs what was posted, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Splits [0, count) into at most size() slices of at least `minimum` items and
  // posts one job per slice, each added to `counter` before any of them runs.
  void forEach(std::size_t count, std::size_t minimum, void (*run)(void*, std::size_t, std::size_t), void* context,
               JobCounter& counter);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace engine::wireguard
