#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "TovelApp/Updater/UpdateController.h"

namespace tovel {

// The outcome of an update check in an alert of the window. A verified archive is only
// pointed out: installing it is the system package manager's work.
class UpdateAlerts final : public UpdateUserDriver {
 public:
  explicit UpdateAlerts(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void showUpdateFound(const VerifiedUpdate& update) override;
  void showUpToDate() override;
  void showUpdateError(const std::string& message) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace tovel
