/*
 * Carries WireGuard messages as frames over a connection that a task thread dials anew for each
 * open. That thread publishes the connection or the error under mu_, raises ready, sleeps until
 * close cancels its context, then closes what it made and raises finished. Receivers wait for
 * ready; senders do not, and before the connection exists their packets are given up, save for a
 * handshake initiation. mu_ guards the shared state but is released for the dial, for blocking
 * reads and while close waits. The functions at the end check arguments and wrap an introduction
 * into a dial step.
 */
#include "host/internal/traversal/IntroductionBind.h"

#include <algorithm>
#include <array>

#include "common/SecretBytes.h"
#include "host/internal/traversal/Frame.h"
#include "host/internal/traversal/TextRules.h"

namespace engine::traversal {
namespace {

using wireguard::Error;

using common::errors::shopIntroductionUnavailable;
// One byte beyond the longest frame, so that a longer datagram shows.
constexpr std::size_t readBufferSize = longestFrame + 1;
// The length of a WireGuard private key; a key of another length is refused before a bind is
// built.
constexpr std::size_t privateKeySize = 32;
// WireGuard puts the message type in the first byte, so send compares packet[0] with this.
constexpr std::uint8_t handshakeInitiationType = 1;

// A closed connection keeps its own code, so that WireGuard can tell an orderly end from a
// failure; other errors pass on their word as text.
Error wireguardError(common::Error error) {
  if (error == connectionClosed) return Error::closedConnection();
  return Error::failed(std::string(error.word()));
}

}  // namespace

// One open: the dial task's context, and its signals.
struct IntroductionBind::Dialling {
  // Cancelled when closing begins: it ends the dial and stands for the closing signal.
  common::Context cancel = common::Context::background().withCancel();
  // Raised after a failed dial too, so a waiting receiver wakes and finds err_ instead of a
  // connection.
  common::OneShotSignal ready;     // the dial step has finished
  common::OneShotSignal finished;  // the dial task has closed what it made and ended
};

// Nothing is dialled here; each open runs the stored step again.
IntroductionBind::IntroductionBind(Kind kind, DialStep dial, std::optional<RelayFallback> fallback)
    : kind_(kind), dial_(std::move(dial)), fallback_(std::move(fallback)) {}

// The dial thread uses a plain this, and destroying a joinable std::thread would end the process,
// so close has to join it before the members go.
IntroductionBind::~IntroductionBind() { close(); }

wireguard::Result<wireguard::BindOpening> IntroductionBind::open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  // closing_ counts as well: close gives up the lock while it waits, and an open in that gap would
  // replace dialling_ and dialTask_ under it.
  if (open_ || closing_) return Error::bindAlreadyOpen();
  if (port != 0) return Error::failed(std::string(shopIntroductionUnavailable.word()));
  // Fresh for each open, since a cancelled context and raised one-shot signals cannot serve a
  // second dial.
  auto dialling = std::make_shared<Dialling>();
  dialling_ = dialling;
  open_ = true;
  connection_.reset();
  session_.reset();
  err_.reset();
  // An initiation held in an earlier open that ended before its dial succeeded would otherwise go
  // out on the new connection.
  heldInitiation_.clear();
  relay_ = false;
  // The task holds no reference to the bind: closing, which the destructor does too,
  // ends it before the bind goes.
  dialTask_ = std::thread([this, dialling] { runDial(dialling); });

  wireguard::BindOpening opening;
  opening.port = 0;
  // The weak pointer keeps the receiver from prolonging the bind's life, and the captured dialling
  // lets receive refuse a receiver that outlived its own open.
  opening.receivers.push_back([weak = weak_from_this(), dialling](std::span<const std::span<std::uint8_t>> packets,
                                                                  std::span<std::size_t> sizes,
                                                                  std::span<wireguard::Endpoint> endpoints) {
    const auto self = weak.lock();
    if (!self) return wireguard::Result<std::size_t>(Error::closedConnection());
    return self->receive(dialling, packets, sizes, endpoints);
  });
  return opening;
}

void IntroductionBind::runDial(const std::shared_ptr<Dialling>& dialling) {
  // Called without mu_: the dial may take long, and fallbackDial locks mu_ itself to set relay_.
  auto dialed = fallback_ ? fallbackDial(dialling->cancel) : dial_(dialling->cancel);
  DialedConnection made;
  {
    std::lock_guard lock(mu_);
    if (dialed) {
      made = dialed.value();
      session_ = made.session;
      connection_ = made.connection;
      // Under the lock, so that no later initiation overtakes it.
      if (!heldInitiation_.empty() && connection_) {
        if (const auto written = connection_->write(frame(heldInitiation_)); !written && open_ && !closing_) {
          // Set directly, because recordFailure would lock mu_ a second time on this thread.
          err_ = written.error();
        }
      }
      heldInitiation_.clear();
    } else {
      // Closing during the dial also ends up here; publicState checks open_ first, and the next
      // open resets the error.
      err_ = dialed.error();
    }
  }
  // Raised after the locked block, so whoever wakes finds either connection_ or err_ already set.
  dialling->ready.raise();
  // The thread stays until close even after a failed dial. Closing the connection from here also
  // ends a read that a receiver is blocked in.
  dialling->cancel.wait();
  if (made.connection) made.connection->close();
  if (made.session) made.session->Close();
  dialling->finished.raise();
}

