#pragma once

// Fakes of everything the model calls, for tests on a private main context:
//
//   auto log = std::make_shared<EventLog>();
//   auto tunnel = std::make_shared<FakeModelTunnel>(log);
//   tunnel->disconnectGate.hold();                  // disconnect() now waits ...
//   co::iterateUntil(context, [&] { return tunnel->disconnectGate.waiting() == 1; });
//   tunnel->disconnectGate.release();               // ... until released
//
// Every call is written to the shared log ("tunnel.disconnect", "remote.pause", ...),
// so the order of a routine's steps can be read back.

#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ModelTunnel.h"
#include "TovelApp/ShopView/Observers.h"
#include "TovelApp/ShopView/RemoteSetup.h"
#include "TovelApp/ShopView/ShopConnectionParts.h"
#include "TovelApp/ShopView/UiServices.h"
#include "TovelMac/Runtime/ReplySlot.h"
#include "TovelMac/Runtime/Task.h"

namespace tovel::testsupport {

using EventLog = std::vector<std::string>;

// Lets calls through at once, or, while held, makes each wait until the test releases
// it, with an error or without. A cancelled waiter ends with CancellationError unless
// the gate stands for work that runs to its end once begun (a tunnel's stop).
class Gate {
 public:
  explicit Gate(bool endsOnCancel = true) : endsOnCancel_(endsOnCancel) {}

  void hold() { held_ = true; }
  co::Task<void> pass();
  // Releases the longest-waiting call; false when none waits.
  bool release(std::exception_ptr failure = nullptr);
  std::size_t waiting() const { return waiters_.size(); }
  // Later calls pass at once again; waiting ones stay until released.
  void open() { held_ = false; }

