#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace tovel {

// The one-shot latch of one activation request: the first outcome wins and goes to the
// single waiter, whether it comes before or after the waiter. Every call takes the lock
// and calls back only after releasing it. An outcome is null for success, else the
// error.
class ComponentActivation {
 public:
  using Outcome = std::exception_ptr;
  using Waiter = std::function<void(Outcome)>;

  ComponentActivation() = default;
  ComponentActivation(const ComponentActivation&) = delete;
  ComponentActivation& operator=(const ComponentActivation&) = delete;

  // True when the waiter was registered and the request has still to be submitted;
  // false when it was called at once (with the outcome, or with invalidTransition for a
  // second waiter).
  bool wait(Waiter waiter);
  // True only for the call that set the flag, and only while no outcome is known.
  bool markAwaitingApproval();
  void complete(Outcome outcome);
  void cancel();
  // componentApprovalRequired after an approval was asked for, else
  // componentActivationTimedOut.
  void timeOut();

 private:
  std::mutex lock_;
  Waiter callback_;
  std::optional<Outcome> result_;
  bool awaitingApproval_ = false;
};

}  // namespace tovel
