/*
 * Builds and starts the shop model and carries the rules its actions share. Start-up opens the
 * stores, loads the ledger, and then either resumes a remote enrollment or sets up the VPN. Field
 * changes go through publish, which gathers them into one later notification. An action takes a
 * new epoch, marks the model busy and runs as a task; after each wait it compares its epoch with
 * the model's before touching state, so a superseded task changes nothing.
 */
#include "TovelApp/ShopView/ShopAppModel.h"

#include <utility>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Pairing/UserDirectories.h"
#include "TovelMac/Runtime/CancellationError.h"
#include "TovelMac/Runtime/MainContext.h"

namespace tovel {

using halcyra::Uuid;

namespace {

GMainContext* mainContextOf(GMainContext* given) {
  if (given != nullptr) return given;
  // GLib returns null here when the thread has no default of its own, which is why the global
  // default context is the last choice.
  GMainContext* threadDefault = g_main_context_get_thread_default();
  return threadDefault != nullptr ? threadDefault : g_main_context_default();
}

}  // namespace

std::filesystem::path ShopAppModel::defaultStorageRoot() {
  return userdirectories::dataHome() / std::filesystem::path(storageFolder);
}

ShopAppModel::ShopAppModel(bool preview, std::optional<VPNSetup> runtimeSetup, Services services)
    : context_(mainContextOf(services.context)),
      clock_(services.clock != nullptr ? services.clock : &co::Clock::system()),
      tunnel_(std::move(services.tunnel)),
      ui_(std::move(services.ui)),
      defaults_(std::move(services.defaults)),
      remoteSetups_(std::move(services.remoteSetups)),
      secrets_(std::move(services.secrets)),
      shopClients_(std::move(services.shopClients)),
      computerName_(std::move(services.computerName)),
      busyMessage_(texts::workingWithShop),
      epoch_(Uuid::random()),
      preview_(preview) {
  if (runtimeSetup) {
    runtimeSetup_ = std::move(*runtimeSetup);
  } else {
    runtimeSetup_.available = !preview_ && tunnel_ && tunnel_->isSignedBuild();
    // Held weakly, so a copy of the prepare callback does not keep the tunnel alive. The lock in
    // the body then holds it for the whole awaited call.
    std::weak_ptr<ModelTunnel> tunnel = tunnel_;
    // Captures live in the closure, not in the coroutine's frame. The body therefore reads the
    // capture only before its first co_await and works with its local pointer afterwards.
    runtimeSetup_.prepare = [tunnel](ModelTunnel::Progress progress) -> co::Task<void> {
      auto client = tunnel.lock();
      if (!client) throw TovelError(TovelError::invalidConfiguration);
      co_await client->prepare(std::move(progress));
    };
  }
}

ShopAppModel::~ShopAppModel() = default;

void ShopAppModel::setPassword(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  publish(password_, halcyra::SecretBytes(halcyra::ByteSpan(bytes, text.size())));
}

std::shared_ptr<ShopAppModel> ShopAppModel::create(bool preview, std::optional<std::filesystem::path> root,
                                                   std::optional<VPNSetup> runtimeSetup, Services services) {
  // start must wait until a shared_ptr owns the model. Run from the constructor, weak_from_this
  // would be empty: the first posted announcement would find no model, leave changeAnnounced_ set,
  // and block every later one.
  std::shared_ptr<ShopAppModel> model(new ShopAppModel(preview, std::move(runtimeSetup), std::move(services)));
  model->start(std::move(root));
  return model;
}

void ShopAppModel::start(std::optional<std::filesystem::path> root) {
  if (preview_) {
    loadPreviewData();
    return;
  }
  try {
    const auto directory = root ? *root : defaultStorageRoot();
    // The remote storage uses the directory of the opened store, so the store comes first. If any
    // step here throws, the error is shown and neither enrollment nor VPN setup starts.
    store_ = std::make_unique<PairingStore>(directory);
    remoteStorage_ = std::make_unique<RemoteEnrollmentStorage>(store_->directory());
    reload();
  } catch (const std::exception& failure) {
    presentError(failure);
    return;
  }
  if (runtimeSetup_.available) {
    // A resumed enrollment takes the place of the VPN setup, and with no shops listed neither
    // runs.
    if (!resumeRemoteEnrollment() && !shopRows().empty()) setUpVPN();
  }
}

void ShopAppModel::reload() {
  if (store_) publish(ledger_, store_->load());
  if (!selected_) {
    const auto rows = shopRows();
    if (!rows.empty()) publish(selected_, rows.front().id);
  }
  // A live attempt keeps its coordinator, because a new one would lose the active site and
  // attempt. The ledger has been refreshed by then all the same.
  const bool liveAttempt = sessions_ && sessions_->activeSiteID() && sessions_->activeAttempt();
  if (liveAttempt) return;
  ShopSessionCoordinator coordinator(ledger_);
  // A shop may be listed and selected without being in the ledger's sites yet; the coordinator is
  // then published with no selection made here.
  if (selected_ && ledger_.sites.contains(*selected_)) coordinator.select(*selected_, now());
  publish(sessions_, std::move(coordinator));
}

// True only when an enrollment was started. An approved shop or an absent record gives a quiet
// false, while a failure to load or restore is shown as an error first.
bool ShopAppModel::resumeRemoteEnrollment() {
  if (!runtimeSetup_.available || !selected_) return false;
  const Uuid siteID = *selected_;
  if (const auto site = ledger_.sites.find(siteID);
      site != ledger_.sites.end() && site->second.authorization == DeviceAuthorization::approved) {
    return false;
  }
  const auto registration = ledger_.registrations.find(siteID);
  if (registration == ledger_.registrations.end() || !remoteStorage_ || !remoteSetups_) return false;
  try {
    const auto record = remoteStorage_->load(siteID);
    if (!record) return false;
    auto invitation = remoteSetups_->restore(*record, registration->second.trust);
    startRemoteEnrollment(*record, invitation);
    return true;
  } catch (const std::exception& failure) {
    presentError(failure);
    return false;
  }
}

bool ShopAppModel::hasActiveWork() const {
  if (sessions_ && sessions_->activeSiteID() && sessions_->activeAttempt()) return true;
  return remote_ && !remote_->isFinished();
}

void ShopAppModel::announceChange() {
  // Three fields published in a row post one callback: the first sets the flag and the other two
  // return here.
  if (changeAnnounced_) return;
  changeAnnounced_ = true;
  std::weak_ptr<ShopAppModel> weak = weak_from_this();
  co::post(context_.get(), [weak] {
    auto model = weak.lock();
    if (!model) return;
    // Cleared before notifying, so a field changed by an observer posts a further announcement
    // instead of being swallowed.
    model->changeAnnounced_ = false;
    model->changed_.notify();
  });
}

Uuid ShopAppModel::renewEpoch() {
  epoch_ = Uuid::random();
  return epoch_;
}

void ShopAppModel::beginBusy() { beginBusy(texts::workingWithShop); }

void ShopAppModel::beginBusy(std::string_view message) {
  publish(busy_, true);
  publish(busyMessage_, std::string(message));
}

void ShopAppModel::endBusy(const Uuid& epoch, bool restoreMessage) {
  if (!isCurrent(epoch)) return;
  publish(busy_, false);
  if (restoreMessage) publish(busyMessage_, std::string(texts::workingWithShop));
}

co::TaskHandle ShopAppModel::spawn(co::Task<void> body) { return co::spawn(context_.get(), std::move(body)); }

void ShopAppModel::startRemoteEnrollment(const RemoteEnrollmentRegistration& registration,
                                         const VerifiedRemoteInvitation& invitation) {
  task_.cancel();
  monitor_.cancel();
  // Cancelling does not end the old task at once. The new epoch makes whatever it still does fail
  // isCurrent, including its endBusy.
  const Uuid epoch = renewEpoch();
  beginBusy(texts::finishingPreviousSession);
  // The task copies the registration and invitation, since resumeRemoteEnrollment passes locals
  // that end with its own return. The shared pointer keeps the model alive while the task runs.
  task_ = spawn(runRemoteEnrollment(shared_from_this(), epoch, registration, invitation));
}

co::Task<void> ShopAppModel::runRemoteEnrollment(std::shared_ptr<ShopAppModel> self, Uuid epoch,
                                                 RemoteEnrollmentRegistration registration,
                                                 VerifiedRemoteInvitation invitation) {
  bool proceed = true;
  try {
    co_await self->stopActiveSession();
  } catch (const std::exception& failure) {
    if (self->isCurrent(epoch)) self->presentError(failure);
    proceed = false;
  }
  // Stopping the session can succeed although the task was cancelled meanwhile, so this is checked
  // separately. The error is shown only if no newer action has taken over.
  if (proceed && co_await co::isCancelled()) {
    if (self->isCurrent(epoch)) self->presentError(CancellationError());
    proceed = false;
  }
  if (proceed) {
    if (!self->isCurrent(epoch)) co_return;
    // The selection is compared again because it may have changed while the old session was being
    // stopped.
    if (self->selected_ == registration.siteID && self->remoteSetups_) {
      auto session = self->remoteSetups_->make(invitation, registration);
      // Callbacks are bound and the session published before it starts, so its first report
      // already has a receiver.
      self->followRemoteSetup(session, epoch, registration);
      self->publish(self->remote_, session);
      session->start();
    }
  }
  // Reached after failure and cancellation too, so busy does not stay set; under a newer epoch it
  // does nothing.
  self->endBusy(epoch, true);
}

}  // namespace tovel
