#include "TovelMac/SystemTunnelClient/Activation/ComponentActivation.h"

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/CancellationError.h"

namespace tovel {

bool ComponentActivation::wait(Waiter waiter) {
  std::unique_lock lock(lock_);
  if (result_) {
    const auto outcome = *result_;
    lock.unlock();
    waiter(outcome);
    return false;
  }
  if (!callback_) {
    callback_ = std::move(waiter);
    return true;
  }
  lock.unlock();
  waiter(std::make_exception_ptr(TovelError(TovelError::invalidTransition)));
  return false;
}

bool ComponentActivation::markAwaitingApproval() {
  std::lock_guard lock(lock_);
  if (result_ || awaitingApproval_) return false;
  awaitingApproval_ = true;
  return true;
}

void ComponentActivation::complete(Outcome outcome) {
  Waiter waiter;
  {
    std::lock_guard lock(lock_);
    if (result_) return;
    result_ = outcome;
    waiter = std::move(callback_);
    callback_ = nullptr;
  }
  if (waiter) waiter(outcome);
}

void ComponentActivation::cancel() { complete(std::make_exception_ptr(CancellationError())); }

void ComponentActivation::timeOut() {
  bool approval = false;
  {
    std::lock_guard lock(lock_);
    approval = awaitingApproval_;
  }
  complete(std::make_exception_ptr(
      TovelError(approval ? TovelError::componentApprovalRequired : TovelError::componentActivationTimedOut)));
}

}  // namespace tovel
