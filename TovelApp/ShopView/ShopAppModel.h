#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "TovelApp/ShopView/ModelTunnel.h"
#include "TovelApp/ShopView/Observers.h"
#include "TovelApp/ShopView/RemoteSetup.h"
#include "TovelApp/ShopView/ShopConnectionParts.h"
#include "TovelApp/ShopView/ShopRow.h"
#include "TovelApp/ShopView/UiServices.h"
#include "TovelApp/ShopView/UserDefaults.h"
#include "TovelApp/ShopView/VPNSetup.h"
#include "TovelCore/Foundation/ConnectionErrorCode.h"
#include "TovelCore/Foundation/PublicKey.h"
#include "TovelCore/Pairing/PairedSite.h"
#include "TovelCore/Pairing/PairingLedger.h"
#include "TovelCore/Pairing/PairingStore.h"
#include "TovelCore/Remote/RemoteInvitationFile.h"
#include "TovelCore/Session/ShopSessionCoordinator.h"
#include "TovelCore/Setup/ShopBootstrapEnvelope.h"
#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/KeyStore/SecretStore.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentStorage.h"
#include "TovelMac/Runtime/Clock.h"
#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/Runtime/Task.h"
#include "common/SecretBytes.h"
#include "common/Uuid.h"

namespace tovel {

// The one model behind the window, on the main context. Its published fields are what
// the views show; they observe them through onChange(), which fires once in a later
// iteration of the main context after one or more fields changed. Every user action is
// one member; each follows the action rule: a busy text while it runs, a notice on
// success, an error sentence on failure, and an epoch that makes the results of a
// superseded action inert.
class ShopAppModel final : public std::enable_shared_from_this<ShopAppModel> {
 public:
  // Below the user's data directory.
  static constexpr std::string_view storageFolder = "Halcyra Tovel/Client";

  struct Services {
    // The main context; the thread's default context when null.
    GMainContext* context = nullptr;
    // The system clock when null.
    co::Clock* clock = nullptr;
    // Required: the model's one tunnel client.
    std::shared_ptr<ModelTunnel> tunnel;
    std::shared_ptr<UiServices> ui;
    // May be null where the settings cannot be opened.
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<RemoteSetupFactory> remoteSetups;
    // Where the shops' device keys are kept.
    std::shared_ptr<SecretStore> secrets;
    // Makes the shop API clients of requests and connections.
    std::shared_ptr<ShopClientFactory> shopClients;
    // The name the person gave this computer, which an access request enrolls it
    // under; unset: computerName().
    std::function<std::optional<std::string>()> computerName;
  };

  // Never fails: a failure of start-up becomes the error text. In preview mode it
  // touches no storage and shows sample data.
  static std::shared_ptr<ShopAppModel> create(bool preview, std::optional<std::filesystem::path> root,
                                              std::optional<VPNSetup> runtimeSetup, Services services);

  // $XDG_DATA_HOME/Halcyra Tovel/Client; storageUnavailable without a home directory.
  static std::filesystem::path defaultStorageRoot();

  ShopAppModel(const ShopAppModel&) = delete;
  ShopAppModel& operator=(const ShopAppModel&) = delete;
  ~ShopAppModel();

  using Subscription = Observers<>::Subscription;
  [[nodiscard]] Subscription onChange(std::function<void()> observer) { return changed_.add(std::move(observer)); }

