// The connection monitor: every 5 s it checks the shop's service, the tunnel and the
// console's sign-in, and ends the connection when a pass fails.

#include <chrono>

#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelCore/Session/ConnectionEvent.h"
#include "TovelCore/Session/ConnectionPhase.h"
#include "TovelMac/Runtime/Cancellation.h"

namespace tovel {

using halcyra::Uuid;
using namespace std::chrono_literals;

namespace {

constexpr auto passInterval = 5s;

}  // namespace

co::Task<void> ShopAppModel::monitorConnection(std::shared_ptr<ShopAppModel> self, MonitorScope scope) {
  std::exception_ptr failure;
  try {
    for (;;) {
      if (co_await co::isCancelled()) co_return;
      co_await self->clock_->sleepFor(passInterval);
      auto pass = monitorPass(self, scope);
      if (!co_await std::move(pass)) co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Cancelled (by a disconnect, a quit, a new connection) or superseded: whoever did it
  // owns the texts.
  if (co_await co::isCancelled()) co_return;
  if (!self->isCurrent(scope.epoch)) co_return;
  self->publish(self->observedAt_, 0);
  if (self->sessions_) {
    try {
      (void)self->sessions_->apply(ConnectionEvent::failed(scope.attempt), scope.siteID, self->now());
    } catch (...) {
      // The stop below ends the attempt whatever the coordinator made of it.
    }
    self->announceChange();
  }
  // So that the stop routine does not cancel this very task.
  self->monitor_ = {};
  self->beginBusy();
  co_await self->stopAfterFailure(failure);
  // A quit that began meanwhile renewed the epoch and keeps the window busy until its
  // own stop has ended.
  self->endBusy(scope.epoch, false);
}

co::Task<bool> ShopAppModel::monitorPass(std::shared_ptr<ShopAppModel> self, MonitorScope scope) {
  co_await co::checkCancelled();
  co_await scope.client->verifyConfiguration(std::nullopt);
  const NativeTunnelState state = co_await self->tunnel_->state();
  const auto& sessions = self->sessions_;
  if (!self->isCurrent(scope.epoch) || !sessions || sessions->activeSiteID() != scope.siteID ||
      sessions->activeAttempt() != scope.attempt) {
    co_return false;
  }

  const std::int64_t now = self->now();
  if (self->sessions_) {
    (void)self->sessions_->apply(ConnectionEvent::refreshEvidence(scope.attempt, state.handshake, scope.origin, now),
                                 scope.siteID, now);
    self->announceChange();
  }
  self->publish(self->observedAt_, now);

  std::string cookie;
  if (auto browser = self->browser_) {
    const auto header = co_await browser->accountCookieHeader();
    if (header) cookie = *header;
  }
  std::optional<Uuid> account;
  if (!cookie.empty()) {
    auto lookup = scope.client->sessionAccountID(cookie);
    account = co_await std::move(lookup);
  }
  if (!self->isCurrent(scope.epoch) || co_await co::isCancelled()) co_return false;

  if (account) {
    std::optional<Uuid> member;
    if (const auto site = self->ledger_.sites.find(scope.siteID); site != self->ledger_.sites.end()) {
      member = site->second.memberID;
    }
    if (account != member) throw TovelError(TovelError::wrongMember);
    if (self->sessions_ && self->sessions_->state().phase == ConnectionPhase::signInRequired) {
      (void)self->sessions_->apply(ConnectionEvent::signedIn(scope.attempt, now), scope.siteID, now, account);
      self->announceChange();
    }
  } else if (self->sessions_ && self->sessions_->state().phase == ConnectionPhase::ready) {
    (void)self->sessions_->apply(ConnectionEvent::signedOut(scope.attempt), scope.siteID, now);
    self->announceChange();
  }
  co_return true;
}

}  // namespace tovel