common::Result<DialedConnection> IntroductionBind::fallbackDial(const common::Context& context) {
  const bool relayAvailable = fallback_->available(context.withTimeout(fallback_->timings.relayAvailabilityLimit));
  // The outer context has no limit of its own, so an error here means that the bind is closing,
  // not that the relay was slow to answer.
  if (auto ended = context.err()) return *ended;
  if (!relayAvailable) return dial_(context);
  // The limit ends only this attempt. A direct dial that fails early moves on to the relay at
  // once, without using up the rest of its share.
  auto direct = dial_(context.withTimeout(fallback_->timings.directLimitWithRelay));
  if (direct) return direct;
  if (auto ended = context.err()) return *ended;
  {
    std::lock_guard lock(mu_);
    // Set before the relay is dialled, so that publicState reports the relay while that dial is
    // still running.
    relay_ = true;
  }
  auto relayed = fallback_->dial(context);
  if (!relayed) return relayed.error();
  return DialedConnection{nullptr, std::move(relayed.value())};
}

wireguard::Result<std::size_t> IntroductionBind::receive(const std::shared_ptr<Dialling>& dialling,
                                                         std::span<const std::span<std::uint8_t>> packets,
                                                         std::span<std::size_t> sizes,
                                                         std::span<wireguard::Endpoint> endpoints) {
  if (packets.empty() || sizes.empty() || endpoints.empty()) return Error::closedConnection();
  // The wait can succeed although closing has begun meanwhile, hence the second look at the
  // context.
  if (!dialling->ready.wait(dialling->cancel) || dialling->cancel.done()) return Error::closedConnection();
  std::shared_ptr<FramedConnection> connection;
  {
    std::lock_guard lock(mu_);
    if (dialling_ != dialling || err_ || !connection_) return Error::closedConnection();
    // A reference of its own keeps the connection alive during the read below, which runs without
    // mu_ so that send and close are not held up.
    connection = connection_;
  }
  std::array<std::uint8_t, readBufferSize> buffer;
  for (;;) {
    const auto received = connection->read(buffer);
    if (!received) {
      recordFailure(received.error());
      return Error::closedConnection();
    }
    const auto message = unframe(halcyra::ByteSpan(buffer.data(), received.value()));
    // A message too large for the caller is dropped whole, never cut, and the loop reads on. With
    // a 100-byte buffer, a 200-byte message is skipped and a following one of 92 bytes is
    // delivered.
    if (!message || message->size() > packets[0].size()) continue;
    std::copy(message->begin(), message->end(), packets[0].begin());
    sizes[0] = message->size();
    endpoints[0] = introductionEndpoint();
    return std::size_t{1};
  }
}

void IntroductionBind::recordFailure(common::Error error) {
  std::lock_guard lock(mu_);
  // A connection that closing ended has not failed.
  if (open_ && !closing_) err_ = error;
}

// The endpoint is ignored, since there is a single connection. After a failed dial connection_
// stays empty, so sending still succeeds without effect.
wireguard::Status IntroductionBind::send(std::span<const std::span<const std::uint8_t>> packets,
                                         const wireguard::Endpoint&) {
  std::shared_ptr<FramedConnection> connection;
  {
    std::lock_guard lock(mu_);
    if (!open_) return Error::closedConnection();
    connection = connection_;
    // Nothing to send on yet: the rest is dropped (WireGuard repeats its handshakes),
    // but an initiation that never reached the wire may go once the path is there
    // without breaking the pace of retransmissions.
    if (!connection) {
      for (const auto packet : packets) {
        // The framing rule is asked first, so an initiation of the wrong length is not held. Each
        // new one overwrites the last.
        if (isFramableMessage(packet) && packet[0] == handshakeInitiationType) {
          heldInitiation_.assign(packet.begin(), packet.end());
        }
      }
      return wireguard::Status::success();
    }
  }
  for (const auto packet : packets) {
    // Ends the batch here; packets before this one have already been written.
    if (!isFramableMessage(packet)) return Error::failed(std::string(shopIntroductionUnavailable.word()));
    if (const auto written = connection->write(frame(packet)); !written) {
      recordFailure(written.error());
      return wireguardError(written.error());
    }
  }
  return wireguard::Status::success();
}

// The first caller does the work; one that arrives meanwhile waits for the same finished signal,
// and a call on a bind that is not open succeeds at once.
wireguard::Status IntroductionBind::close() {
  std::unique_lock lock(mu_);
  if (closing_) {
    const auto dialling = dialling_;
    lock.unlock();
    dialling->finished.wait(common::Context::background());
    return wireguard::Status::success();
  }
  if (!open_) return wireguard::Status::success();
  // From here send refuses and recordFailure ignores the errors that closing the connection
  // provokes.
  open_ = false;
  closing_ = true;
  const auto dialling = dialling_;
  auto task = std::move(dialTask_);
  dialling->cancel.cancel();
  // The dial thread needs mu_ to store its result before it can raise finished, so waiting with
  // the lock held would deadlock.
  lock.unlock();
  dialling->finished.wait(common::Context::background());
  task.join();
  lock.lock();
  closing_ = false;
  connection_.reset();
  session_.reset();
  return wireguard::Status::success();
}

