#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxTunnelPlatform.h"

#include <cerrno>
#include <system_error>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/CancellationError.h"
#include "TovelMac/Runtime/Detached.h"
#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/SystemTunnelClient/Activation/ComponentActivation.h"
#include "TovelMac/SystemTunnelClient/Activation/ExtensionBundle.h"
#include "TovelMac/SystemTunnelClient/BuildTrust/TrustedInstallation.h"
#include "TovelMac/SystemTunnelClient/LinuxPlatform/LinuxVpnManager.h"
#include "TovelMac/SystemTunnelClient/NetworkChecks/TunnelRouteCleanup.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"

namespace tovel {
namespace {

// The main context of the awaiting task, where progress is reported.
class CurrentContext {
 public:
  CurrentContext() noexcept = default;
  bool await_ready() const noexcept { return false; }
  template <co::TaskPromise Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    context_ = co::environmentOf(awaiting).context;
    return false;
  }
  co::MainContextRef await_resume() const noexcept { return context_; }

 private:
  co::MainContextRef context_;
  co::AwaiterCount count_;
};

struct StatesOutcome {
  std::vector<ExtensionState> states;
  std::exception_ptr error;
};

// The running service answers for itself. One that does not answer is installed at most,
// never ready, whatever the helper recorded: activation must then start it again.
// Without a record, nothing is installed. A socket that refuses this user, or a service
// that turns his connection away in a frame, is a service that runs, for others: nothing
// the helper does would let him in, and the refusal is his error.
StatesOutcome readStates(TunnelServiceConnection& service, const std::filesystem::path& stateDirectory,
                         const std::string& providerID, std::chrono::milliseconds limit) {
  try {
    const auto hello = service.hello(limit);
    if (hello.identifier != providerID) return {};
    return {{ExtensionState{hello.identifier, hello.version, hello.enabled, hello.awaitingApproval, hello.uninstalling}},
            nullptr};
  } catch (const PlatformError& error) {
    if (error.domain() == posixErrorDomain && error.code() == ETIMEDOUT) {
      return {{}, std::make_exception_ptr(TovelError(TovelError::staleObservation))};
    }
    if (error.domain() == posixErrorDomain && error.code() == EACCES) {
      return {{}, std::make_exception_ptr(PlatformError(ServiceRefusal::domain, ServiceRefusal::accountRefused))};
    }
    if (error.domain() != posixErrorDomain) return {{}, std::current_exception()};
  }
  const auto state = ExtensionBundle::readJsonObject(stateDirectory / (providerID + ".json"));
  if (!state) return {};
  const auto identifier = state->find("identifier");
  const auto version = state->find("version");
  if (identifier == state->end() || !identifier->is_string() || *identifier != providerID ||
      version == state->end() || !version->is_string()) {
    return {};
  }
  return {{ExtensionState{providerID, *version, false, false, false}}, nullptr};
}

std::shared_ptr<VpnProfileStore> openProfileStore(const std::filesystem::path& directory) {
  if (directory.empty()) throw TovelError(TovelError::storageUnavailable);
  return std::make_shared<VpnProfileStore>(directory);
}

}  // namespace

LinuxTunnelPlatform::Settings LinuxTunnelPlatform::Settings::system() {
  Settings settings;
  settings.build = buildInfo();
  std::error_code error;
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", error);
  try {
    settings.profileDirectory = VpnProfileStore::defaultDirectory();
  } catch (const TovelError&) {
    // No home directory (a script, cron, env -i): left empty, so that using the
    // profiles fails there and a report can say so, rather than failing here.
  }
  settings.helper = ActivationHelperCommand::beside(settings.executable);
  settings.signedBuild = [] { return tovel::isSignedBuild(); };
  return settings;
}

LinuxTunnelPlatform::LinuxTunnelPlatform(Settings settings, co::Clock& clock)
    : settings_(std::move(settings)),
      clock_(clock),
      service_(std::make_shared<TunnelServiceConnection>(settings_.service)) {}

