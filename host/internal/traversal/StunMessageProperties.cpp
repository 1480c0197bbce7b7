/*
 * Runs one datagram through the parser and its getters, then into a newly started controlled
 * agent, and returns the first broken rule as text. The getter results are dropped, as those calls
 * are there to exercise the decoding of odd values. The agent part runs even when parsing fails.
 */
#include "host/internal/traversal/StunMessageProperties.h"

#include "host/internal/traversal/IceAgent.h"
#include "host/internal/traversal/StunMessage.h"

namespace engine::traversal {

std::string stunPropertyViolation(halcyra::ByteSpan datagram) {
  if (const auto message = StunMessage::parse(datagram)) {
    // The quick test must accept whatever parse accepts, or demultiplexing would divert valid
    // messages.
    if (!looksLikeStun(datagram)) return "parsed a datagram that does not look like STUN";
    (void)message->username();
    (void)message->priority();
    (void)message->iceControlling();
    (void)message->iceControlled();
    (void)message->errorCode();
    (void)message->mappedAddress();
    (void)message->hasUnknownRequiredAttribute();
    if (message->hasValidIntegrity(halcyra::asBytes("fuzzing password 0123456789"))) {
      return "integrity verified under a key nobody used";
    }
  }
  // An agent mid-check must neither answer nor change state for unauthenticated input.
  IceAgent agent({}, IceRole::controlled, IceCredentials::random(), 1);
  const IceTime now{};
  // The addresses and ports match those passed to receive below, so the datagram arrives between
  // endpoints the agent was given.
  agent.gather(now, {{{11, 0, 0, 3}}}, 50000, {});
  agent.addRemoteCandidate(*Candidate::parse("1 1 udp 2130706431 11.0.0.2 40000 typ host"));
  (void)agent.start(now, IceCredentials::random());
  const auto output = agent.receive(now, {{11, 0, 0, 3}, 50000}, {{11, 0, 0, 2}, 40000}, datagram);
  for (const auto& transmit : output.transmits) {
    const auto sent = StunMessage::parse(transmit.bytes);
    // Requests are allowed, since they can be the agent's own checks; a response would mean that
    // it answered.
    if (!sent || sent->messageClass() != StunClass::request) return "answered an unauthenticated datagram";
  }
  if (!output.received.empty()) return "delivered data without a selected pair";
  if (agent.selectedPair()) return "selected a pair from an unauthenticated datagram";
  return {};
}

}  // namespace engine::traversal
