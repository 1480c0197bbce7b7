/*
 * Runs one UDP socket on its own thread and shares it between an attached sink and callers who ask
 * for the socket's public mapping. Each incoming datagram is offered to the STUN mapping cache
 * first and goes to the sink only if the cache does not take it. A caller of mappedAddress sends
 * its query itself, then sleeps until the thread records the answer, the query ends or the socket
 * closes. One mutex guards the cache and the sink pointer, and it is released before the sink is
 * called.
 */
#include "host/internal/traversal/SharedUdpSocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>

namespace engine::traversal {
namespace {

// Large enough for any frame the connection carries; longer datagrams are not ours.
constexpr std::size_t receiveBufferSize = 4096;
// The thread wakes at least this often even without a deadline.
constexpr milliseconds idleWait{1000};

}  // namespace

struct SharedUdpSocket::State {
  State(std::unique_ptr<IceSocket> s, milliseconds mappingLifetime) : socket(std::move(s)), cache(mappingLifetime) {}

  void sendAll(const std::vector<Transmit>& transmits) const {
    for (const auto& transmit : transmits) socket->send(transmit);
  }
  void run();

  std::unique_ptr<IceSocket> socket;
  std::mutex mutex;
  std::condition_variable answered;
  StunMappingCache cache;
  std::weak_ptr<DatagramSink> sink;
  // Atomic because the thread's loop reads it without the mutex.
  std::atomic<bool> closing{false};
};

common::Result<std::shared_ptr<SharedUdpSocket>> SharedUdpSocket::open(milliseconds mappingLifetime) {
  auto socket = IceSocket::open();
  if (!socket) return socket.error();
  auto state = std::make_shared<State>(std::move(socket.value()), mappingLifetime);
  std::shared_ptr<SharedUdpSocket> shared(new SharedUdpSocket(state));
  // The thread holds the state but not the handle; otherwise the handle's destructor, which stops
  // the thread, could never run.
  shared->thread_ = std::thread([state] { state->run(); });
  return shared;
}

SharedUdpSocket::~SharedUdpSocket() { close(); }

std::uint16_t SharedUdpSocket::port() const { return state_->socket->port(); }

void SharedUdpSocket::send(const Transmit& transmit) const { state_->socket->send(transmit); }

void SharedUdpSocket::wake() const { state_->socket->wake(); }

void SharedUdpSocket::attach(std::weak_ptr<DatagramSink> sink) {
  {
    std::lock_guard lock(state_->mutex);
    state_->sink = std::move(sink);
  }
  // Ends the current wait, so the new sink's deadline is taken into account at once rather than
  // after up to a second.
  state_->socket->wake();
}

common::Result<IceEndpoint> SharedUdpSocket::mappedAddress(const IceEndpoint& server, milliseconds timeout) {
  auto& state = *state_;
  std::unique_lock lock(state.mutex);
  if (state.closing) return common::errors::directPublicMappingUnavailable;
  const IceTime start = IceClock::now();
  if (const auto cached = state.cache.fresh(server, start)) return *cached;
  // Query, sending and waiting share one lock, which the wait releases, so an answer cannot slip
  // in unnoticed before the wait begins. The wake makes the thread pick up the query's deadline
  // for retries.
  state.cache.query(server, start, timeout);
  state.sendAll(state.cache.takeTransmits());
  state.socket->wake();
  state.answered.wait_until(lock, start + timeout, [&] { return state.closing || !state.cache.pending(server); });
  // Asks for an answer no older than this call, so an expired mapping is not returned when the
  // server stays silent.
  if (const auto mapping = state.cache.answeredSince(server, start); mapping && !state.closing) return *mapping;
  return common::errors::directPublicMappingUnavailable;
}

void SharedUdpSocket::close() {
  std::call_once(closed_, [&] {
    {
      // Set under the mutex so that a caller cannot test the flag, miss the notification and then
      // sleep out its whole timeout.
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
    }
    state_->answered.notify_all();
    state_->socket->wake();
    if (!thread_.joinable()) return;
    // A sink callback may drop the last handle on this very thread, and a thread cannot join
    // itself. Once detached it still owns the state and leaves its loop on seeing the flag.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  });
}

void SharedUdpSocket::State::run() {
  std::array<std::uint8_t, receiveBufferSize> buffer{};
  while (!closing) {
    std::optional<IceTime> deadline;
    std::weak_ptr<DatagramSink> weakSink;
    {
      std::lock_guard lock(mutex);
      weakSink = sink;
      deadline = cache.nextDeadline();
    }
    if (const auto attached = weakSink.lock()) {
      const auto sinkDeadline = attached->nextDeadline();
      if (sinkDeadline && (!deadline || *sinkDeadline < *deadline)) deadline = sinkDeadline;
    }
    // Rounding up avoids waking just before the deadline: 0.4 ms left becomes 1 ms. A deadline
    // 2500 ms away is cut to 1000 ms, and one already past gives 1 ms.
    const auto wait = deadline ? std::chrono::ceil<milliseconds>(*deadline - IceClock::now()) : idleWait;
    // Never zero: a deadline the agent did not move must not spin the thread.
    socket->wait(std::clamp(wait, milliseconds(1), idleWait));
    if (closing) break;

    while (const auto datagram = socket->receive(buffer)) {
      const halcyra::ByteSpan bytes(buffer.data(), datagram->size);
      const IceTime now = IceClock::now();
      bool consumed = false;
      {
        std::lock_guard lock(mutex);
        consumed = cache.receive(now, datagram->from, bytes);
      }
      if (consumed) {
        answered.notify_all();
      } else if (const auto attached = weakSink.lock()) {
        // Called without the mutex, so the sink may call attach or mappedAddress's lock holders
        // may proceed meanwhile. With no sink attached the datagram is dropped.
        attached->onDatagram(now, datagram->local, datagram->from, bytes);
      }
      if (closing) return;
    }
    const IceTime now = IceClock::now();
    {
      std::lock_guard lock(mutex);
      cache.tick(now);
      sendAll(cache.takeTransmits());
    }
    // Queries that ran out of time end their waits too.
    answered.notify_all();
    // Runs after every wait, whatever ended it, so a sink must expect ticks before its deadline.
    if (const auto attached = weakSink.lock()) attached->onTick(now);
  }
}

}  // namespace engine::traversal
