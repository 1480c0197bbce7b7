#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "host/internal/common/Context.h"

namespace engine::common {

enum class SendResult { sent, closed, contextEnded };
enum class ReceiveResult { received, closed, contextEnded };

template <typename T>
struct Received {
  ReceiveResult result;
  std::optional<T> value;  // set exactly when result is received
};

// A bounded queue between threads. Closing refuses further sends; receivers still get
// every value sent before the close, then ReceiveResult::closed.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("a channel holds at least one value");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full.
  SendResult send(const Context& context, T value) {
    std::unique_lock lock(mutex_);
    context.waitFor(notFull_, lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return SendResult::closed;
    if (items_.size() >= capacity_) return SendResult::contextEnded;
    push(lock, std::move(value));
    return SendResult::sent;
  }

  // Never blocks: false when the channel is full or closed.
  bool trySend(T value) {
    std::unique_lock lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    push(lock, std::move(value));
    return true;
  }

  // Blocks while the channel is empty and open.
  Received<T> receive(const Context& context) {
    std::unique_lock lock(mutex_);
    context.waitFor(notEmpty_, lock, [this] { return closed_ || !items_.empty(); });
    if (!items_.empty()) return {ReceiveResult::received, pop(lock)};
    if (closed_) return {ReceiveResult::closed, std::nullopt};
    return {ReceiveResult::contextEnded, std::nullopt};
  }

  // Never blocks: nothing when the channel is empty.
  std::optional<T> tryReceive() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return pop(lock);
  }

  // Later calls do nothing.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // Every waiter is woken: one whose context has ended may take a wake-up and leave.
  void push(std::unique_lock<std::mutex>& lock, T&& value) {
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_all();
  }

  T pop(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace engine::common
