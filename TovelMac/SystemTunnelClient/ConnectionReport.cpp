/*
 * Builds a JSON text that describes the state of the tunnel client: its remembered errors, the
 * system extensions and the saved VPN profiles. connectionReport gathers the client-wide keys,
 * then awaits profileReport for one manager after another and prints the whole. Steps that ask the
 * platform or a provider are caught one by one, so a failure turns into an error key or an absent
 * key and the remaining keys still appear.
 */
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "TovelCore/Foundation/JsonReader.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelMac/SystemTunnelClient/ShopVpnProfile.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel {
namespace {

// Plain text, not JSON: whoever parses the report must be ready for it.
constexpr const char* unavailable = "Connection report unavailable.";

// ISO 8601 in UTC with "Z", whole seconds.
std::string internetDateTime(co::Duration sinceEpoch) {
  // floor rounds toward the past, also before 1970: -0.5 s becomes -1 and prints 23:59:59, where a
  // cast would give 0.
  const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  // A four-digit year takes 20 characters, so 32 is ample; if the text did not fit, strftime would
  // return 0 and the result would be empty.
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

}  // namespace

// The manager is taken by value so that the coroutine frame owns a share of it: the connection
// reference below must stay valid across each suspension.
co::Task<nlohmann::json> SystemTunnelClient::profileReport(std::shared_ptr<VpnManager> manager) {
  VpnConnection& connection = manager->connection();
  std::optional<PlatformError> lastError;
  try {
    lastError = co_await connection.lastDisconnectError();
  } catch (const std::exception&) {
    // The platform could not say: reported as none.
  }

  // One copy, taken after the first await, so the keys drawn from the settings agree with each
  // other.
  const VpnProfile settings = manager->profile();
  nlohmann::json entry{
      {"status", static_cast<std::int64_t>(connection.status())},
      {"enabled", settings.enabled},
      {"providerID", settings.protocol && settings.protocol->providerBundleIdentifier
                         ? *settings.protocol->providerBundleIdentifier
                         : std::string("unknown")},
      // The profiles of this system never carry a password or identity reference.
      {"deviceKeyReferencePresent", false},
  };
  // An exact match is needed: an older or newer version leaves the key out instead of naming the
  // number found.
  if (ShopVpnProfile::configurationInteger(settings, "version") == ShopVpnProfile::configurationVersion) {
    entry["keyHandoff"] = "encrypted-session";
  }
  if (ShopVpnProfile::configurationInteger(settings, "lifecycleVersion") == ShopVpnProfile::lifecycleVersion) {
    entry["lifecycleVersion"] = ShopVpnProfile::lifecycleVersion;
  }
  if (lastError) entry["lastDisconnectError"] = errorReport(*lastError);

  // Three outcomes: true, false, or no key when the profile stores no tunnel profile or the check
  // throws.
  if (const auto stored = ShopVpnProfile::storedTunnelProfile(settings)) {
    try {
      entry["kernelRoutesCleared"] = services_.platform->routesCleared(stored->site());
    } catch (const std::exception&) {
      // A check that cannot tell leaves the key out.
    }
  }

  if (connection.isProviderSession()) {
    // Filled in by startupReport but not reported: without a startup value the key is simply
    // absent.
    std::exception_ptr refusal;
    if (const auto startup = co_await startupReport(connection, refusal)) entry["providerStartup"] = startup->toJson();
  }

  // The status is read again because the startup request may have suspended; it can differ from
  // the "status" stored above.
  if (connection.status() == VpnStatus::connected && connection.isProviderSession()) {
    try {
      entry["liveTunnel"] = co_await publicTunnelStats(connection);
    } catch (const std::exception& error) {
      entry["liveTunnelError"] = errorReport(error);
    }
  }
  co_return entry;
}

co::Task<std::string> SystemTunnelClient::connectionReport() {
  nlohmann::json report{
      {"version", 1},
      {"readOnly", true},
      {"at", internetDateTime(clock().wallNow())},
      {"appBuild", services_.platform->bundleVersion().value_or("unknown")},
  };
  if (lastStartError_) report["appLastStartError"] = lastStartError_->toJson();
  if (lastCleanupError_) report["appLastCleanupError"] = lastCleanupError_->toJson();
  if (lastServiceError_) report["appLastServiceError"] = lastServiceError_->toJson();
  if (lastPreparationError_) report["appLastPreparationError"] = lastPreparationError_->toJson();
  if (lastTunnelBeforeStop_) report["lastTunnelBeforeStop"] = *lastTunnelBeforeStop_;
  // Encoded and parsed back on its own, so that a value that cannot be encoded costs this key and
  // not the whole report at the final encoding.
  if (localPathSelection_) {
    try {
      report["localPathSelection"] = parseJson(encodeJsonBytes(localPathSelection_->toJson()));
    } catch (const std::exception&) {
      // Not encodable: left out.
    }
  }

  try {
    const auto states = co_await componentStates();
    nlohmann::json extensions = nlohmann::json::array();
    for (const auto& state : states) {
      extensions.push_back({{"identifier", state.identifier},
                            {"build", state.version},
                            {"enabled", state.enabled},
                            {"awaitingApproval", state.awaitingApproval},
                            {"uninstalling", state.uninstalling}});
    }
    report["extensions"] = std::move(extensions);
  } catch (const std::exception& error) {
    report["extensionStatusError"] = errorReport(error);
  }

  // Every saved profile of the application, also those of another provider or without one.
  std::optional<std::vector<std::shared_ptr<VpnManager>>> managers;
  // An empty optional means that loading failed, which differs from an empty list: that one yields
  // "profiles": [].
  try {
    managers = co_await services_.platform->loadAllFromPreferences();
  } catch (const std::exception& error) {
    report["profileStatusError"] = errorReport(error);
  }
  if (managers) {
    nlohmann::json profiles = nlohmann::json::array();
    // Awaited in turn, so the waiting times of several connected profiles add up, and the array
    // keeps the order of loading.
    for (const auto& manager : *managers) profiles.push_back(co_await profileReport(manager));
    report["profiles"] = std::move(profiles);
    if (auto skipped = services_.platform->skippedProfiles(); !skipped.empty()) {
      report["skippedProfiles"] = std::move(skipped);
    }
  }

  try {
    co_return encodePrettyJson(report);
  } catch (const std::exception&) {
    co_return std::string(unavailable);
  }
}

}  // namespace tovel
