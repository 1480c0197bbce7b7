/*
 * Builds the stored state and the services a ShopAppModel needs, so a test can start the model on
 * fakes and a virtual clock. Records are written under root() first, through the pairing store or
 * the remote enrollment storage, and start then creates the model on that same directory. The
 * harness keeps the fakes, so the test can script them before and after the start.
 */
#include "TovelApp/ShopView/testing/ModelHarness.h"

#include "TovelCore/Setup/ShopRegistration.h"
#include "TovelCore/Setup/ShopSetup.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentStorage.h"

namespace tovel::testsupport {

ModelHarness::ModelHarness() = default;

// Lets held tunnel work finish before the members go. Opening the gates first keeps later calls
// from queuing; the loop then releases one waiter at a time and settles, since the resumed routine
// may run on into another gate.
ModelHarness::~ModelHarness() {
  tunnel->prepareGate.open();
  tunnel->disconnectGate.open();
  tunnel->removeGate.open();
  while (tunnel->prepareGate.release() || tunnel->disconnectGate.release() || tunnel->removeGate.release()) settle();
  settle();
}

PairingStore& ModelHarness::store() {
  if (!store_) store_ = std::make_unique<PairingStore>(root());
  return *store_;
}

// Stores a registration alone, with no invitation or decision. Different numbers are meant for
// different shops.
halcyra::Uuid ModelHarness::registerShop(const std::string& name, std::uint16_t number) {
  const TestPairing pairing(number);
  const auto setup = ShopSetup::make(pairing.shop.siteID, name, pairing.shop.signer.publicKey());
  store().register_(ShopRegistration::make(setup, pairing.shop.signer.fingerprint(), pairing.deviceID,
                                           pairing.devicePublicKey, TestPairing::now));
  return pairing.shop.siteID;
}

// Replays the signed steps that lead to the wanted state. Pending stops after the invitation;
// approved adds decision 1; revoked adds decision 1 as an approval and then decision 2, so the
// store goes through an approved state first.
void ModelHarness::pair(const TestPairing& pairing, DeviceAuthorization authorization) {
  store().register_(pairing.registration());
  store().acceptInvitation(pairing.sign(pairing.invitation()), pairing.trust(), pairing.deviceID,
                           pairing.devicePublicKey, TestPairing::now, pairing.memberID);
  if (authorization != DeviceAuthorization::pendingApproval) {
    store().applyDecision(pairing.sign(pairing.decision(1, DeviceAuthorization::approved)), pairing.shop.siteID,
                          TestPairing::now);
  }
  if (authorization == DeviceAuthorization::revoked) {
    store().applyDecision(pairing.sign(pairing.decision(2, DeviceAuthorization::revoked)), pairing.shop.siteID,
                          TestPairing::now);
  }
}

RemoteEnrollmentRegistration ModelHarness::remoteRecord(const halcyra::Uuid& siteID) {
  const TestRemoteInvitation invitation;
  auto record = RemoteEnrollmentRegistration::make(invitation.verified(), invitation.setupDevice,
                                                   invitation.employeeDevice(), TestRemoteInvitation::now);
  // The test invitation brings its own site, so the record is moved to the one asked for
  // afterwards.
  record.siteID = siteID;
  return record;
}

void ModelHarness::saveRemoteRecord(const RemoteEnrollmentRegistration& record) {
  // The directory may not exist yet when no pairing was stored before.
  std::filesystem::create_directories(root());
  RemoteEnrollmentStorage(root()).save(record);
}

std::shared_ptr<FakeRemoteSetup> ModelHarness::remoteSession(const halcyra::Uuid& siteID, const std::string& phase) {
  auto session = std::make_shared<FakeRemoteSetup>(log, remoteRecord(siteID));
  session->phase = phase;
  return session;
}

// The context and the clock are passed as plain pointers into the harness, so it must outlive the
// model. The fakes are shared, so a second start meets the same ones with their logs and stored
// values.
ShopAppModel::Services ModelHarness::services() {
  ShopAppModel::Services services;
  services.context = main.get();
  services.clock = &clock;
  services.tunnel = tunnel;
  services.ui = ui;
  services.remoteSetups = remoteSetups;
  services.secrets = secrets;
  services.defaults = defaults;
  services.shopClients = shopClients;
  return services;
}

std::shared_ptr<ShopAppModel> ModelHarness::start(std::optional<VPNSetup> runtimeSetup) {
  return ShopAppModel::create(false, root(), std::move(runtimeSetup), services());
}

// Passes no directory, so records saved under root() are not handed to a preview model.
std::shared_ptr<ShopAppModel> ModelHarness::startPreview() {
  return ShopAppModel::create(true, std::nullopt, std::nullopt, services());
}

}  // namespace tovel::testsupport
