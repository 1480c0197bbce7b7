/*
 * Stands between the build's configuration and the controller that runs update checks. Starting
 * creates the controller only after the feed address and the decoded key pass their tests, and
 * until then a request to check does nothing. The controller calls back into this object for the
 * feed address and for its verdict on each candidate update, so both must stay at a fixed place
 * while it lives.
 */
#include "TovelApp/Updater/TovelUpdater.h"

#include "TovelApp/Updater/UpdateURL.h"
#include "common/Base64.h"
#include "common/Ed25519.h"

namespace tovel {

TovelUpdater::TovelUpdater(GMainContext* context, const BuildInfo& build, UpdateUserDriver& user,
                           UpdateControllerSettings checks)
    : context_(context), build_(build), user_(user), checks_(std::move(checks)) {}

void TovelUpdater::start() {
  if (controller_) return;
  const auto feed = feedURLString();
  if (!feed || !splitUpdateURL(*feed) || !isTrustedUpdateURL(*feed, true)) return;
  if (!build_.feedPublicKey) return;
  auto key = halcyra::base64Decode(*build_.feedPublicKey);
  if (!key || key->size() != halcyra::ed25519::publicKeySize) return;

  auto settings = checks_;
  settings.runningVersion = build_.version.value_or("0");
  settings.publicKey = std::move(*key);
  controller_ = std::make_unique<UpdateController>(context_, *this, user_, std::move(settings));
  // The controller answers at once with false, which equals the stored value and is dropped. The
  // observer therefore first hears the true that startUpdater sends.
  controller_->observeCanCheck([this](bool value) {
    if (canCheck_ == value) return;
    canCheck_ = value;
    if (observer_) observer_(value);
  });
  controller_->startUpdater();
}

void TovelUpdater::checkForUpdates() {
  if (controller_) controller_->checkForUpdates();
}

std::optional<std::string> TovelUpdater::feedURLString() const { return build_.feedURL; }

PlatformError TovelUpdater::refusalError() {
  return PlatformError(updateErrorDomain, 1, nullptr, "This update does not belong to Halcyra Tovel.");
}

void TovelUpdater::validateUpdate(const UpdateItem& item) const {
  if (!item.fileURL || !isTrustedUpdateURL(*item.fileURL, false)) throw refusalError();
}

bool TovelUpdater::isTrustedUpdateURL(std::string_view url, bool feed) const {
  return tovel::isTrustedUpdateURL(url, feed, build_.updateHost);
}

// Turns the thrown refusal into a result, as the controller expects false together with the error
// to show.
bool TovelUpdater::shouldProceedWithUpdate(const UpdateItem& item, std::optional<PlatformError>& error) {
  try {
    validateUpdate(item);
    return true;
  } catch (const PlatformError& refusal) {
    error = refusal;
    return false;
  }
}

}  // namespace tovel
