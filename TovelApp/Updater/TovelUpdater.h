#pragma once

// The application's updater: it starts update checks only when the build carries a
// well-formed feed address and signing key, says whether "Check for Updates…" can run,
// and refuses every update whose archive does not come from the application's own
// release location on the update host.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

#include "TovelApp/Updater/UpdateController.h"
#include "TovelMac/Bundle/BuildInfo.h"

namespace tovel {

inline constexpr const char* updateErrorDomain = "HalcyraTovel.Update";

class TovelUpdater : public UpdaterDelegate {
 public:
  // `checks` holds the transport and download settings of the controller `start` makes.
  TovelUpdater(GMainContext* context, const BuildInfo& build, UpdateUserDriver& user,
               UpdateControllerSettings checks = {});

  // Once; a refused configuration leaves updates off, silently, for the process.
  void start();
  void checkForUpdates();
  bool canCheck() const { return canCheck_; }
  // Called with every change of `canCheck`.
  void observeCanCheck(std::function<void(bool)> observer) { observer_ = std::move(observer); }
  bool isStarted() const { return controller_ != nullptr; }

  std::optional<std::string> feedURLString() const override;
  // Throws the refusal error unless the item's archive is one of the application's own.
  void validateUpdate(const UpdateItem& item) const;
  bool isTrustedUpdateURL(std::string_view url, bool feed) const;
  bool shouldProceedWithUpdate(const UpdateItem& item, std::optional<PlatformError>& error) override;

  static PlatformError refusalError();

 private:
  GMainContext* context_;
  const BuildInfo& build_;
  UpdateUserDriver& user_;
  UpdateControllerSettings checks_;
  bool canCheck_ = false;
  std::function<void(bool)> observer_;
  std::unique_ptr<UpdateController> controller_;
};

}  // namespace tovel
