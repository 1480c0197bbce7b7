// The one routine that ends a connection, the disconnect action and the quit step.

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Session/ConnectionEvent.h"
#include "TovelCore/Session/ConnectionPhase.h"

namespace tovel {

using halcyra::Uuid;

co::Task<void> ShopAppModel::stopActiveSession() {
  // Another run of this routine may overlap at every await: each step acts only on
  // what the model holds when it runs.
  auto self = shared_from_this();

  auto session = std::move(remote_);
  remote_.reset();
  remoteSubscription_ = {};
  announceChange();
  if (session) co_await session->pause();

  monitor_.cancel();
  monitor_ = {};
  publish(observedAt_, 0);

  if (auto browser = std::move(browser_)) {
    browser_.reset();
    co_await browser->close();
  }
  if (auto window = std::move(browserWindow_)) {
    browserWindow_.reset();
    window->close();
  }

  if (auto client = std::move(client_)) {
    client_.reset();
    co_await client->invalidate();
  }

  std::optional<Uuid> siteID;
  std::optional<Uuid> attempt;
  if (sessions_) {
    siteID = sessions_->activeSiteID();
    attempt = sessions_->activeAttempt();
    // The command is not carried out: the tunnel is stopped below in any case.
    (void)sessions_->stop(now());
    announceChange();
  }

  co_await tunnel_->disconnect();

  // Only while the attempt is still the live one: an overlapping run (a failing
  // monitor pass and a quit) may have completed its stop already, and applying
  // `stopped` again would fail a stop that in fact succeeded.
  if (siteID && attempt && sessions_ && sessions_->activeSiteID() == siteID && sessions_->activeAttempt() == attempt) {
    (void)sessions_->apply(ConnectionEvent::stopped(*attempt), *siteID, now());
    announceChange();
  }
}

bool ShopAppModel::canCancelConnection() const {
  if (!busy_ || !hasActiveWork() || !sessions_) return false;
  const auto phase = sessions_->state().phase;
  return phase == ConnectionPhase::connecting || phase == ConnectionPhase::checkingService;
}

void ShopAppModel::disconnect() {
  if (busy_ && !canCancelConnection()) return;
  task_.cancel();
  monitor_.cancel();
  const Uuid epoch = renewEpoch();
  beginBusy();
  task_ = spawn(runDisconnect(shared_from_this(), epoch));
}

co::Task<void> ShopAppModel::runDisconnect(std::shared_ptr<ShopAppModel> self, Uuid epoch) {
  std::exception_ptr failure;
  try {
    co_await self->stopActiveSession();
  } catch (...) {
    failure = std::current_exception();
  }
  // The outcome of the stop is shown whatever the epoch: it is the tunnel's true state.
  if (failure) {
    self->presentError(failure);
  } else {
    self->publish(self->notice_, std::string(texts::disconnected));
    self->publish(self->error_, std::nullopt);
  }
  self->endBusy(epoch, false);
}

co::Task<void> ShopAppModel::prepareToTerminate() {
  auto self = shared_from_this();
  task_.cancel();
  monitor_.cancel();
  const Uuid epoch = renewEpoch();
  beginBusy();
  publish(preparingRuntime_, false);
  std::exception_ptr failure;
  try {
    co_await stopActiveSession();
  } catch (...) {
    failure = std::current_exception();
  }
  // Only while no later quit (or other action) has renewed the epoch: the window must
  // stay disabled until the last stop that runs has ended.
  endBusy(epoch, false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tovel
