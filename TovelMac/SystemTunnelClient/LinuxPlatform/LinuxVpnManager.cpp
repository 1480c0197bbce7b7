/*
 * Ties one VPN profile to two back ends: a profile store that holds it on disk and a tunnel
 * service that runs it. Saving, loading, removing, starting and asking for the last error copy
 * what they need out of the manager, run the blocking call through runDetached and resume with its
 * result. Saves and loads refresh both the profile and the remembered enabled flag, which status
 * checks before it asks the service. A profile must therefore be saved as enabled before it can
 * start or read as anything but invalid.
 */
#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxVpnManager.h"

#include <filesystem>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/Detached.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"

namespace tovel {

// The flag is read from profile_, which is declared first and so already initialised, because the
// parameter has been moved from by then. An unsaved profile starts as false even if it is marked
// enabled.
LinuxVpnManager::LinuxVpnManager(VpnProfile profile, bool saved, std::shared_ptr<VpnProfileStore> store,
                                 std::shared_ptr<TunnelServiceConnection> service)
    : profile_(std::move(profile)),
      savedEnabled_(saved && profile_.enabled),
      store_(std::move(store)),
      service_(std::move(service)) {}

co::Task<void> LinuxVpnManager::saveToPreferences() {
  auto store = store_;
  auto profile = profile_;
  auto call = [store, profile] { return store->save(profile); };
  auto saved = co_await co::runDetached(std::move(call));
  // What the store returns replaces the edited profile, so edits made while the save runs are
  // overwritten. If the save throws, neither the profile nor the flag changes.
  profile_ = std::move(saved);
  savedEnabled_ = profile_.enabled;
}

co::Task<void> LinuxVpnManager::loadFromPreferences() {
  auto store = store_;
  const auto id = profile_.id;
  auto call = [store, id] { return store->reload(id); };
  auto loaded = co_await co::runDetached(std::move(call));
  // A profile deleted meanwhile is one the platform no longer knows.
  if (!loaded) throw PlatformError(ServiceRefusal::domain, ServiceRefusal::configurationInvalid);
  profile_ = std::move(*loaded);
  savedEnabled_ = profile_.enabled;
}

co::Task<void> LinuxVpnManager::removeFromPreferences() {
  auto store = store_;
  const auto id = profile_.id;
  auto call = [store, id] { store->remove(id); };
  co_await co::runDetached(std::move(call));
  // Reached only if the removal did not throw. The profile keeps its id and contents, but status
  // now reads invalid.
  savedEnabled_ = false;
}

VpnStatus LinuxVpnManager::status() const {
  std::error_code error;
  // The file is looked up on each call, so a deletion made elsewhere shows without a reload. With
  // the error code overload, a failed lookup counts as a missing file instead of throwing.
  if (!savedEnabled_ || !std::filesystem::exists(store_->directory() / VpnProfileStore::fileName(profile_.id), error)) {
    return VpnStatus::invalid;
  }
  return service_->status(profile_.id);
}

bool LinuxVpnManager::isProviderSession() const { return profile_.protocol.has_value(); }

co::Task<void> LinuxVpnManager::startTunnel(TunnelStartOptions options) {
  auto store = store_;
  auto service = service_;
  const auto id = profile_.id;
  // Off the main loop: the service may take up to the limit to answer.
  auto call = [store, service, id, options] {
    // The service starts what was saved, not what is being edited.
    const auto saved = store->reload(id);
    // A missing or incomplete profile is reported before a disabled one, and nothing reaches the
    // service in either case.
    if (!saved || !saved->protocol || !saved->protocol->providerConfiguration) {
      throw PlatformError(ServiceRefusal::domain, ServiceRefusal::configurationInvalid);
    }
    if (!saved->enabled) throw PlatformError(ServiceRefusal::domain, ServiceRefusal::configurationDisabled);
    const ProviderConfiguration startOptions{{"HalcyraStart", options.halcyraStart}, {"attempt", options.attempt}};
    service->start(id, *saved->protocol->providerConfiguration, startOptions, requestLimit);
  };
  co_await co::runDetached(std::move(call));
}

void LinuxVpnManager::stopTunnel() {
  try {
    service_->requestStop(profile_.id);
  } catch (const std::exception&) {
    // Nothing runs that could be stopped; the status says so.
  }
}

void LinuxVpnManager::sendProviderMessage(const halcyra::Bytes& message, ProviderReply reply) {
  service_->sendMessage(profile_.id, message, std::move(reply));
}

co::Task<std::optional<PlatformError>> LinuxVpnManager::lastDisconnectError() {
  auto service = service_;
  const auto id = profile_.id;
  auto call = [service, id]() -> std::shared_ptr<const PlatformError> {
    try {
      return service->lastDisconnectError(id, requestLimit);
    } catch (const std::exception&) {
      // A failed query ends like an empty answer: the caller gets nullopt, not an exception.
      return nullptr;
    }
  };
  auto error = co_await co::runDetached(std::move(call));
  if (!error) co_return std::nullopt;
  co_return *error;
}

}  // namespace tovel
