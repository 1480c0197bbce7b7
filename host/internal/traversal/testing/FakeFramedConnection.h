/*
 * Stands in for a framed connection in tests, without a socket. One thread queues frames with
 * deliver() while another may be blocked in read(), which takes one frame per call. A single mutex
 * guards all the state, and close() and fail() also wake waiting readers, so that they return an
 * error instead of hanging.
 */
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "host/internal/traversal/FramedConnection.h"
#include "host/internal/traversal/IceTransport.h"

namespace engine::traversal::testing {

// An in-memory connection: frames given to deliver() are read in order; writes are kept.
class FakeFramedConnection final : public FramedConnection {
 public:
  common::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !incoming_.empty() || closed_ || failure_; });
    // Closing wins over queued frames, but a failure is reported only once the queue is empty:
    // after deliver() and fail(), the first read gives the frame and the second the error.
    if (closed_) return connectionClosed;
    if (incoming_.empty()) return *failure_;
    const halcyra::Bytes next = std::move(incoming_.front());
    incoming_.pop_front();
    // A frame longer than the buffer is cut, and its rest is lost because the frame has already
    // left the queue.
    const std::size_t size = std::min(next.size(), buffer.size());
    std::copy(next.begin(), next.begin() + static_cast<long>(size), buffer.begin());
    return size;
  }
  // Only close() stops writes; after fail() they are still recorded.
  common::Status write(halcyra::ByteSpan frame) override {
    std::lock_guard lock(mutex_);
    if (closed_) return connectionClosed;
    written_.emplace_back(frame.begin(), frame.end());
    return {};
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  void deliver(halcyra::Bytes datagram) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(datagram));
    changed_.notify_all();
  }
  // Reads fail from now on, as a broken path's do.
  void fail() {
    std::lock_guard lock(mutex_);
    failure_ = common::errors::directIPv4PathNotEstablished;
    changed_.notify_all();
  }
  std::vector<halcyra::Bytes> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<halcyra::Bytes> incoming_;
  std::vector<halcyra::Bytes> written_;
  std::optional<common::Error> failure_;
  bool closed_ = false;
};

}  // namespace engine::traversal::testing
