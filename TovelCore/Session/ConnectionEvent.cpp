/*
 * Builds connection events through one factory per case and turns them into text. The factories
 * wrap their arguments unchecked in the matching payload struct. The name comes from the payload's
 * position in the variant, and the stream operator adds whichever known fields that payload has.
 */
#include "TovelCore/Session/ConnectionEvent.h"

#include <array>
#include <utility>

namespace tovel {
namespace {

// The order must follow the alternatives of Value: RefreshEvidence has index 3 and so has its
// name. A new alternative enlarges the array, but a name left out still compiles and leaves an
// empty text at the end.
constexpr std::array<std::string_view, std::variant_size_v<ConnectionEvent::Value>> caseNames = {
    "tunnelEstablished", "serviceVerified", "signedIn", "refreshEvidence", "signedOut",
    "stopped",           "failed",          "begin",    "cancel",          "revoke",
};

}  // namespace

ConnectionEvent ConnectionEvent::tunnelEstablished(const halcyra::Uuid& attempt, std::int64_t observedAt) {
  return ConnectionEvent(TunnelEstablished{attempt, observedAt});
}

ConnectionEvent ConnectionEvent::serviceVerified(const halcyra::Uuid& attempt, std::string origin,
                                                 std::int64_t observedAt) {
  return ConnectionEvent(ServiceVerified{attempt, std::move(origin), observedAt});
}

ConnectionEvent ConnectionEvent::signedIn(const halcyra::Uuid& attempt, std::int64_t observedAt) {
  return ConnectionEvent(SignedIn{attempt, observedAt});
}

ConnectionEvent ConnectionEvent::refreshEvidence(const halcyra::Uuid& attempt, std::int64_t handshakeAt,
                                                 std::string origin, std::int64_t observedAt) {
  return ConnectionEvent(RefreshEvidence{attempt, handshakeAt, std::move(origin), observedAt});
}

ConnectionEvent ConnectionEvent::signedOut(const halcyra::Uuid& attempt) { return ConnectionEvent(SignedOut{attempt}); }
ConnectionEvent ConnectionEvent::stopped(const halcyra::Uuid& attempt) { return ConnectionEvent(Stopped{attempt}); }
ConnectionEvent ConnectionEvent::failed(const halcyra::Uuid& attempt) { return ConnectionEvent(Failed{attempt}); }
ConnectionEvent ConnectionEvent::begin() { return ConnectionEvent(Begin{}); }
ConnectionEvent ConnectionEvent::cancel() { return ConnectionEvent(Cancel{}); }
ConnectionEvent ConnectionEvent::revoke() { return ConnectionEvent(Revoke{}); }

std::string_view ConnectionEvent::name() const { return caseNames[value_.index()]; }

std::ostream& operator<<(std::ostream& out, const ConnectionEvent& event) {
  out << event.name();
  std::visit(
      [&out](const auto& payload) {
        // Each requires test is settled at compile time for the payload's type, so absent fields
        // are never accessed. Both brackets depend on attempt, so a payload with other fields
        // needs one too. A signedIn event gives "signedIn(attempt ..., observedAt 100)", while
        // begin gives just "begin".
        if constexpr (requires { payload.attempt; }) out << "(attempt " << payload.attempt.upperText();
        if constexpr (requires { payload.handshakeAt; }) out << ", handshakeAt " << payload.handshakeAt;
        if constexpr (requires { payload.origin; }) out << ", origin " << payload.origin;
        if constexpr (requires { payload.observedAt; }) out << ", observedAt " << payload.observedAt;
        if constexpr (requires { payload.attempt; }) out << ")";
      },
      event.value());
  return out;
}

}  // namespace tovel
