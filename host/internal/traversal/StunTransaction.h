#pragma once

#include <optional>

#include "common/Bytes.h"
#include "host/internal/traversal/IceClock.h"
#include "host/internal/traversal/StunMessage.h"

namespace engine::traversal {

// One STUN client transaction over UDP: the request is sent at once and again after
// an interval that starts at the initial RTO and doubles, until the budget runs out.
class StunTransaction {
 public:
  StunTransaction(const StunTransactionId& id, const IceEndpoint& server, halcyra::Bytes request, IceTime now,
                  milliseconds initialRto, milliseconds budget);

  const StunTransactionId& id() const { return id_; }
  const IceEndpoint& server() const { return server_; }

  // The request when a (re)transmission is due at now.
  std::optional<halcyra::Bytes> due(IceTime now);
  bool timedOut(IceTime now) const { return now >= end_; }
  IceTime nextDeadline() const;
  // A response must come from the server the request went to.
  bool answers(const StunMessage& message, const IceEndpoint& from) const;

 private:
  StunTransactionId id_;
  IceEndpoint server_;
  halcyra::Bytes request_;
  IceTime nextSend_;
  IceTime end_;
  milliseconds interval_;
};

}  // namespace engine::traversal
