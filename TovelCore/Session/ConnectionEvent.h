/*
 * Represents one connection event as a variant with a small struct per case. The private
 * constructor leaves the static factories as the way to make a new event from a payload, and
 * readers visit value() or ask for name(). The order of the alternatives and the field names both
 * matter outside this header: name() looks up a table by index, and the stream operator finds
 * fields such as attempt and origin by their names.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "common/Uuid.h"

namespace tovel {

// Something that happened to one shop's connection: the tunnel, the service check,
// the sign-in or the user reports it. Times are Unix seconds of when the caller
// observed the fact; attempts name the attempt the observation belongs to.
class ConnectionEvent {
 public:
  struct TunnelEstablished {
    halcyra::Uuid attempt;
    std::int64_t observedAt = 0;
    friend bool operator==(const TunnelEstablished&, const TunnelEstablished&) = default;
  };
  struct ServiceVerified {
    halcyra::Uuid attempt;
    std::string origin;
    std::int64_t observedAt = 0;
    friend bool operator==(const ServiceVerified&, const ServiceVerified&) = default;
  };
  struct SignedIn {
    halcyra::Uuid attempt;
    std::int64_t observedAt = 0;
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
  };
  // Carries two times: when the handshake took place and when the caller observed the evidence.
  struct RefreshEvidence {
    halcyra::Uuid attempt;
    // The tunnel's latest handshake.
    std::int64_t handshakeAt = 0;
    std::string origin;
    std::int64_t observedAt = 0;
    friend bool operator==(const RefreshEvidence&, const RefreshEvidence&) = default;
  };
  // This and the next two structs have the same single field, but as separate types they remain
  // distinct cases of the variant.
  struct SignedOut {
    halcyra::Uuid attempt;
    friend bool operator==(const SignedOut&, const SignedOut&) = default;
  };
  struct Stopped {
    halcyra::Uuid attempt;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Failed {
    halcyra::Uuid attempt;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // The last three cases have no fields, so they name no attempt and two events of the same case
  // are equal.
  struct Begin {
    friend bool operator==(const Begin&, const Begin&) = default;
  };
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Revoke {
    friend bool operator==(const Revoke&, const Revoke&) = default;
  };

  using Value = std::variant<TunnelEstablished, ServiceVerified, SignedIn, RefreshEvidence, SignedOut, Stopped, Failed,
                             Begin, Cancel, Revoke>;

  static ConnectionEvent tunnelEstablished(const halcyra::Uuid& attempt, std::int64_t observedAt);
  static ConnectionEvent serviceVerified(const halcyra::Uuid& attempt, std::string origin, std::int64_t observedAt);
  static ConnectionEvent signedIn(const halcyra::Uuid& attempt, std::int64_t observedAt);
  // Both times have the same type, so swapping them would compile unnoticed.
  static ConnectionEvent refreshEvidence(const halcyra::Uuid& attempt, std::int64_t handshakeAt, std::string origin,
                                         std::int64_t observedAt);
  static ConnectionEvent signedOut(const halcyra::Uuid& attempt);
  static ConnectionEvent stopped(const halcyra::Uuid& attempt);
  static ConnectionEvent failed(const halcyra::Uuid& attempt);
  static ConnectionEvent begin();
  static ConnectionEvent cancel();
  static ConnectionEvent revoke();

  // The reference points into this event and must not outlive it, for example when taken from a
  // temporary.
  const Value& value() const { return value_; }
  // The case name, e.g. "tunnelEstablished".
  std::string_view name() const;

  // Events are equal when they hold the same case with equal fields, times included.
  friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;

 private:
  explicit ConnectionEvent(Value value) : value_(std::move(value)) {}

  Value value_;
};

std::ostream& operator<<(std::ostream& out, const ConnectionEvent& event);

}  // namespace tovel
