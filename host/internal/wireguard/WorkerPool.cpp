/*
 * Cuts batches into contiguous slices and queues them for a fixed set of threads. forEach posts
 * under mutex_; each thread loops in work(), taking the oldest job and running it with the mutex
 * released.
 */
#include "host/internal/wireguard/WorkerPool.h"

#include <algorithm>

namespace engine::wireguard {

WorkerPool::WorkerPool(std::size_t threads, std::shared_ptr<common::WorkTokens> tokens) {
  threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, tokens] {
      common::WorkTokens::bindThread(tokens);
      work();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::forEach(std::size_t count, std::size_t minimum, void (*run)(void*, std::size_t, std::size_t),
                         void* context, JobCounter& counter) {
  if (count == 0) return;
  // With 4 threads and a minimum of 10, 64 items give 64 / 10 = 6, clamped to 4 slices.
  std::size_t slices = std::clamp<std::size_t>(count / std::max<std::size_t>(1, minimum), 1, threads_.size());
  std::size_t step = (count + slices - 1) / slices;
  // Rounding the step up can leave fewer slices: 5 items over 4 give a step of 2, so 3 jobs, and
  // the counter must match.
  slices = (count + step - 1) / step;
  counter.add(static_cast<int>(slices));
  {
    std::lock_guard lock(mutex_);
    for (std::size_t begin = 0; begin < count; begin += step) {
      jobs_.push_back(Job{run, context, begin, std::min(count, begin + step)});
    }
  }
  if (slices == 1) {
    ready_.notify_one();
  } else {
    ready_.notify_all();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Empty here means stopping_ ended the wait.
    if (jobs_.empty()) return;
    Job job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    {
      common::WorkScope working;
      job.run(job.context, job.begin, job.end);
    }
    lock.lock();
  }
}

}  // namespace engine::wireguard
