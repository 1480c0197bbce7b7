/*
 * Keeps, for each STUN server, the last mapped address and at most one running transaction. A call
 * to query starts a transaction and ticks at once; tick queues requests that are due and drops
 * transactions that ran out of time; receive ends a transaction and stores its mapping. Nothing is
 * sent from here: the owner drains the queue with takeTransmits and supplies the clock, calling
 * tick again by nextDeadline.
 */
#include "host/internal/traversal/StunMappingCache.h"

#include <utility>

namespace engine::traversal {

StunMappingCache::StunMappingCache(milliseconds lifetime, milliseconds initialRto)
    : lifetime_(lifetime), initialRto_(initialRto) {}

std::optional<IceEndpoint> StunMappingCache::fresh(const IceEndpoint& server, IceTime now) const {
  const auto found = entries_.find(server);
  // The end of the lifetime is exclusive: with 5000 ms, an answer taken at 10 ms is served at 5009
  // ms but not at 5010 ms.
  if (found == entries_.end() || !found->second.mapping || now - found->second.answeredAt >= lifetime_) {
    return std::nullopt;
  }
  return found->second.mapping;
}

std::optional<IceEndpoint> StunMappingCache::answeredSince(const IceEndpoint& server, IceTime since) const {
  const auto found = entries_.find(server);
  if (found == entries_.end() || !found->second.mapping || found->second.answeredAt < since) return std::nullopt;
  return found->second.mapping;
}

void StunMappingCache::query(const IceEndpoint& server, IceTime now, milliseconds budget) {
  auto& entry = entries_[server];
  // A running transaction keeps its id and budget, so the budget passed here is then ignored.
  if (entry.transaction) return;
  const auto id = randomTransactionId();
  auto request = StunMessageBuilder(StunClass::request, stun::bindingMethod, id).finish({}, true);
  entry.transaction.emplace(id, server, std::move(request), now, initialRto_, budget);
  tick(now);
}

bool StunMappingCache::pending(const IceEndpoint& server) const {
  const auto found = entries_.find(server);
  return found != entries_.end() && found->second.transaction.has_value();
}

bool StunMappingCache::receive(IceTime now, const IceEndpoint& from, halcyra::ByteSpan datagram) {
  const auto found = entries_.find(from);
  if (found == entries_.end() || !found->second.transaction) return false;
  const auto message = StunMessage::parse(datagram);
  if (!message || !found->second.transaction->answers(*message, from)) return false;
  auto& entry = found->second;
  entry.transaction.reset();
  // An error response, or a success without a readable address, still ends the query and consumes
  // the datagram, but leaves an earlier mapping and its time as they were.
  const auto mapping = message->messageClass() == StunClass::successResponse ? message->mappedAddress() : std::nullopt;
  if (mapping) {
    entry.mapping = mapping;
    entry.answeredAt = now;
  }
  return true;
}

void StunMappingCache::tick(IceTime now) {
  for (auto& [server, entry] : entries_) {
    if (!entry.transaction) continue;
    if (entry.transaction->timedOut(now)) {
      entry.transaction.reset();
    } else if (auto bytes = entry.transaction->due(now)) {
      transmits_.push_back({IceEndpoint{}, server, std::move(*bytes)});
    }
  }
}

std::optional<IceTime> StunMappingCache::nextDeadline() const {
  std::optional<IceTime> next;
  for (const auto& [server, entry] : entries_) {
    if (entry.transaction && (!next || entry.transaction->nextDeadline() < *next)) {
      next = entry.transaction->nextDeadline();
    }
  }
  return next;
}

std::vector<Transmit> StunMappingCache::takeTransmits() { return std::exchange(transmits_, {}); }

}  // namespace engine::traversal