 private:
  bool endsOnCancel_;
  bool held_ = false;
  std::deque<co::ReplySlot<std::exception_ptr>> waiters_;
};

class FakeModelTunnel final : public ModelTunnel {
 public:
  explicit FakeModelTunnel(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  bool signedBuild = true;
  // Reported by prepare() before it passes its gate.
  std::vector<TunnelStage> stages;
  Gate prepareGate;
  std::exception_ptr prepareFailure;
  Gate disconnectGate{false};
  std::exception_ptr disconnectFailure;
  std::string report = "Connection report unavailable.";

  bool isSignedBuild() const override { return signedBuild; }
  co::Task<void> prepare(Progress progress) override;
  Gate removeGate{false};
  std::exception_ptr removeFailure;

  co::Task<void> disconnect() override;
  co::Task<void> removeProfiles(halcyra::Uuid siteID) override;
  co::Task<std::string> connectionReport() override;

  // Reported by connect() before it passes its gate; each profile it was given; the
  // last progress handler, for reports that come late.
  std::vector<TunnelStage> connectStages;
  Progress connectProgress;
  Gate connectGate;
  std::exception_ptr connectFailure;
  std::vector<TunnelProfile> connected;
  co::Task<void> connect(TunnelProfile profile, Progress progress) override;

  // Must be set before state() is called, unless it fails.
  std::optional<NativeTunnelState> tunnelState;
  Gate stateGate;
  std::exception_ptr stateFailure;
  co::Task<NativeTunnelState> state() override;

  LocalNetworkObservation observation;
  LocalNetworkObservation observe(const TunnelProfile& profile) override;

  // Every record in order.
  std::vector<LocalPathSelection> pathSelections;
  std::vector<std::exception_ptr> serviceErrors;
  void setLocalPathSelection(LocalPathSelection selection) override { pathSelections.push_back(std::move(selection)); }
  void recordServiceError(std::exception_ptr error) override;

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeRemoteSetup final : public RemoteSetup {
 public:
  FakeRemoteSetup(std::shared_ptr<EventLog> log, RemoteEnrollmentRegistration registration)
      : log_(std::move(log)), registration_(std::move(registration)) {}

  // A phase's case name, as the session reports it.
  std::string phase = "idle";
  bool hasTransport = false;

  const RemoteEnrollmentRegistration& registration() const override { return registration_; }
  bool isApproved() const override { return phase == "approved"; }
  bool isFinished() const override { return phase == "approved" || phase == "stopped" || phase == "failed"; }
  nlohmann::json diagnostics() const override;
  void start() override;
  co::Task<void> pause() override;
  // What the model installed, for the test to call as the session would.
  PendingHandler onPending;
  ApprovalHandler onApproved;
  void setOnPending(PendingHandler handler) override { onPending = std::move(handler); }
  void setOnApproved(ApprovalHandler handler) override { onApproved = std::move(handler); }
  Subscription onChange(std::function<void()> observer) override { return changed_.add(std::move(observer)); }
  void announce() { changed_.notify(); }

 private:
  std::shared_ptr<EventLog> log_;
  RemoteEnrollmentRegistration registration_;
  Observers<> changed_;
};

class FakeRemoteSetupFactory final : public RemoteSetupFactory {
 public:
  explicit FakeRemoteSetupFactory(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  // What restore() gives, or throws when unset.
  std::optional<VerifiedRemoteInvitation> restored;
  std::exception_ptr restoreFailure;
  std::vector<std::shared_ptr<FakeRemoteSetup>> made;

  std::exception_ptr storeFailure;

  VerifiedRemoteInvitation restore(const RemoteEnrollmentRegistration& registration, const TrustedSite& trust) override;
  void storeCapability(const RemoteInvitationFile& file, const VerifiedRemoteInvitation& invitation) override;
  std::shared_ptr<RemoteSetup> make(const VerifiedRemoteInvitation& invitation,
                                    const RemoteEnrollmentRegistration& registration) override;

 private:
  std::shared_ptr<EventLog> log_;
};

// A scripted shop client. Each call is logged ("client.signIn", "client.verifyConfiguration 3",
// ...), passes its gate, then takes the front of its failure queue: a null entry or an
// empty queue lets it succeed with the value below.
class FakeShopClient final : public ShopClient {
 public:
  explicit FakeShopClient(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  ShopAccount account;
  std::vector<ShopDeviceStatus> deviceList;
  ShopDeviceStatus enrolled;
  ShopTLSObservation tls;
  std::optional<halcyra::Uuid> sessionAccount;

  Gate signInGate, devicesGate, enrollGate, verifyGate, sessionAccountGate;
  std::deque<std::exception_ptr> signInFailures, devicesFailures, enrollFailures, verifyFailures,
      sessionAccountFailures;

  // What the calls were given.
  std::vector<std::string> signInEmails;
  std::vector<std::string> signInPasswords;
  std::vector<std::string> enrolledNames;
  std::vector<std::string> cookies;
  bool invalidated = false;

  co::Task<void> invalidate() override;
  co::Task<ShopAccount> signIn(std::string email, std::string password) override;
  co::Task<std::vector<ShopDeviceStatus>> devices() override;
  co::Task<ShopDeviceStatus> enroll(ShopRegistration registration, std::string name,
                                    const DeviceKeyStore& keys) override;
  co::Task<void> verifyConfiguration(std::optional<double> timeout) override;
  ShopTLSObservation observation() const override { return tls; }
  co::Task<std::optional<halcyra::Uuid>> sessionAccountID(std::string cookie) override;

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeShopClientFactory final : public ShopClientFactory {
 public:
  explicit FakeShopClientFactory(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  // Scripts each new client before it is handed out.
  std::function<void(FakeShopClient&)> configure;
  std::exception_ptr failure;
  std::vector<std::shared_ptr<FakeShopClient>> made;

  std::shared_ptr<ShopClient> make(const ShopBootstrap& setup) override;

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeShopConsole final : public ShopConsole {
 public:
  explicit FakeShopConsole(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  co::Task<void> close() override;
  std::shared_ptr<void> view() override { return widget; }
  void load() override { log_->push_back("browser.load"); }

  std::shared_ptr<void> widget = std::make_shared<int>(0);
  std::function<void(const std::string&)> onDownloadStatus;
  std::optional<std::string> cookieHeader;
  co::Task<std::optional<std::string>> accountCookieHeader() override;

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeWindow final : public UiWindow {
 public:
  explicit FakeWindow(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void present() override { log_->push_back("window.present"); }
  void close() override { log_->push_back("window.close"); }

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeUiServices final : public UiServices {
 public:
  explicit FakeUiServices(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  std::optional<std::filesystem::path> chosenFile;
  std::size_t chosenButton = 0;
  std::vector<OpenPanel> panels;
  std::vector<Alert> alerts;
  std::vector<std::string> clipboard;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::vector<WindowRequest> windowRequests;
  // What makeShopConsole() throws, once set; else each console it made.
  std::exception_ptr consoleFailure;
  std::vector<std::shared_ptr<FakeShopConsole>> consoles;
  int settingsOpened = 0;

  co::Task<std::optional<std::filesystem::path>> chooseFile(OpenPanel panel) override;
  co::Task<std::size_t> alert(Alert alert) override;
  void copyText(const std::string& text) override;
  std::shared_ptr<UiWindow> openWindow(WindowRequest request) override;
  std::shared_ptr<ShopConsole> makeShopConsole(const ShopBootstrap& setup,
                                               std::function<void(const std::string&)> onDownloadStatus) override;
  void openSystemSettings() override;

 private:
  std::shared_ptr<EventLog> log_;
};

}  // namespace tovel::testsupport
