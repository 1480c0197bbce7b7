/*
 * Replaces a device's two outer edges, the TUN and the UDP sockets, with queues in memory, so that
 * devices can talk inside one test process. A packet goes from inject() through read() into one
 * device, out through End::send() and the shape into the peer's queue, then through the receiver
 * into the other device, whose write() keeps it for the test. Blocked readers wake on new data or
 * on close(). The ends point into the pair, so it has to outlive the devices using them.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Bytes.h"
#include "host/internal/wireguard/Bind.h"
#include "host/internal/wireguard/TunDevice.h"

namespace engine::wireguard::testing {

using halcyra::Bytes;

// A TUN in memory: the test queues the packets the device reads and collects the
// ones it writes. Packets queued for close() are read after it, as a user-space
// stack hands over its resets.
class MemoryTun final : public TunDevice {
 public:
  void inject(std::vector<Bytes> packets) {
    std::lock_guard lock(mutex_);
    for (auto& packet : packets) outbound_.push_back(std::move(packet));
    // Device reads and waitForWritten() wait on the same condition, so waking just one thread
    // could pick the wrong waiter.
    changed_.notify_all();
  }
  // The packet stays out of the reader's sight until the first close() moves it to outbound_,
  // hence no wake-up here. Queue it before that close: later ones move nothing.
  void injectAtClose(Bytes packet) {
    std::lock_guard lock(mutex_);
    atClose_.push_back(std::move(packet));
  }
  // Waits until `count` packets were written or the deadline passed; returns them.
  std::vector<Bytes> waitForWritten(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The count covers every packet since construction, as written_ is not emptied. After a
    // timeout the caller gets fewer than `count` packets and has to check the size.
    changed_.wait_for(lock, limit, [&] { return written_.size() >= count; });
    return written_;
  }
  std::vector<Bytes> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // As a TUN that joins TCP segments: the device then gives its verdict on each
  // packet's TCP checksum, kept beside the packet (noVerdict where it gave none).
  void joinTcpSegments() { joins_ = true; }
  static constexpr std::uint8_t noVerdict = 0xff;
  // Entry i belongs to entry i of written(), since write() appends to both under one lock.
  std::vector<std::uint8_t> checksumVerdicts() {
    std::lock_guard lock(mutex_);
    return verdicts_;
  }
  bool joinsTcpSegments() const override { return joins_; }

  Result<std::size_t> read(std::span<const std::span<std::uint8_t>> packets, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !outbound_.empty(); });
    // An empty queue here means closed. Packets left at close() are still read first: with 70
    // queued and room for 64 a call, reads give 64, then 6, then the closed error.
    if (outbound_.empty()) return Error::closedConnection();
    std::size_t count = 0;
    while (count < packets.size() && count < batch && !outbound_.empty()) {
      Bytes& packet = outbound_.front();
      std::memcpy(packets[count].data() + offset, packet.data(), packet.size());
      sizes[count++] = packet.size();
      outbound_.pop_front();
    }
    return count;
  }
  Result<std::size_t> write(std::span<const std::span<std::uint8_t>> packets, std::size_t offset,
                            std::span<const std::uint8_t> checksumHolds) override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      written_.emplace_back(packets[i].begin() + static_cast<std::ptrdiff_t>(offset), packets[i].end());
      verdicts_.push_back(i < checksumHolds.size() ? checksumHolds[i] : noVerdict);
    }
    changed_.notify_all();
    return packets.size();
  }
  Result<int> mtu() override { return 1420; }
  std::string name() const override { return "memory"; }
  // The handler is called at once on the caller's thread and not kept, so `up` is the one event it
  // gets.
  void setEventHandler(std::function<void(TunEvent)> handler) override {
    if (handler) handler(TunEvent::up);
  }
  Status close() override {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      closed_ = true;
      for (auto& packet : atClose_) outbound_.push_back(std::move(packet));
      atClose_.clear();
    }
    changed_.notify_all();
    return {};
  }
  std::size_t batchSize() const override { return batch; }

  static constexpr std::size_t batch = 64;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> outbound_;
  std::vector<Bytes> atClose_;
  std::vector<Bytes> written_;
  std::vector<std::uint8_t> verdicts_;
  std::atomic<bool> joins_{false};
  bool closed_ = false;
};

// Two binds joined in memory; nothing is lost. What one sends arrives at the other
// from the sender's endpoint, after `shape` (which may drop, repeat or reorder a
// batch's datagrams) when one is set.
class MemoryBindPair {
 public:
  using Shape = std::function<std::vector<Bytes>(std::vector<Bytes>)>;

  class End final : public Bind {
   public:
    explicit End(Endpoint self) : self_(self) {}
    Result<BindOpening> open(std::uint16_t) override {
      std::lock_guard lock(mutex_);
      if (open_) return Error::bindAlreadyOpen();
      open_ = true;
      BindOpening opening;
      opening.port = self_.port();
      opening.receivers.push_back([this](auto packets, auto sizes, auto endpoints) -> Result<std::size_t> {
        std::unique_lock inner(mutex_);
        arrived_.wait(inner, [&] { return !open_ || !queue_.empty(); });
        // Unlike in MemoryTun::read(), closing wins over queued data: the receiver ends at once
        // and the rest stays in queue_.
        if (!open_) return Error::closedConnection();
        std::size_t count = 0;
        while (count < packets.size() && !queue_.empty()) {
          Bytes& datagram = queue_.front();
          std::memcpy(packets[count].data(), datagram.data(), std::min(datagram.size(), packets[count].size()));
          sizes[count] = datagram.size();
          endpoints[count] = peer_->self_;
          queue_.pop_front();
          ++count;
        }
        return count;
      });
      return opening;
    }
    Status close() override {
      std::lock_guard lock(mutex_);
      open_ = false;
      arrived_.notify_all();
      return {};
    }
    Status setMark(std::uint32_t) override { return {}; }
    Status send(std::span<const std::span<const std::uint8_t>> packets, const Endpoint&) override {
      {
        // The lock is released before peer_->arrive() takes the peer's. Were both held, two ends
        // sending to each other at once could each wait for the other's mutex.
        std::lock_guard lock(mutex_);
        if (!open_) return Error::closedConnection();
      }
      std::vector<Bytes> batch;
      for (auto packet : packets) batch.emplace_back(packet.begin(), packet.end());
      if (shape_ && *shape_) batch = (*shape_)(std::move(batch));
      peer_->arrive(std::move(batch));
      return {};
    }
    Result<Endpoint> parseEndpoint(std::string_view text) override {
      auto endpoint = Endpoint::parse(text);
      if (!endpoint) return Error::invalidArgument("bad endpoint");
      return *endpoint;
    }
    std::size_t batchSize() const override { return 64; }

   private:
    friend class MemoryBindPair;
    void arrive(std::vector<Bytes> batch) {
      std::lock_guard lock(mutex_);
      // As with UDP, a datagram for an end that is not open vanishes and the sender still gets
      // success.
      if (!open_) return;
      for (auto& datagram : batch) queue_.push_back(std::move(datagram));
      arrived_.notify_all();
    }

    const Endpoint self_;
    End* peer_ = nullptr;
    const Shape* shape_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Bytes> queue_;
    bool open_ = false;
  };

  MemoryBindPair(Endpoint first, Endpoint second)
      : a(std::make_shared<End>(first)), b(std::make_shared<End>(second)) {
    a->peer_ = b.get();
    b->peer_ = a.get();
    // b's pointer stays null, so its datagrams pass unchanged. This is the address of a member:
    // the pair must not be moved or copied while its ends are in use.
    a->shape_ = &shapeFromA;
  }

  std::shared_ptr<End> a;
  std::shared_ptr<End> b;
  Shape shapeFromA;  // set before the devices start
};

}  // namespace engine::wireguard::testing