  // Published fields.
  const PairingLedger& ledger() const { return ledger_; }
  const std::optional<halcyra::Uuid>& selected() const { return selected_; }
  bool busy() const { return busy_; }
  const std::string& busyMessage() const { return busyMessage_; }
  bool copyingReport() const { return copyingReport_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& notice() const { return notice_; }
  bool showSetup() const { return showSetup_; }
  const std::optional<ShopBootstrapEnvelope>& pendingSetup() const { return pendingSetup_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& email() const { return email_; }
  std::string_view password() const {
    return {reinterpret_cast<const char*>(password_.data()), password_.size()};
  }
  bool startupReady() const { return startupReady_; }
  bool preparingRuntime() const { return preparingRuntime_; }
  bool runtimeNeedsApproval() const { return runtimeNeedsApproval_; }
  const std::shared_ptr<RemoteSetup>& remote() const { return remote_; }
  const std::optional<ShopSessionCoordinator>& sessions() const { return sessions_; }
  std::int64_t observedAt() const { return observedAt_; }

  // The fields the views type into.
  void setFingerprint(std::string text) { publish(fingerprint_, std::move(text)); }
  void setEmail(std::string text) { publish(email_, std::move(text)); }
  // Copied into wiped storage; the text it replaces is overwritten.
  void setPassword(std::string_view text);

  // Plain fields that others read.
  const std::optional<ConnectionErrorCode>& lastRequestError() const { return lastRequestError_; }
  bool preview() const { return preview_; }
  const VPNSetup& runtimeSetup() const { return runtimeSetup_; }
  bool hasStore() const { return static_cast<bool>(store_); }
  bool hasRemoteStorage() const { return static_cast<bool>(remoteStorage_); }
  const co::TaskHandle& task() const { return task_; }
  const co::TaskHandle& monitor() const { return monitor_; }

  // Start-up and the ledger.
  void reload();
  bool resumeRemoteEnrollment();
  // A connection attempt is live or a remote setup is unfinished.
  bool hasActiveWork() const;

  // The shop list, its texts and the error sentences.
  std::vector<ShopRow> shopRows() const;
  ShopRow rowStatus(const halcyra::Uuid& siteID) const;
  std::optional<ShopRow> selectedRow() const;
  std::optional<PairedSite> selectedSite() const;
  std::optional<PublicKey> devicePublicKey(const halcyra::Uuid& siteID) const;
  std::optional<PublicKey> selectedDevicePublicKey() const;
  std::string connectionStatus() const;
  bool isObservationFresh() const;
  bool canRequestAccess() const;
  void presentError(const std::exception& error);
  void presentError(const std::exception_ptr& error);

  // Adding a shop: the open panel and the file's kind, the confirm sheet's Cancel and
  // Save. None of them makes the model busy.
  void chooseSetupFile();
  void cancelSetup();
  void saveShop();

  // The selected shop as a whole: another selection ends what runs for the current one
  // first; forgetting asks, then removes its profiles, device key, ledger entries and
  // device identifier, and the record, keys and capability secret of a remote setup
  // that never reached approval.
  void selectShop(const halcyra::Uuid& siteID);
  void forgetShop();
  // The console of a connected shop in a window of its own; again, the same window.
  void openShopConsole();
  // "Halcyra · <shop name>"
  static std::string consoleTitle(const std::string& shopName);
  // Brings back the system's approval of the tunnel service.
  void openSystemSettings();

  // Asks the selected shop for access with the typed e-mail and password (the password
  // field is cleared at once), or refreshes the approval of a paired shop.
  void requestDeviceAccess();
  // Records what the shop reports of this computer's device for the registration's shop
  // (its invitation unless already paired, then its decision unless already held) and
  // reloads. wrongMember for another device, key or member, or without a store.
  void applyDeviceStatus(const ShopDeviceStatus& status, const ShopRegistration& registration,
                         const halcyra::Uuid& accountID);
  // A signed approval file the administrator handed over, for the selected shop.
  void importSignedApproval();

  // A remote setup of the selected shop, after any connection has ended.
  void startRemoteEnrollment(const RemoteEnrollmentRegistration& registration,
                             const VerifiedRemoteInvitation& invitation);

  // Connecting the selected, approved shop; the connection monitor keeps it fresh.
  bool canStartConnection() const;
  void startConnection();

  // Ending a connection and quitting.
  bool canCancelConnection() const;
  void disconnect();
  co::Task<void> stopActiveSession();
  co::Task<void> prepareToTerminate();

  // The VPN component.
  void setUpVPN();
  void cancelVPNSetup();

  // Support.
  void copyConnectionReport();

  // Sample data of the preview.
  void loadPreviewData();

 private:
  // Tests reach the plain fields through it (testing/ShopAppModelTesting.h).
  friend struct ShopAppModelTesting;

  ShopAppModel(bool preview, std::optional<VPNSetup> runtimeSetup, Services services);
  void start(std::optional<std::filesystem::path> root);

  // Published fields change through here, so the views hear of it.
  template <typename T, typename V>
  void publish(T& field, V&& value) {
    field = std::forward<V>(value);
    announceChange();
  }
  void announceChange();

  // The action rule.
  halcyra::Uuid renewEpoch();
  bool isCurrent(const halcyra::Uuid& epoch) const { return epoch_ == epoch; }
  // Sets busy with the action's own text, by default the resting one: an action that
  // takes busy over from one it superseded must never show that one's last stage.
  void beginBusy();
  void beginBusy(std::string_view message);
  // Clears busy (and the busy text when the action changed it) only while the action's
  // epoch is still the model's: a newer action, a quit above all, owns busy then.
  void endBusy(const halcyra::Uuid& epoch, bool restoreMessage);
  co::TaskHandle spawn(co::Task<void> body);
  std::int64_t now() const { return clock_->unixSeconds(); }

  static co::Task<void> runChooseSetupFile(std::shared_ptr<ShopAppModel> self);
  // The setup and employee identities, the record and the capability secret of a
  // verified invitation, then its remote setup.
  void prepareRemoteSetup(const ShopRegistration& registration, const RemoteInvitationFile& file,
                          const VerifiedRemoteInvitation& invitation);
  static co::Task<void> runSelection(std::shared_ptr<ShopAppModel> self, halcyra::Uuid epoch, halcyra::Uuid siteID);
  static co::Task<void> confirmForget(std::shared_ptr<ShopAppModel> self);
  static co::Task<void> runForget(std::shared_ptr<ShopAppModel> self, halcyra::Uuid epoch, halcyra::Uuid siteID,
                                  std::optional<ShopRegistration> registration, bool unfinishedRemoteSetup);
  // The record of the shop's remote setup with its setup and employee keys and its
  // capability secret; a missing one is no error.
  void forgetRemoteSetup(const halcyra::Uuid& siteID, const std::optional<ShopRegistration>& registration);
  // The selected shop's device keys (no check, no reference).
  DeviceKeyStore deviceKeys(const halcyra::Uuid& siteID) const;
  static co::Task<void> runConnection(std::shared_ptr<ShopAppModel> self, halcyra::Uuid epoch, halcyra::Uuid siteID,
                                      ShopBootstrapEnvelope envelope, PairedSite site);
  // The steps of a run up to the started monitor; throws whatever ends the run.
  static co::Task<void> connectShop(std::shared_ptr<ShopAppModel> self, halcyra::Uuid epoch, halcyra::Uuid siteID,
                                    ShopBootstrapEnvelope envelope, PairedSite site);
  struct MonitorScope {
    std::shared_ptr<ShopClient> client;
    halcyra::Uuid epoch;
    halcyra::Uuid siteID;
    halcyra::Uuid attempt;
    std::string origin;
  };
  // Stops the connection and shows why it ended: `failure`, or cleanupRequired when the
  // stop itself failed.
  co::Task<void> stopAfterFailure(std::exception_ptr failure);
  static co::Task<void> monitorConnection(std::shared_ptr<ShopAppModel> self, MonitorScope scope);
  // One pass; false when the model moved on and the monitor ends silently.
  static co::Task<bool> monitorPass(std::shared_ptr<ShopAppModel> self, MonitorScope scope);
  static co::Task<void> runDisconnect(std::shared_ptr<ShopAppModel> self, halcyra::Uuid epoch);
  static co::Task<void> runVPNSetup(std::shared_ptr<ShopAppModel> self, halcyra::Uuid epoch);
  static co::Task<void> runReportCopy(std::shared_ptr<ShopAppModel> self);
  static co::Task<void> requestAccess(std::shared_ptr<ShopAppModel> self, halcyra::Uuid epoch, halcyra::Uuid siteID,
                                      ShopBootstrapEnvelope envelope, ShopRegistration registration, std::string email,
                                      halcyra::SecretBytes password);
  static co::Task<void> runImportSignedApproval(std::shared_ptr<ShopAppModel> self, ShopRegistration registration);
  static co::Task<void> runRemoteEnrollment(std::shared_ptr<ShopAppModel> self, halcyra::Uuid epoch,
                                            RemoteEnrollmentRegistration registration,
                                            VerifiedRemoteInvitation invitation);
  // Binds the session's two callbacks to the start's epoch and record, and follows its
  // changes until it is approved.
  void followRemoteSetup(const std::shared_ptr<RemoteSetup>& session, const halcyra::Uuid& epoch,
                         const RemoteEnrollmentRegistration& registration);
  // The shop's registration while the start is current and its device the record's
  // employee device; staleObservation otherwise.
  ShopRegistration remoteShopRegistration(const halcyra::Uuid& epoch,
                                          const RemoteEnrollmentRegistration& registration) const;
  void recordRemoteInvitation(const SignedDocument& invitation, const halcyra::Uuid& memberID,
                              const halcyra::Uuid& epoch, const RemoteEnrollmentRegistration& registration);
  void recordRemoteApproval(const RemoteEmployeeReceipt& receipt, const halcyra::Uuid& memberID,
                            const halcyra::Uuid& epoch, const RemoteEnrollmentRegistration& registration);
  static co::Task<void> runRemoteApproval(std::weak_ptr<ShopAppModel> model, RemoteEmployeeReceipt receipt,
                                          halcyra::Uuid memberID, halcyra::Uuid epoch,
                                          RemoteEnrollmentRegistration registration);
  static void remoteSessionChanged(const std::weak_ptr<ShopAppModel>& model, const std::weak_ptr<RemoteSetup>& session);
  void addPreviewSample(const std::string& name, bool approved);

  // The context and services the model runs with.
  co::MainContextRef context_;
  co::Clock* clock_;
  std::shared_ptr<ModelTunnel> tunnel_;
  std::shared_ptr<UiServices> ui_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<RemoteSetupFactory> remoteSetups_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<ShopClientFactory> shopClients_;
  std::function<std::optional<std::string>()> computerName_;

  PairingLedger ledger_ = PairingLedger::empty();
  std::optional<halcyra::Uuid> selected_;
  bool busy_ = false;
  std::string busyMessage_;
  bool copyingReport_ = false;
  std::optional<std::string> error_;
  std::optional<std::string> notice_;
  bool showSetup_ = false;
  std::optional<ShopBootstrapEnvelope> pendingSetup_;
  std::string fingerprint_;
  std::string email_;
  halcyra::SecretBytes password_;
  bool startupReady_ = false;
  bool preparingRuntime_ = false;
  bool runtimeNeedsApproval_ = false;
  std::shared_ptr<RemoteSetup> remote_;
  std::unique_ptr<RemoteEnrollmentStorage> remoteStorage_;
  RemoteSetup::Subscription remoteSubscription_;
  std::optional<RemoteInvitationFile> pendingRemoteInvitation_;
  std::unique_ptr<PairingStore> store_;
  std::shared_ptr<ShopClient> client_;
  co::TaskHandle task_;
  halcyra::Uuid epoch_;
  std::optional<ShopSessionCoordinator> sessions_;
  std::int64_t observedAt_ = 0;
  VPNSetup runtimeSetup_;
  std::optional<ConnectionErrorCode> lastRequestError_;
  co::TaskHandle monitor_;
  std::shared_ptr<ShopConsole> browser_;
  std::shared_ptr<UiWindow> browserWindow_;
  bool preview_;

  Observers<> changed_;
  bool changeAnnounced_ = false;
};

}  // namespace tovel
