#pragma once

#include <map>
#include <optional>
#include <vector>

#include "host/internal/traversal/IceClock.h"
#include "host/internal/traversal/StunTransaction.h"

namespace engine::traversal {

// The public address a socket has towards each STUN server, asked for over that
// socket and kept for a short time so that repeated questions cost one exchange.
class StunMappingCache {
 public:
  explicit StunMappingCache(milliseconds lifetime, milliseconds initialRto = milliseconds(500));

  // The mapping answered within the lifetime, if any.
  std::optional<IceEndpoint> fresh(const IceEndpoint& server, IceTime now) const;
  // The mapping answered at or after the time, if any: the outcome of a query started then.
  std::optional<IceEndpoint> answeredSince(const IceEndpoint& server, IceTime since) const;
  // Starts a query unless one to that server is running.
  void query(const IceEndpoint& server, IceTime now, milliseconds budget);
  bool pending(const IceEndpoint& server) const;

  // True when the datagram answered one of the queries (it is then consumed).
  bool receive(IceTime now, const IceEndpoint& from, halcyra::ByteSpan datagram);
  void tick(IceTime now);
  std::optional<IceTime> nextDeadline() const;
  std::vector<Transmit> takeTransmits();

 private:
  struct Entry {
    std::optional<IceEndpoint> mapping;
    IceTime answeredAt{};
    std::optional<StunTransaction> transaction;
  };

  milliseconds lifetime_;
  milliseconds initialRto_;
  std::map<IceEndpoint, Entry> entries_;
  std::vector<Transmit> transmits_;
};

}  // namespace engine::traversal
