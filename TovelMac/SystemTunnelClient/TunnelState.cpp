/*
 * Asks a tunnel's provider for its state and reduces replies and errors to what the client passes
 * on. state() and publicTunnelStats() send the same message with the same time and size limits.
 * The first accepts only a reply that matches the client's own profile. The second takes the
 * session it is given and copies a few known values without comparing identities. The
 * errorReport() overloads turn an error into domains and codes.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/SystemTunnelClient/ProviderMessages.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel {
namespace {

// The transport words that may appear in the public statistics. A word missing here is dropped
// from them without an error.
constexpr std::array<std::string_view, 11> transportStates{
    "udp",
    "establishing-local-path",
    "local-udp-ready",
    "local-udp-failed",
    "establishing-direct-path",
    "direct-path-ready",
    "direct-path-failed",
    "establishing-https-relay",
    "https-relay-ready",
    "https-relay-failed",
    "stopped",
};

// Only integer tokens that fit 64 bits: 2.0 and 1e3 are no integers here.
std::optional<std::int64_t> integerMember(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    // Checked before the cast: 9223372036854775808 is one above the largest signed value and
    // counts as absent instead of turning negative.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return found->get<std::int64_t>();
}

}  // namespace

co::Task<NativeTunnelState> SystemTunnelClient::state() {
  // A copy of the pointer keeps the manager alive while the coroutine waits, even if active_
  // changes meanwhile.
  const std::shared_ptr<VpnManager> manager = active_;
  if (!manager || !manager->connection().isProviderSession() || manager->connection().status() != VpnStatus::connected) {
    throw TovelError(TovelError::staleObservation);
  }
  if (!profile_) throw TovelError(TovelError::staleObservation);
  // The reply is judged against the profile of the moment of asking, whatever happens meanwhile.
  const TunnelProfile expected = *profile_;

  const halcyra::Bytes reply =
      co_await providerMessage(manager->connection(), halcyra::toBytes(ProviderMessages::state), stateTimeout);
  // An oversized reply is refused before any decoding.
  if (reply.size() > maximumStateReply) throw TovelError(TovelError::staleObservation);
  NativeTunnelState state = NativeTunnelState::decode(reply);

  const PairedSite& site = expected.site();
  // Decoding has already refused malformed fields with errors of its own, so wrongShop means a
  // readable reply about something else. A site without a member ID never matches.
  const bool matches = state.version == NativeTunnelState::currentVersion && state.siteID == site.trust.siteID &&
                       state.attempt == expected.attempt() && state.deviceID == site.deviceID &&
                       site.memberID.has_value() && state.memberID == *site.memberID &&
                       state.hostPublicKey == site.configuration.hostPublicKey;
  if (!matches) throw TovelError(TovelError::wrongShop);
  co_return state;
}

// The session is held by reference, so the caller must keep it alive until the task ends.
co::Task<nlohmann::json> SystemTunnelClient::publicTunnelStats(VpnConnection& session) {
  const halcyra::Bytes reply = co_await providerMessage(session, halcyra::toBytes(ProviderMessages::state), stateTimeout);
  if (reply.size() > maximumStateReply) throw TovelError(TovelError::staleObservation);
  const nlohmann::json value = parseJson(reply);
  if (!value.is_object()) throw TovelError(TovelError::staleObservation);
  // A missing version, "2" or 2.0 gives no integer, and an empty optional equals no version, so
  // all of them are refused.
  if (integerMember(value, "version") != NativeTunnelState::currentVersion) {
    throw TovelError(TovelError::staleObservation);
  }

  nlohmann::json stats = nlohmann::json::object();
  for (const char* key : {"handshake", "receivedBytes", "sentBytes"}) {
    // A bad counter is left out alone: handshake -1 beside receivedBytes 10 leaves just
    // receivedBytes.
    const auto number = integerMember(value, key);
    if (number && *number >= 0) stats[key] = *number;
  }
  const auto transport = value.find("transportState");
  if (transport != value.end() && transport->is_string()) {
    const auto& word = transport->get_ref<const std::string&>();
    for (const auto known : transportStates) {
      if (word == known) stats["transportState"] = word;
    }
  }
  co_return stats;
}

// Only domains and codes go in, no message text. The list of underlying errors is left out when
// there are none.
nlohmann::json SystemTunnelClient::errorReport(const std::exception& error) {
  const auto code = ConnectionErrorCode::from(error);
  nlohmann::json report{{"domain", code.domain}, {"code", code.code}};
  const auto chain = ConnectionErrorCode::underlyingChain(error);
  if (!chain.empty()) {
    nlohmann::json underlying = nlohmann::json::array();
    for (const auto& entry : chain) underlying.push_back({{"domain", entry.domain}, {"code", entry.code}});
    report["underlyingErrors"] = std::move(underlying);
  }
  return report;
}

nlohmann::json SystemTunnelClient::errorReport(std::exception_ptr error) {
  try {
    // Rethrowing is the way to get at the object behind the pointer. A null pointer must not be
    // rethrown and falls through to the end.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return errorReport(thrown);
  } catch (...) {
  }
  // Not one of ours: reduced like any foreign error, with no chain to follow.
  const auto code = ConnectionErrorCode::from(error);
  return nlohmann::json{{"domain", code.domain}, {"code", code.code}};
}

}  // namespace tovel
