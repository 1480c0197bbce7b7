/*
 * Carries frames over the relay with two threads. write() queues a frame in tx_, push() sends what
 * is queued, pull() fetches frames into rx_, and read() takes them out. Both threads call
 * exchange(), which retries requests and lets accept() take over a renewed grant. start() must
 * succeed before frames move; when either thread ends, stop() cancels the context they share,
 * which ends the other as well. mu_ guards the grant, the deadlines and the signal that a deadline
 * moved.
 */
#include "host/internal/httpsrelay/RelayConnection.h"

#include <algorithm>

#include "common/UnixTime.h"
#include "host/internal/traversal/Frame.h"
#include "host/internal/traversal/IceTransport.h"

namespace engine::httpsrelay {
namespace {

using common::errors::httpsRelayUnavailable;
constexpr std::size_t batchFrames = 8;

}  // namespace

Conn::Conn(std::shared_ptr<Client> api, traversal::IntroductionIdentity identity, std::string root, Grant grant,
           RelayRequest credential, const common::Context& context)
    : api_(std::move(api)),
      identity_(std::move(identity)),
      root_(std::move(root)),
      credential_(std::move(credential)),
      grant_(std::move(grant)),
      deadlineChanged_(common::Context::background().withCancel()),
      context_(context.withCancel()) {}

Conn::~Conn() {
  // Joins, because both threads use this object through a plain pointer. The relay is told of the
  // end only by close(), not here.
  stop();
  if (pushTask_.joinable()) pushTask_.join();
  if (pullTask_.joinable()) pullTask_.join();
}

bool Conn::start() {
  auto checked = api_->post(context_, "/v4/relay/check", credential_);
  if (!checked || checked->sequence != 0 || !accept(checked->grant)) {
    stop();
    return false;
  }
  pushTask_ = std::thread([this] { push(); });
  pullTask_ = std::thread([this] { pull(); });
  return true;
}

std::int64_t Conn::grantExpiresAt() const {
  std::lock_guard lock(mu_);
  return grant_.expiresAt;
}

common::Status Conn::accept(const traversal::IntroductionDocument& document) {
  auto renewed = Verify(document, root_, halcyra::unixNow());
  if (!renewed) return renewed.error();
  std::lock_guard lock(mu_);
  if (renewed->identity != identity_ || renewed->startedAt != grant_.startedAt ||
      renewed->sessionID != grant_.sessionID || renewed->clientTokenSHA256 != grant_.clientTokenSHA256 ||
      renewed->hostTokenSHA256 != grant_.hostTokenSHA256 || renewed->origin != api_->origin()) {
    return httpsRelayUnavailable;
  }
  // An earlier expiry is taken without shortening the grant.
  if (renewed->expiresAt > grant_.expiresAt) grant_ = std::move(renewed.value());
  return {};
}

common::Result<RelayReply> Conn::exchange(std::string_view path, std::uint64_t sequence,
                                          std::vector<halcyra::Bytes> frames) {
  const auto& timings = api_->timings();
  const auto retryEnds = Clock::now() + timings.exchangeWindow;
  RelayRequest request = credential_;
  request.sequence = sequence;
  request.packets = std::move(frames);
  bool networkRetried = false;
  while (true) {
    if (halcyra::unixNow() >= grantExpiresAt()) return httpsRelayUnavailable;  // an unrenewed grant ends the connection
    auto reply = api_->post(context_, path, request);
    if (reply) {
      if (reply->sequence != sequence || !accept(reply->grant)) return httpsRelayUnavailable;
      return reply;
    }
    const auto error = reply.error();
    // One network failure is forgiven per exchange; backpressure is retried until the window ends,
    // at most about 80 times with 4000 ms and pauses of 50 ms.
    if (error == common::errors::httpsRelayNetworkUnavailable) {
      if (networkRetried) return error;
      networkRetried = true;
    } else if (error != common::errors::httpsRelayBackpressure) {
      return error;
    }
    if (Clock::now() >= retryEnds) return error;
    if (!context_.sleep(timings.retryPause)) return traversal::connectionClosed;
  }
}

void Conn::push() {
  for (std::uint64_t sequence = 1;; ++sequence) {
    auto first = tx_.receive(context_);
    if (!first.value) break;
    std::vector<halcyra::Bytes> batch{std::move(*first.value)};
    // Takes what is already queued without waiting, so a lone frame goes out at once and 20 queued
    // frames go as 8, 8 and 4.
    while (batch.size() < batchFrames) {
      auto more = tx_.tryReceive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (!exchange("/v4/relay/push", sequence, std::move(batch))) break;
  }
  stop();
}

void Conn::pull() {
  for (std::uint64_t sequence = 1;; ++sequence) {
    auto reply = exchange("/v4/relay/pull", sequence, {});
    if (!reply) break;
    bool delivered = true;
    for (auto& packet : reply->packets) {
      if (rx_.send(context_, std::move(packet)) != common::SendResult::sent) {
        delivered = false;
        break;
      }
    }
    if (!delivered) break;
  }
  stop();
}

// Can be reached from both threads, close() and the destructor, so its work runs once. It does not
// join, because push() and pull() call it from the very threads that would be joined.
void Conn::stop() {
  std::call_once(stopOnce_, [&] {
    context_.cancel();
    tx_.close();
  });
}

template <typename Wait>
common::Status Conn::waitWithDeadline(Direction direction, Wait wait) {
  while (true) {
    std::optional<Clock::time_point> deadline;
    common::Context changed = common::Context::background();
    {
      // Deadline and signal are copied under one lock, so any later change cancels the very signal
      // this wait listens to.
      std::lock_guard lock(mu_);
      deadline = direction == Direction::read ? readDeadline_ : writeDeadline_;
      changed = deadlineChanged_;
    }
    if (deadline && Clock::now() >= *deadline) return common::errors::deadlineExceeded;
    auto waiting = deadline ? context_.withDeadline(*deadline) : context_.withCancel();
    const auto onChange = changed.onDone([waiting] { waiting.cancel(); });
    const auto outcome = wait(waiting);
    if (outcome) return outcome;
    if (context_.done()) return traversal::connectionClosed;
    if (changed.done()) continue;  // the deadline moved: wait again with the new one
    return common::errors::deadlineExceeded;
  }
}

common::Result<std::size_t> Conn::read(std::span<std::uint8_t> buffer) {
  // Frames still queued when the connection stopped are lost.
  if (context_.done()) return traversal::connectionClosed;
  std::optional<halcyra::Bytes> frame;
  const auto waited = waitWithDeadline(Direction::read, [&](const common::Context& waiting) -> common::Status {
    auto received = rx_.receive(waiting);
    if (!received.value) return common::errors::cancelled;
    frame = std::move(received.value);
    return {};
  });
  if (!waited) return waited.error();
  if (context_.done()) return traversal::connectionClosed;
  // The frame has already left the queue, so a buffer of 100 bytes loses a frame of 120.
  if (frame->size() > buffer.size()) return traversal::shortBuffer;
  std::copy(frame->begin(), frame->end(), buffer.begin());
  return frame->size();
}

common::Status Conn::write(halcyra::ByteSpan data) {
  if (!traversal::unframe(data)) return httpsRelayUnavailable;
  if (context_.done()) return traversal::connectionClosed;
  // The wait may run more than once when the deadline moves, so the frame is kept for the next try
  // and not moved from. Success means queued, not yet sent to the relay.
  halcyra::Bytes frame(data.begin(), data.end());
  return waitWithDeadline(Direction::write, [&](const common::Context& waiting) -> common::Status {
    if (tx_.send(waiting, frame) != common::SendResult::sent) return common::errors::cancelled;
    return {};
  });
}

void Conn::SetDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  readDeadline_ = deadline;
  writeDeadline_ = deadline;
  // A signal can be cancelled only once, so it is replaced under the same lock; otherwise each
  // later wait would end at once and start over.
  deadlineChanged_.cancel();
  deadlineChanged_ = common::Context::background().withCancel();
}

void Conn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  readDeadline_ = deadline;
  // Both directions share the signal, so a waiting write() wakes too, finds its own deadline
  // unchanged and waits again.
  deadlineChanged_.cancel();
  deadlineChanged_ = common::Context::background().withCancel();
}

void Conn::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mu_);
  writeDeadline_ = deadline;
  deadlineChanged_.cancel();
  deadlineChanged_ = common::Context::background().withCancel();
}

void Conn::close() {
  // stop() comes first so that the threads end and can be joined; the relay hears of the close
  // only after the last push and pull. That request needs a context of its own, as context_ is
  // cancelled by then.
  std::call_once(closeOnce_, [&] {
    stop();
    if (pushTask_.joinable()) pushTask_.join();
    if (pullTask_.joinable()) pullTask_.join();
    (void)api_->post(common::Context::background().withTimeout(api_->timings().closeLimit), "/v4/relay/close",
                     credential_);
  });
}

}  // namespace engine::httpsrelay
