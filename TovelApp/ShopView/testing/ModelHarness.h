#pragma once

// One model under test: a private main context, virtual time, a temporary storage
// root and fakes of every service, with helpers that write the ledger the model
// then loads.
//
//   ModelHarness harness;
//   harness.pair(TestPairing(1), DeviceAuthorization::approved);
//   auto model = harness.start();
//   harness.settle();                   // runs what is ready, blocks on nothing

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TovelApp/ShopView/ShopAppModel.h"
#include "TovelApp/ShopView/testing/ModelFakes.h"
#include "TovelCore/Documents/DeviceAuthorization.h"
#include "TovelCore/Pairing/PairingStore.h"
#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelCore/testing/TestPairing.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"

namespace tovel::testsupport {

class ModelHarness {
 public:
  ModelHarness();
  // Lets every call still waiting at a gate finish, so no task outlives the test.
  ~ModelHarness();
  ModelHarness(const ModelHarness&) = delete;
  ModelHarness& operator=(const ModelHarness&) = delete;

  co::PrivateMainContext main;
  co::FakeClock clock{main.get()};
  TemporaryDirectory directory;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<FakeModelTunnel> tunnel = std::make_shared<FakeModelTunnel>(log);
  std::shared_ptr<FakeUiServices> ui = std::make_shared<FakeUiServices>(log);
  std::shared_ptr<FakeRemoteSetupFactory> remoteSetups = std::make_shared<FakeRemoteSetupFactory>(log);
  std::shared_ptr<FakeShopClientFactory> shopClients = std::make_shared<FakeShopClientFactory>(log);
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(directory.path() / "config");

  std::filesystem::path root() const { return directory.path() / "Client"; }
  PairingStore& store();

  // A shop registered under its own name, with no pairing.
  halcyra::Uuid registerShop(const std::string& name, std::uint16_t number);
  // The pairing's shop registered, its invitation accepted and, unless pending, decided.
  void pair(const TestPairing& pairing, DeviceAuthorization authorization);

  // A saved remote setup record of the remote test invitation, named for the site.
  static RemoteEnrollmentRegistration remoteRecord(const halcyra::Uuid& siteID);
  // Saved as the remote setup storage under the root keeps it.
  void saveRemoteRecord(const RemoteEnrollmentRegistration& record);
  // A fake session of that record in the phase.
  std::shared_ptr<FakeRemoteSetup> remoteSession(const halcyra::Uuid& siteID, const std::string& phase);

  ShopAppModel::Services services();
  std::shared_ptr<ShopAppModel> start(std::optional<VPNSetup> runtimeSetup = std::nullopt);
  std::shared_ptr<ShopAppModel> startPreview();

  // Runs what the main context has ready now.
  void settle() { co::drain(main.get()); }
  // Runs the main context until the condition holds.
  void runUntil(const std::function<bool()>& done) { co::iterateUntil(main.get(), done); }

 private:
  std::unique_ptr<PairingStore> store_;
};

}  // namespace tovel::testsupport
