/*
 * Defines how failures travel through the engine: as a small Error value, either alone or inside a
 * Result that holds a value or an error. A function returns either one directly, through the
 * implicit constructors, and the caller tests ok() before reading value() or error(). Status is
 * the form for calls that have nothing to return.
 */
#pragma once

#include <ostream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace engine::common {

// One class of failure, named by its fixed word. The word is all that crosses the C
// boundary; by design it carries no detail of which check failed.
class Error {
 public:
  // Stores a view and copies no characters, so the text must outlive every copy of the error.
  // Being explicit, it keeps a plain string from turning into an error by accident.
  constexpr explicit Error(std::string_view word) : word_(word) {}

  constexpr std::string_view word() const { return word_; }

  // Compares the text and not its address, so two constants with the same word would count as the
  // same error. Each word in the list below therefore has to be distinct.
  friend constexpr bool operator==(const Error& a, const Error& b) { return a.word_ == b.word_; }
  friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.word_; }

 private:
  // Always a string literal, so copies never dangle.
  std::string_view word_;
};

namespace errors {
// Each constant is inline, so every source file that includes this header shares one object.
inline constexpr Error invalidConfiguration{"invalid_configuration"};
inline constexpr Error keychainUnavailable{"keychain_unavailable"};
inline constexpr Error invalidPeer{"invalid_peer"};
inline constexpr Error employeeServiceUnavailable{"employee_service_unavailable"};
inline constexpr Error probeConfigurationFailed{"probe_configuration_failed"};
inline constexpr Error shopIntroductionUnavailable{"shop_introduction_unavailable"};
inline constexpr Error invalidOrExpiredConnectionCode{"invalid_or_expired_connection_code"};
inline constexpr Error directAgentUnavailable{"direct_agent_unavailable"};
inline constexpr Error directCandidateGatherTimeout{"direct_candidate_gather_timeout"};
inline constexpr Error noPublicIPv4CandidateUdpOrStunUnavailable{"no_public_ipv4_candidate_udp_or_stun_unavailable"};
inline constexpr Error directStunServersUnavailable{"direct_stun_servers_unavailable"};
inline constexpr Error directUdpSocketUnavailable{"direct_udp_socket_unavailable"};
inline constexpr Error directPublicMappingUnavailable{"direct_public_mapping_unavailable"};
inline constexpr Error directPublicMappingChanged{"direct_public_mapping_changed"};
inline constexpr Error directIPv4PathNotEstablished{"direct_ipv4_path_not_established"};
inline constexpr Error directPathNotSelected{"direct_path_not_selected"};
inline constexpr Error relayOrNonIPv4PathRefused{"relay_or_non_ipv4_path_refused"};
inline constexpr Error nonPublicRemotePathRefused{"non_public_remote_path_refused"};
inline constexpr Error httpsRelayUnavailable{"https_relay_unavailable"};
inline constexpr Error httpsRelayNetworkUnavailable{"https_relay_network_unavailable"};
inline constexpr Error httpsRelayBackpressure{"https_relay_backpressure"};
// Ends of a context: its owner cancelled it, or its deadline passed.
inline constexpr Error cancelled{"cancelled"};
inline constexpr Error deadlineExceeded{"deadline_exceeded"};
}  // namespace errors

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  // The alternative is chosen by index, not by type, so a T that could convert to or from Error
  // still lands in the right place. Index 0 means success, which ok() relies on.
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, error) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the value of a failed result throws std::bad_variant_access, and so do the operators
  // below that go through value().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // Called on a temporary or a moved result, this lets the value be moved out, which move-only
  // types need.
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Throws std::bad_variant_access on a success, unlike the void form below, which returns its
  // initial error.
  Error error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success with nothing to return, or the error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // Takes the error implicitly, so a function returning Status can write "return
  // errors::cancelled;" to fail and "return {};" to succeed.
  Result(Error error) : error_(error), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  Error error() const { return error_; }

 private:
  // Error has no default constructor, so a success must initialise this member with something.
  // Whether the call failed is decided by failed_ alone.
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace engine::common
