// Preparing the VPN component: the "Set up VPN" action and its cancellation.

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/CancellationError.h"

namespace tovel {

using halcyra::Uuid;

// Starts a preparation unless this build has none or other work is under way. The new epoch goes
// to the coroutine and its progress callback, which compare it before they touch the model.
void ShopAppModel::setUpVPN() {
  if (!runtimeSetup_.available || busy_ || hasActiveWork()) return;
  const Uuid epoch = renewEpoch();
  beginBusy(texts::checkingComponent);
  publish(preparingRuntime_, true);
  publish(startupReady_, false);
  publish(runtimeNeedsApproval_, false);
  publish(error_, std::nullopt);
  publish(notice_, std::nullopt);
  task_ = spawn(runVPNSetup(shared_from_this(), epoch));
}

co::Task<void> ShopAppModel::runVPNSetup(std::shared_ptr<ShopAppModel> self, Uuid epoch) {
  std::weak_ptr<ShopAppModel> weak = self;
  // The weak pointer lets a preparation keep this callback without keeping the model alive, and
  // the epoch check drops stages that arrive after a cancel.
  ModelTunnel::Progress progress = [weak, epoch](const TunnelStage& stage) {
    auto model = weak.lock();
    if (!model || !model->isCurrent(epoch)) return;
    model->publish(model->busyMessage_, stage.text);
    model->publish(model->runtimeNeedsApproval_, stage.needsApproval);
  };
  std::exception_ptr failure;
  try {
    auto preparing = self->runtimeSetup_.prepare(std::move(progress));
    co_await std::move(preparing);
    // A preparation may ignore the cancellation and return normally; this check keeps that from
    // counting as success.
    co_await co::checkCancelled();
  } catch (...) {
    failure = std::current_exception();
  }
  // After a cancel or a newer start the published state belongs to someone else, so neither
  // success nor failure is shown.
  if (!self->isCurrent(epoch)) co_return;
  if (!failure) {
    self->publish(self->startupReady_, true);
    self->publish(self->runtimeNeedsApproval_, false);
    self->publish(self->notice_, std::string(texts::componentReady));
  } else {
    try {
      std::rethrow_exception(failure);
    } catch (const CancellationError&) {
      self->publish(self->notice_, std::string(texts::stoppedWaitingForSetup));
    } catch (const TovelError& error) {
      if (error.errorCase() == TovelError::componentApprovalRequired) self->publish(self->runtimeNeedsApproval_, true);
      self->presentError(error);
    } catch (...) {
      self->presentError(std::current_exception());
    }
  }
  self->publish(self->preparingRuntime_, false);
  self->endBusy(epoch, true);
}

void ShopAppModel::cancelVPNSetup() {
  if (!preparingRuntime_) return;
  task_.cancel();
  // The renewed epoch makes the running coroutine leave before its endBusy, so the busy state is
  // reset here. The approval hint is left as the last stage set it.
  renewEpoch();
  publish(busy_, false);
  publish(preparingRuntime_, false);
  publish(startupReady_, false);
  publish(busyMessage_, std::string(texts::workingWithShop));
  publish(error_, std::nullopt);
  publish(notice_, std::string(texts::stoppedWaitingForSetup));
}

}  // namespace tovel
