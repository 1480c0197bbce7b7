/*
 * Runs one ICE agent over a shared UDP socket and offers blocking calls on top of it. Datagrams
 * and timer ticks enter through onDatagram and onTick, the agent answers with an IceOutput, and
 * apply() sends its transmits and queues its received data. gather(), connect() and read() sleep
 * on changed_ until the agent's state or the inbox lets them go on. One mutex guards both the
 * agent and the inbox.
 */
#include "host/internal/traversal/IceTransport.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/SecureRandom.h"

namespace engine::traversal {
namespace {

// Datagrams of the selected pair waiting for a reader; more are dropped, as a full
// socket buffer would.
constexpr std::size_t inboxLimit = 512;

// When both sides claim the same ICE role, comparing these numbers settles it, so the two sides
// must not draw the same one.
std::uint64_t randomTieBreaker() {
  std::uint64_t value = 0;
  halcyra::fillSecureRandom({reinterpret_cast<std::uint8_t*>(&value), sizeof(value)});
  return value;
}

}  // namespace

// An address found on two interfaces is listed once, and a failed query gives an empty list.
std::vector<std::array<std::uint8_t, 4>> localIPv4Addresses() {
  std::vector<std::array<std::uint8_t, 4>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::array<std::uint8_t, 4> address{};
    std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr, 4);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

std::shared_ptr<IceTransport> IceTransport::create(std::shared_ptr<SharedUdpSocket> socket, IceAgentSettings settings,
                                                   IceRole role, bool closesSocket) {
  std::shared_ptr<IceTransport> transport(new IceTransport(socket, settings, role, closesSocket));
  // Attaching has to wait until a shared_ptr owns the transport; inside the constructor there is
  // none to hand over.
  socket->attach(transport);
  return transport;
}

IceTransport::IceTransport(std::shared_ptr<SharedUdpSocket> socket, IceAgentSettings settings, IceRole role,
                           bool closesSocket)
    : socket_(std::move(socket)), closesSocket_(closesSocket),
      agent_(settings, role, IceCredentials::random(), randomTieBreaker()) {}

IceTransport::~IceTransport() {
  if (closesSocket_) socket_->close();
}

// Call with mutex_ held, since it changes the inbox that readers take from.
void IceTransport::apply(IceOutput output) {
  for (const auto& transmit : output.transmits) socket_->send(transmit);
  for (auto& datagram : output.received) {
    if (inbox_.size() < inboxLimit) inbox_.push_back(std::move(datagram));
  }
}

bool IceTransport::ended() const {
  return agent_.state() == IceState::closed || agent_.state() == IceState::failed;
}

common::Status IceTransport::gather(const common::Context& context,
                                    const std::vector<std::array<std::uint8_t, 4>>& addresses,
                                    const std::vector<IceEndpoint>& stunServers) {
  std::unique_lock lock(mutex_);
  apply(agent_.gather(IceClock::now(), addresses, socket_->port(), stunServers));
  socket_->wake();
  // The lock is held from the agent's start to this wait, which releases it, so an early answer
  // cannot slip by unnoticed. A failed or closed agent ends the wait early and gives the same
  // error as running out of time.
  const bool complete = context.waitFor(changed_, lock, [&] { return agent_.gatheringComplete() || ended(); });
  if (!complete || ended()) return common::errors::directCandidateGatherTimeout;
  return {};
}

std::vector<LocalCandidate> IceTransport::localCandidates() const {
  std::lock_guard lock(mutex_);
  return agent_.localCandidates();
}

IceCredentials IceTransport::localCredentials() const {
  std::lock_guard lock(mutex_);
  return agent_.localCredentials();
}

bool IceTransport::addRemoteCandidate(const Candidate& candidate) {
  std::lock_guard lock(mutex_);
  return agent_.addRemoteCandidate(candidate);
}

common::Status IceTransport::connect(const common::Context& context, const IceCredentials& remote) {
  std::unique_lock lock(mutex_);
  apply(agent_.start(IceClock::now(), remote));
  socket_->wake();
  // The result of the wait is not needed: if the time ran out, the state is still checking and the
  // test below fails.
  context.waitFor(changed_, lock, [&] { return agent_.state() != IceState::checking; });
  if (agent_.state() != IceState::connected) return common::errors::directIPv4PathNotEstablished;
  return {};
}

std::optional<SelectedPair> IceTransport::selectedPair() const {
  std::lock_guard lock(mutex_);
  return agent_.selectedPair();
}

IceState IceTransport::state() const {
  std::lock_guard lock(mutex_);
  return agent_.state();
}

common::Result<std::size_t> IceTransport::read(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(mutex_);
  // Datagrams already queued outlive a failure: with two waiting when the agent fails, two reads
  // still succeed and the third returns connectionClosed. There is no time limit; only data or the
  // end of the agent wakes a reader for good.
  changed_.wait(lock, [&] { return !inbox_.empty() || ended(); });
  if (inbox_.empty()) return connectionClosed;
  const auto datagram = std::move(inbox_.front());
  inbox_.pop_front();
  // A 1200-byte datagram read into 1000 bytes gives the first 1000, and the rest is gone with it.
  const std::size_t size = std::min(buffer.size(), datagram.size());
  std::copy_n(datagram.begin(), size, buffer.begin());
  return size;
}

common::Status IceTransport::write(halcyra::ByteSpan datagram) {
  std::lock_guard lock(mutex_);
  const auto transmit = agent_.send(datagram);
  if (!transmit) return connectionClosed;
  // A datagram the socket does not take still counts as written, since UDP promises no delivery.
  socket_->send(*transmit);
  return {};
}

// Emptying the inbox under the same lock as closing the agent makes woken readers return
// connectionClosed instead of old data. The socket is closed after the lock is released, because
// onDatagram and onTick need that lock too.
void IceTransport::close() {
  {
    std::lock_guard lock(mutex_);
    agent_.close();
    inbox_.clear();
  }
  changed_.notify_all();
  if (closesSocket_) socket_->close();
}

void IceTransport::onDatagram(IceTime now, const IceEndpoint& local, const IceEndpoint& from,
                              halcyra::ByteSpan datagram) {
  {
    std::lock_guard lock(mutex_);
    apply(agent_.receive(now, local, from, datagram));
  }
  // Notified for every datagram, even if nothing changed; each waiter checks its own condition
  // again.
  changed_.notify_all();
}

// Time alone can change the agent's state, so a tick must wake the waiters just as a datagram
// does.
void IceTransport::onTick(IceTime now) {
  {
    std::lock_guard lock(mutex_);
    apply(agent_.tick(now));
  }
  changed_.notify_all();
}

std::optional<IceTime> IceTransport::nextDeadline() {
  std::lock_guard lock(mutex_);
  return agent_.nextDeadline();
}

}  // namespace engine::traversal
