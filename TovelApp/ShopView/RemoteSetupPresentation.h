#pragma once

#include <functional>
#include <optional>
#include <string>

#include "TovelApp/ShopView/Observers.h"

namespace tovel {

// What the remote setup view shows of a session and asks of it. The model's remote
// setup offers it next to its RemoteSetup side.
class RemoteSetupPresentation {
 public:
  enum class Phase { idle, contacting, connecting, accountSetup, submitting, waitingApproval, approved, stopped, failed };

  virtual ~RemoteSetupPresentation() = default;

  virtual Phase phase() const = 0;
  virtual std::string message() const = 0;
  virtual std::optional<std::string> error() const = 0;
  // The shop already has an account for the invited address.
  virtual bool accountExists() const = 0;
  virtual std::string shopName() const = 0;
  virtual std::string invitedEmail() const = 0;

  // Each returns at once; the session works on in its own task.
  virtual void submit(std::string password) = 0;
  virtual void start() = 0;
  virtual void pause() = 0;

  using Subscription = Observers<>::Subscription;
  [[nodiscard]] virtual Subscription onPresentationChange(std::function<void()> observer) = 0;
};

}  // namespace tovel
