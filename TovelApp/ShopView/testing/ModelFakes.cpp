/*
 * Carries out the scripted side of the model's collaborators. A typical asynchronous call logs its
 * name, records its arguments, waits at its gate and only then looks at its scripted failure or
 * result, so a test can hold a call midway and still decide how it ends. The fakes share one log,
 * which puts steps of different collaborators in a single order. Factories keep what they made, so
 * the test can reach the objects the model is using.
 */
#include "TovelApp/ShopView/testing/ModelFakes.h"

#include "TovelMac/Runtime/Cancellation.h"
#include "TovelMac/Runtime/CancellationError.h"

namespace tovel::testsupport {

// Whether the gate is held is checked only on entry. A held call queues a slot and sleeps until
// release or cancellation resolves it; the first to do so decides the outcome, and a null
// exception means success.
co::Task<void> Gate::pass() {
  if (!held_) co_return;
  co::ReplySlot<std::exception_ptr> slot;
  waiters_.push_back(slot);
  std::stop_token token;
  // Without this the token stays empty and has no stop state, so the handler below never fires and
  // only release ends the wait.
  if (endsOnCancel_) token = co_await co::cancellationToken();
  std::function<void()> onCancel = [slot] { slot.resolve(std::make_exception_ptr(CancellationError())); };
  co::CancellationHandler handler(token, std::move(onCancel));
  std::exception_ptr failure = co_await slot.wait();
  if (failure) std::rethrow_exception(failure);
}

// Wakes one call at most. If A was cancelled and B still waits, A's slot is popped and refuses the
// result, then B's takes it and the answer is true. Cancelled calls stay in the queue, and in
// waiting(), until popped here.
bool Gate::release(std::exception_ptr failure) {
  while (!waiters_.empty()) {
    auto slot = waiters_.front();
    waiters_.pop_front();
    // A waiter that was cancelled has resolved its own slot already.
    if (slot.resolve(failure)) return true;
  }
  return false;
}

co::Task<void> FakeModelTunnel::prepare(Progress progress) {
  log_->push_back("tunnel.prepare");
  for (const auto& stage : stages) progress(stage);
  co_await prepareGate.pass();
  // Read after the gate, so a test may set it while the call is waiting.
  if (prepareFailure) std::rethrow_exception(prepareFailure);
}

co::Task<void> FakeModelTunnel::disconnect() {
  log_->push_back("tunnel.disconnect");
  co_await disconnectGate.pass();
  // Logged before a scripted failure is thrown, so the entry marks that the gate was passed, not
  // that the stop succeeded. An error given to release skips it.
  log_->push_back("tunnel.disconnected");
  if (disconnectFailure) std::rethrow_exception(disconnectFailure);
}

co::Task<void> FakeModelTunnel::removeProfiles(halcyra::Uuid siteID) {
  log_->push_back("tunnel.removeProfiles " + siteID.lowerText());
  co_await removeGate.pass();
  if (removeFailure) std::rethrow_exception(removeFailure);
}

co::Task<std::string> FakeModelTunnel::connectionReport() {
  log_->push_back("tunnel.connectionReport");
  co_return report;
}

nlohmann::json FakeRemoteSetup::diagnostics() const {
  nlohmann::json object = {{"phase", phase}, {"OSRoutesChanged", false}};
  if (hasTransport) object["transport"] = {{"bytesSent", 0}};
  return object;
}

void FakeRemoteSetup::start() {
  log_->push_back("remote.start");
  phase = "contacting";
  announce();
}

// Changes the phase without announcing it, unlike start; a test that wants observers told calls
// announce itself.
co::Task<void> FakeRemoteSetup::pause() {
  log_->push_back("remote.pause");
  phase = "stopped";
  co_return;
}

VerifiedRemoteInvitation FakeRemoteSetupFactory::restore(const RemoteEnrollmentRegistration&, const TrustedSite&) {
  log_->push_back("remote.restore");
  if (restoreFailure) std::rethrow_exception(restoreFailure);
  return *restored;
}

void FakeRemoteSetupFactory::storeCapability(const RemoteInvitationFile&, const VerifiedRemoteInvitation&) {
  log_->push_back("remote.storeCapability");
  if (storeFailure) std::rethrow_exception(storeFailure);
}

std::shared_ptr<RemoteSetup> FakeRemoteSetupFactory::make(const VerifiedRemoteInvitation&,
                                                          const RemoteEnrollmentRegistration& registration) {
  log_->push_back("remote.make");
  // The session keeps the registration it was given, and the test drives it through made.
  made.push_back(std::make_shared<FakeRemoteSetup>(log_, registration));
  return made.back();
}

co::Task<void> FakeModelTunnel::connect(TunnelProfile profile, Progress progress) {
  log_->push_back("tunnel.connect");
  connected.push_back(std::move(profile));
  // Kept before the stages are reported, so a test can send further stages during the wait or
  // after the call has ended.
  connectProgress = progress;
  for (const auto& stage : connectStages) progress(stage);
  co_await connectGate.pass();
  if (connectFailure) std::rethrow_exception(connectFailure);
}

co::Task<NativeTunnelState> FakeModelTunnel::state() {
  log_->push_back("tunnel.state");
  co_await stateGate.pass();
  if (stateFailure) std::rethrow_exception(stateFailure);
  // Throws std::bad_optional_access if no state was set.
  co_return tunnelState.value();
}

LocalNetworkObservation FakeModelTunnel::observe(const TunnelProfile&) {
  log_->push_back("tunnel.observe");
  return observation;
}

void FakeModelTunnel::recordServiceError(std::exception_ptr error) {
  log_->push_back("tunnel.recordServiceError");
  serviceErrors.push_back(std::move(error));
}

namespace {

// Takes one entry per call and removes it before throwing, so a retry meets the next one. With a
// null entry followed by an error, the first call succeeds, the second fails and the third
// succeeds.
void failIfScripted(std::deque<std::exception_ptr>& failures) {
  if (failures.empty()) return;
  auto failure = failures.front();
  failures.pop_front();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

co::Task<void> FakeShopClient::invalidate() {
  log_->push_back("client.invalidate");
  invalidated = true;
  co_return;
}

co::Task<ShopAccount> FakeShopClient::signIn(std::string email, std::string password) {
  log_->push_back("client.signIn");
  // Arguments are recorded ahead of the gate, so they can be checked while the call is held or
  // after it fails.
  signInEmails.push_back(std::move(email));
  signInPasswords.push_back(std::move(password));
  co_await signInGate.pass();
  failIfScripted(signInFailures);
  co_return account;
}

co::Task<std::vector<ShopDeviceStatus>> FakeShopClient::devices() {
  log_->push_back("client.devices");
  co_await devicesGate.pass();
  failIfScripted(devicesFailures);
  co_return deviceList;
}

co::Task<ShopDeviceStatus> FakeShopClient::enroll(ShopRegistration, std::string name, const DeviceKeyStore&) {
  log_->push_back("client.enroll");
  enrolledNames.push_back(std::move(name));
  co_await enrollGate.pass();
  failIfScripted(enrollFailures);
  co_return enrolled;
}

co::Task<void> FakeShopClient::verifyConfiguration(std::optional<double> timeout) {
  // The timeout is cut to a whole number in the log: 2.5 appears as 2.
  log_->push_back(timeout ? "client.verifyConfiguration " + std::to_string(static_cast<int>(*timeout))
                          : std::string("client.verifyConfiguration"));
  co_await verifyGate.pass();
  failIfScripted(verifyFailures);
}

co::Task<std::optional<halcyra::Uuid>> FakeShopClient::sessionAccountID(std::string cookie) {
  log_->push_back("client.sessionAccountID");
  cookies.push_back(std::move(cookie));
  co_await sessionAccountGate.pass();
  failIfScripted(sessionAccountFailures);
  co_return sessionAccount;
}

std::shared_ptr<ShopClient> FakeShopClientFactory::make(const ShopBootstrap& setup) {
  log_->push_back("shopClients.make " + setup.name);
  if (failure) std::rethrow_exception(failure);
  auto client = std::make_shared<FakeShopClient>(log_);
  // Runs before the model gets the client, so even its first call meets the scripted gates and
  // failures.
  if (configure) configure(*client);
  made.push_back(client);
  return client;
}

co::Task<void> FakeShopConsole::close() {
  log_->push_back("browser.close");
  co_return;
}

co::Task<std::optional<std::string>> FakeShopConsole::accountCookieHeader() {
  log_->push_back("browser.accountCookieHeader");
  co_return cookieHeader;
}

// Panels and alerts go into their own lists rather than the shared log, and are answered at once
// with the preset choice.
co::Task<std::optional<std::filesystem::path>> FakeUiServices::chooseFile(OpenPanel panel) {
  panels.push_back(std::move(panel));
  co_return chosenFile;
}

co::Task<std::size_t> FakeUiServices::alert(Alert alert) {
  alerts.push_back(std::move(alert));
  co_return chosenButton;
}

void FakeUiServices::copyText(const std::string& text) {
  log_->push_back("clipboard.copy");
  clipboard.push_back(text);
}

std::shared_ptr<ShopConsole> FakeUiServices::makeShopConsole(const ShopBootstrap& setup,
                                                             std::function<void(const std::string&)> onDownloadStatus) {
  log_->push_back("browser.make " + setup.name);
  if (consoleFailure) std::rethrow_exception(consoleFailure);
  consoles.push_back(std::make_shared<FakeShopConsole>(log_));
  // Kept so that the test can report download progress as the console would.
  consoles.back()->onDownloadStatus = std::move(onDownloadStatus);
  return consoles.back();
}

std::shared_ptr<UiWindow> FakeUiServices::openWindow(WindowRequest request) {
  log_->push_back("window.open");
  windowRequests.push_back(std::move(request));
  windows.push_back(std::make_shared<FakeWindow>(log_));
  return windows.back();
}

void FakeUiServices::openSystemSettings() { ++settingsOpened; }

}  // namespace tovel::testsupport
