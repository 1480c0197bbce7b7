// Connecting the selected shop: the launcher, its guard and the connection run.

#include <chrono>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Session/ConnectionEvent.h"
#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/CancellationError.h"
#include "TovelMac/Runtime/UrlLoadingError.h"

namespace tovel {

using halcyra::Uuid;
using namespace std::chrono_literals;

namespace {

// In seconds, as a plain number. The direct probe passes it to verifyConfiguration; the later
// check through the tunnel passes no limit.
constexpr double directProbeTimeout = 3;
constexpr auto probePause = 500ms;
constexpr auto serviceRetryPause = 1s;
constexpr auto serviceDeadline = 90s;
constexpr std::int64_t maximumHandshakeAge = 30;

// Only a probe that timed out or found no network is worth another try; a refusal
// (a pin mismatch, another shop) answers the same way again.
bool isWorthRetrying(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    // The domain is compared along with the code, since another domain may use the same number for
    // something else. An exception that is not an Error falls to the catch-all and is not retried.
    const auto code = error.code();
    return error.domain() == UrlLoadingError::errorDomain &&
           (code == static_cast<std::int64_t>(UrlLoadingError::Code::timedOut) ||
            code == static_cast<std::int64_t>(UrlLoadingError::Code::notConnectedToInternet));
  } catch (...) {
    return false;
  }
}

}  // namespace

// Leaves busy_ out; startConnection tests it separately. The approved site and the registration's
// bootstrap are both required because the run is built from them.
bool ShopAppModel::canStartConnection() const {
  if (!runtimeSetup_.available || !startupReady_) return false;
  const auto site = selectedSite();
  if (!site || site->authorization != DeviceAuthorization::approved) return false;
  if (site->protocolVersion != 2) return false;
  if (!selected_) return false;
  const auto registration = ledger_.registrations.find(*selected_);
  if (registration == ledger_.registrations.end() || !registration->second.bootstrap) return false;
  return !hasActiveWork();
}

void ShopAppModel::startConnection() {
  if (!canStartConnection() || busy_) return;
  if (!selected_) return;
  const Uuid siteID = *selected_;
  auto site = selectedSite();
  if (!site) return;
  const auto registration = ledger_.registrations.find(siteID);
  if (registration == ledger_.registrations.end() || !registration->second.bootstrap) return;
  beginBusy(texts::checkingComponent);
  publish(error_, std::nullopt);
  publish(notice_, std::nullopt);
  // A fresh epoch marks whatever ran under the old one as superseded. The run keeps this value and
  // compares it through isCurrent() before its later steps.
  const Uuid epoch = renewEpoch();
  task_ = spawn(runConnection(shared_from_this(), epoch, siteID, *registration->second.bootstrap, std::move(*site)));
}

co::Task<void> ShopAppModel::runConnection(std::shared_ptr<ShopAppModel> self, Uuid epoch, Uuid siteID,
                                           ShopBootstrapEnvelope envelope, PairedSite site) {
  // Kept outside the handler because co_await is not allowed inside a catch block, and stopping
  // the session has to wait.
  std::exception_ptr failure;
  try {
    auto connecting = connectShop(self, epoch, siteID, std::move(envelope), std::move(site));
    co_await std::move(connecting);
  } catch (...) {
    failure = std::current_exception();
  }
  // A run whose epoch was renewed was superseded: whoever renewed it stops and reports.
  if (failure && self->isCurrent(epoch)) {
    // Recorded before the stop, so the report gets the run's own error and not one that the stop
    // adds.
    self->tunnel_->recordServiceError(failure);
    co_await self->stopAfterFailure(failure);
  }
  self->endBusy(epoch, true);
}

co::Task<void> ShopAppModel::stopAfterFailure(std::exception_ptr failure) {
  auto self = shared_from_this();
  bool stopped = true;
  try {
    co_await stopActiveSession();
  } catch (...) {
    stopped = false;
  }
  // A failed stop outweighs the first error: the tunnel may still be up.
  if (stopped) {
    presentError(failure);
  } else {
    presentError(TovelError(TovelError::cleanupRequired));
  }
}