co::Task<std::vector<std::shared_ptr<VpnManager>>> LinuxTunnelPlatform::loadAllFromPreferences() {
  if (!store_) {
    const auto directory = settings_.profileDirectory;
    auto call = [directory] { return openProfileStore(directory); };
    store_ = co_await co::runDetached(std::move(call));
  }
  auto store = store_;
  auto service = service_;
  auto call = [store, service] {
    auto loaded = store->loadAll();
    // The profiles come with their current status, as the platform's own do: the first
    // read must not take a tunnel still running for one that is down.
    if (!loaded.profiles.empty()) service->awaitStatuses(LinuxVpnManager::requestLimit);
    return loaded;
  };
  auto listing = co_await co::runDetached(std::move(call));
  skipped_ = std::move(listing.skipped);
  std::vector<std::shared_ptr<VpnManager>> managers;
  for (auto& profile : listing.profiles) {
    managers.push_back(std::make_shared<LinuxVpnManager>(std::move(profile), true, store_, service_));
  }
  co_return managers;
}

std::shared_ptr<VpnManager> LinuxTunnelPlatform::makeManager() {
  // The store opens its directory on every call; creating it here only makes it.
  if (!store_) store_ = openProfileStore(settings_.profileDirectory);
  return std::make_shared<LinuxVpnManager>(VpnProfile::make(), false, store_, service_);
}

co::Task<std::vector<ExtensionState>> LinuxTunnelPlatform::componentStates(const std::string& providerID) {
  auto service = service_;
  const auto stateDirectory = settings_.stateDirectory;
  auto call = [service, stateDirectory, providerID] {
    return readStates(*service, stateDirectory, providerID, statesLimit);
  };
  auto outcome = co_await co::runDetached(std::move(call));
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return outcome.states;
}

co::Task<void> LinuxTunnelPlatform::activate(const std::string& providerID, ConnectionProgress progress) {
  progress(NativeConnectionStage::checkingComponent);
  const auto copy = ExtensionBundle::read(ExtensionBundle::directory(settings_.executable, providerID));
  if (!copy || copy->identifier != providerID) throw TovelError(TovelError::invalidConfiguration);

  const auto states = co_await componentStates(providerID);
  for (const auto& state : states) {
    if (state.identifier == providerID && state.version == copy->version && state.enabled && !state.awaitingApproval &&
        !state.uninstalling) {
      co_return;
    }
  }

  auto latch = std::make_shared<ComponentActivation>();
  const auto context = co_await CurrentContext();
  // The time-out ends with the activation: its timer goes when this frame does.
  auto timeout = clock_.startBackgroundTimer(co::ClockKind::continuous,
                                             clock_.continuousNow() + settings_.activationLimit,
                                             [latch] { latch->timeOut(); });
  std::shared_ptr<ActivationHelperRun> helper;
  std::exception_ptr outcome;
  {
    const auto token = co_await co::cancellationToken();
    co::CancellationHandler onCancel(token, [latch] { latch->cancel(); });
    co_await co::checkCancelled();
    co::ReplySlot<std::exception_ptr> slot;
    if (latch->wait([slot](std::exception_ptr result) { slot.resolve(std::move(result)); })) {
      auto approvalAsked = [latch, context, progress] {
        if (!latch->markAwaitingApproval()) return;
        co::post(context.get(), [progress] { progress(NativeConnectionStage::needsApproval); });
      };
      auto finished = [latch](std::exception_ptr result) { latch->complete(std::move(result)); };
      helper = runActivationHelper(settings_.helper, providerID, std::move(approvalAsked), std::move(finished));
    }
    outcome = co_await slot.wait();
  }
  timeout.reset();
  // Whatever ended the wait, a prompt nobody answered must not stay up: a later
  // activation would stand a second one beside it.
  if (helper) helper->end();
  if (outcome) std::rethrow_exception(outcome);
  co_await co::checkCancelled();
}

bool LinuxTunnelPlatform::routesCleared(const PairedSite& site) { return TunnelRouteCleanup::routesCleared(site); }

}  // namespace tovel
