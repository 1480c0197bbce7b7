/*
 * Keeps the retransmission schedule of one STUN request and recognises the response to it. It does
 * no I/O and reads no clock: the time comes in with each call.
 */
#include "host/internal/traversal/StunTransaction.h"

#include <algorithm>

namespace engine::traversal {

StunTransaction::StunTransaction(const StunTransactionId& id, const IceEndpoint& server, halcyra::Bytes request,
                                 IceTime now, milliseconds initialRto, milliseconds budget)
    : id_(id), server_(server), request_(std::move(request)), nextSend_(now), end_(now + budget),
      interval_(initialRto) {}

std::optional<halcyra::Bytes> StunTransaction::due(IceTime now) {
  if (timedOut(now) || now < nextSend_) return std::nullopt;
  // Counted from now rather than from the old deadline, so a late call shifts later sends. With an
  // initial 500 ms, calls at 0, 500 and 1500 ms each return the request.
  nextSend_ = now + interval_;
  interval_ *= 2;
  return request_;
}

IceTime StunTransaction::nextDeadline() const { return std::min(nextSend_, end_); }

bool StunTransaction::answers(const StunMessage& message, const IceEndpoint& from) const {
  return from == server_ && message.transactionId() == id_ &&
         (message.messageClass() == StunClass::successResponse || message.messageClass() == StunClass::errorResponse);
}

}  // namespace engine::traversal