co::Task<void> ShopAppModel::connectShop(std::shared_ptr<ShopAppModel> self, Uuid epoch, Uuid siteID,
                                         ShopBootstrapEnvelope envelope, PairedSite site) {
  if (auto old = self->client_) {
    co_await old->invalidate();
    self->client_.reset();
  }

  // Built anew from the current ledger, so a coordinator left by an earlier attempt is not reused.
  self->publish(self->sessions_, ShopSessionCoordinator(self->ledger_));
  if (!self->sessions_) throw TovelError(TovelError::invalidTransition);
  (void)self->sessions_->select(siteID, self->now());
  const auto command = self->sessions_->begin(self->now(), Uuid::random());
  self->announceChange();
  const auto* start = command.asStart();
  if (start == nullptr) throw TovelError(TovelError::invalidTransition);
  // This identifier ties the run together: it goes into the profile, both connection events and
  // the monitor's scope.
  const Uuid attempt = start->attempt;

  const ShopBootstrap bootstrap = envelope.openBootstrap(site.trust);
  if (!self->shopClients_) throw TovelError(TovelError::invalidConfiguration);
  std::shared_ptr<ShopClient> probe = self->shopClients_->make(bootstrap);
  self->client_ = probe;

  // Starts without a LAN interface. A verified probe replaces it; otherwise this one is connected.
  TunnelProfile profile = TunnelProfile::make(site, envelope, attempt, std::nullopt, self->now());

  const LocalNetworkObservation observation = self->tunnel_->observe(profile);
  auto record = [&](LocalPathStage stage, std::int64_t attempts, std::exception_ptr error,
                    std::optional<ShopTLSObservation> tls) {
    self->tunnel_->setLocalPathSelection(
        LocalPathSelection::make(observation, stage, attempts, std::move(error), std::move(tls)));
  };
  record(LocalPathStage::noPhysicalCandidate, 0, nullptr, std::nullopt);

  // Index 0 means that no interface was selected, so the probe's client is dropped unused.
  if (observation.selectedInterfaceIndex == 0) {
    co_await probe->invalidate();
  } else {
    self->publish(self->busyMessage_, std::string(texts::checkingLocalNetwork));
    std::int64_t attempts = 1;
    record(LocalPathStage::checkingHTTPS, attempts, nullptr, std::nullopt);
    // The direct path only decides whether the profile names the LAN interface; the
    // connection goes on without it whatever the probe found, unless cancelled.
    for (;;) {
      std::exception_ptr failure;
      try {
        // A cancellation here is caught like a failed probe and recorded as rejected; the second
        // checkCancelled, outside the try, then ends the run.
        co_await co::checkCancelled();
        co_await probe->verifyConfiguration(directProbeTimeout);
        // Inside the try, an index that make refuses counts as a rejected probe, and the profile
        // keeps its earlier value.
        profile = TunnelProfile::make(site, envelope, attempt, observation.selectedInterfaceIndex, self->now());
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) {
        record(LocalPathStage::verified, attempts, nullptr, probe->observation());
        co_await probe->invalidate();
        break;
      }
      record(LocalPathStage::httpsRejected, attempts, failure, probe->observation());
      co_await co::checkCancelled();
      // Three time-outs, for example, record attempts 1, 2 and 3 with two pauses between them,
      // 1000 ms in all, and then stop. A pin mismatch ends the loop at attempt 1.
      if (attempts == LocalPathSelection::maximumAttempts || !isWorthRetrying(failure)) {
        co_await probe->invalidate();
        break;
      }
      co_await self->clock_->sleepFor(probePause);
      ++attempts;
      record(LocalPathStage::checkingHTTPS, attempts, nullptr, std::nullopt);
    }
  }

  co_await co::checkCancelled();
  // The client the monitor goes on with.
  std::shared_ptr<ShopClient> client = self->shopClients_->make(bootstrap);
  self->client_ = client;
  co_await co::checkCancelled();
  // A superseded run must not start a tunnel. The error is not shown, as runConnection drops
  // failures of an old epoch.
  if (!self->isCurrent(epoch)) throw TovelError(TovelError::staleObservation);

  // The callback holds the model weakly, so a tunnel client that keeps it does not keep the model
  // alive. The epoch check drops reports of a superseded attempt.
  std::weak_ptr<ShopAppModel> weak = self;
  ModelTunnel::Progress progress = [weak, epoch](const TunnelStage& stage) {
    auto model = weak.lock();
    if (!model || !model->isCurrent(epoch)) return;
    model->publish(model->busyMessage_, stage.text);
    if (stage.needsApproval) model->publish(model->notice_, std::string(texts::approveTunnelService));
  };
  auto connecting = self->tunnel_->connect(profile, std::move(progress));
  co_await std::move(connecting);

  if (!self->isCurrent(epoch) || co_await co::isCancelled()) throw TovelError(TovelError::staleObservation);
  // On the continuous clock: a wall clock stepped back must not keep a dead tunnel
  // waiting for hours, nor one stepped forward end the wait at once.
  const auto deadline = self->clock_->continuousNow() + serviceDeadline;

  for (;;) {
    std::exception_ptr failure;
    try {
      co_await client->verifyConfiguration(std::nullopt);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;
    const bool cancelled = co_await co::isCancelled();
    // The deadline is tested after a failed check, so an answer at exactly 90 s still connects,
    // while a failure at that moment ends the wait. The error passed on is that of the last check.
    if (!self->isCurrent(epoch) || cancelled || self->clock_->continuousNow() >= deadline) {
      std::rethrow_exception(failure);
    }
    co_await self->clock_->sleepFor(serviceRetryPause);
  }

  const NativeTunnelState state = co_await self->tunnel_->state();
  const std::int64_t now = self->now();
  // A handshake 30 s old passes and one of 31 s is too old. A value below 1 means there was none,
  // and one later than now is refused too.
  if (state.handshake < 1 || now < state.handshake || now - state.handshake > maximumHandshakeAge) {
    throw TovelError(TovelError::staleObservation);
  }

  // The tunnel event goes in before the service event, and both use the one time taken above,
  // which is also published as observedAt_.
  if (self->sessions_) {
    (void)self->sessions_->apply(ConnectionEvent::tunnelEstablished(attempt, state.handshake), siteID, now);
    self->announceChange();
  }
  if (self->sessions_) {
    (void)self->sessions_->apply(ConnectionEvent::serviceVerified(attempt, bootstrap.httpsOrigin, now), siteID, now);
    self->announceChange();
  }
  self->publish(self->observedAt_, now);

  // The former monitor is cancelled before its handle is overwritten.
  self->monitor_.cancel();
  MonitorScope scope{client, epoch, siteID, attempt, bootstrap.httpsOrigin};
  self->monitor_ = self->spawn(monitorConnection(self, std::move(scope)));
}

}  // namespace tovel