wireguard::Status IntroductionBind::setMark(std::uint32_t mark) {
  if (mark != 0) return Error::failed(std::string(shopIntroductionUnavailable.word()));
  return wireguard::Status::success();
}

wireguard::Result<wireguard::Endpoint> IntroductionBind::parseEndpoint(std::string_view text) {
  // The text is only checked for form; its address is discarded, as all peers share one endpoint.
  if (!wireguard::Endpoint::parse(text)) return Error::invalidArgument(std::string(shopIntroductionUnavailable.word()));
  return introductionEndpoint();
}

// The order of the tests matters: a failed read leaves connection_ set, so err_ must be asked
// before it for the state to read as failed rather than ready.
std::string IntroductionBind::publicState() const {
  std::lock_guard lock(mu_);
  if (!open_ || closing_) return "stopped";
  const bool local = kind_ == Kind::local;
  if (err_) return local ? "local-udp-failed" : relay_ ? "https-relay-failed" : "direct-path-failed";
  if (connection_) return local ? "local-udp-ready" : relay_ ? "https-relay-ready" : "direct-path-ready";
  return local ? "establishing-local-path" : relay_ ? "establishing-https-relay" : "establishing-direct-path";
}

common::Result<std::shared_ptr<IntroductionBind>> newIntroductionBindWithFallback(
    std::string_view origin, std::string_view rootKey, halcyra::ByteSpan privateKey,
    const IntroductionIdentity& identity, IntroductionBindSettings settings, std::optional<RelayFallback> fallback) {
  auto client = IntroductionClient::newIntroductionClient(origin, settings.introduction);
  if (!client) return client.error();
  if (!validKey(rootKey) || privateKey.size() != privateKeySize) return shopIntroductionUnavailable;
  GatherFunction gather = settings.gather ? std::move(settings.gather) : [](const common::Context& context,
                                                                             Signal skeleton) {
    return Session::Gather(context, std::move(skeleton));
  };
  // The dial keeps copies of its own; the key's is wiped with the bind.
  DialStep dial = [client = std::move(client.value()), root = std::string(rootKey),
                   key = std::make_shared<const halcyra::SecretBytes>(privateKey), identity,
                   gather = std::move(gather)](const common::Context& context) -> common::Result<DialedConnection> {
    auto path = client->Introduce(context, root, key->bytes(), gather, identity);
    if (!path) return path.error();
    return DialedConnection{std::move(path->session), std::move(path->connection)};
  };
  // Shared ownership is required: without it weak_from_this is empty and the receiver would report
  // a closed connection at once.
  return std::make_shared<IntroductionBind>(IntroductionBind::Kind::introduced, std::move(dial),
                                            std::move(fallback));
}

common::Result<std::shared_ptr<IntroductionBind>> newIntroductionBind(std::string_view origin,
                                                                      std::string_view rootKey,
                                                                      halcyra::ByteSpan privateKey,
                                                                      const IntroductionIdentity& identity,
                                                                      IntroductionBindSettings settings) {
  return newIntroductionBindWithFallback(origin, rootKey, privateKey, identity, std::move(settings), std::nullopt);
}

common::Result<std::shared_ptr<IntroductionBind>> newFallbackIntroductionBind(
    std::string_view origin, std::string_view rootKey, halcyra::ByteSpan privateKey, RelayAvailability available,
    RelayDial relay, const IntroductionIdentity& identity, IntroductionBindSettings settings) {
  // Calling an empty std::function throws, and that would happen on the dial thread, so it is
  // refused here.
  if (!available || !relay) return shopIntroductionUnavailable;
  // Copied out first, because the call below moves settings away and C++ does not fix the order in
  // which arguments are evaluated.
  const auto timings = settings.fallback;
  return newIntroductionBindWithFallback(origin, rootKey, privateKey, identity, std::move(settings),
                                         RelayFallback{std::move(available), std::move(relay), timings});
}

common::Result<std::shared_ptr<IntroductionBind>> NewIntroductionBind(std::string_view origin,
                                                                      std::string_view rootKey,
                                                                      halcyra::ByteSpan privateKey,
                                                                      const IntroductionIdentity& identity) {
  return newIntroductionBind(origin, rootKey, privateKey, identity, {});
}

common::Result<std::shared_ptr<IntroductionBind>> NewFallbackIntroductionBind(
    std::string_view origin, std::string_view rootKey, halcyra::ByteSpan privateKey, RelayAvailability available,
    RelayDial relay, const IntroductionIdentity& identity) {
  return newFallbackIntroductionBind(origin, rootKey, privateKey, std::move(available), std::move(relay), identity,
                                     {});
}

}  // namespace engine::traversal
