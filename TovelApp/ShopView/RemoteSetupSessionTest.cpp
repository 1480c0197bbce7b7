/*
 * Drives a shop model through a real remote setup session up to its approval, and reads a saved
 * setup back from its stored secret. SetUp builds one factory and stores the invitation's
 * capability through it; startModel hands that same factory to the model. The first test scripts
 * the test shop's answers before enrolment starts, then turns the main loop until the model takes
 * up the session and later lets it go, while an observer records the phases.
 */
#include "TovelApp/ShopView/RemoteSetupSession.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/RemoteEnrollmentSession/RemoteIntroductionClient.h"
#include "TovelMac/testing/FakeBootstrapEngine.h"
#include "TovelMac/testing/TestShopServer.h"

namespace tovel {
namespace {

using testsupport::FakeBootstrapEngine;
using testsupport::ModelHarness;
using testsupport::TestRemoteInvitation;
using testsupport::TestShopServer;
using Phase = RemoteSetupPresentation::Phase;

// The model with real remote setup sessions: their coordination service is the Python
// test shop, their bootstrap engine a fake one (an approval on the first claim needs
// no tunnel), their keys in the harness's secret store.
class RemoteSetupSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shop.ready()) << "the test shop did not start";
    // The invitation is tied to a fixed time: with the clock a day later it would be refused as
    // expired.
    harness.clock.setWall(std::chrono::seconds(TestRemoteInvitation::now));
    RemoteEnrollmentServices given;
    given.context = harness.main.get();
    given.clock = &harness.clock;
    given.secrets = harness.secrets;
    given.engine = &engine.engine();
    given.isSignedBuild = [] { return true; };
    // The argument is ignored, so a client made here goes to the test shop with that shop's CA
    // file.
    given.makeCoordinationClient = [this](const std::string&) {
      return std::make_unique<RemoteIntroductionClient>(shop.origin(), harness.clock, shop.caFile());
    };
    factory = std::make_shared<RemoteSetupSessionFactory>(given);
    factory->storeCapability(invitation.file(), invitation.verified());
  }

  // The model goes first, then the loop runs while the harness, engine and shop it may still use
  // are alive.
  void TearDown() override {
    model.reset();
    harness.settle();
  }

  // Returns once start-up's tunnel preparation waits at the gate, so the caller must hold
  // prepareGate before calling.
  std::shared_ptr<ShopAppModel> startModel() {
    auto services = harness.services();
    services.remoteSetups = factory;
    auto made = ShopAppModel::create(false, harness.root(), std::nullopt, std::move(services));
    harness.runUntil([&] { return harness.tunnel->prepareGate.waiting() == 1; });
    return made;
  }

  // The order matters: the shop is built from the invitation, and the factory's services point
  // into the harness and the engine, so both must be declared before it and outlive it.
  ModelHarness harness;
  const TestRemoteInvitation invitation;
  FakeBootstrapEngine engine;
  TestShopServer shop{invitation};
  std::shared_ptr<RemoteSetupSessionFactory> factory;
  std::shared_ptr<ShopAppModel> model;
};

TEST_F(RemoteSetupSessionTest, TheShopsApprovalReachesTheModelThroughTheRealSession) {
  harness.store().register_(invitation.pairing.registration());
  harness.tunnel->prepareGate.hold();
  model = startModel();
  // The shop takes the harness's time as its own, so both ends agree on what the current time is.
  shop.setBehaviour({{"poll", {{"offer", "approval"}, {"phase", "approved"}}}, {"now", harness.clock.unixSeconds()}});

  model->startRemoteEnrollment(ModelHarness::remoteRecord(invitation.pairing.shop.siteID), invitation.verified());
  harness.runUntil([&] { return model->remote() != nullptr; });
  // RemoteSetup and RemoteSetupPresentation are separate bases, so only a dynamic cast can cross
  // from one to the other.
  const auto presentation = std::dynamic_pointer_cast<RemoteSetupPresentation>(model->remote());
  ASSERT_TRUE(presentation) << "the remote setup view shows the model's session";
  EXPECT_EQ(presentation->shopName(), invitation.verified().bootstrap.name);
  EXPECT_EQ(presentation->invitedEmail(), invitation.verified().metadata.email);
  std::vector<Phase> seen;
  // `presentation` shares ownership of the session, so the observer can still read the phase after
  // the model has dropped it.
  auto watching = presentation->onPresentationChange([&] { seen.push_back(presentation->phase()); });

  harness.runUntil([&] { return model->remote() == nullptr; });
  const auto site = model->ledger().sites.find(invitation.pairing.shop.siteID);
  ASSERT_NE(site, model->ledger().sites.end());
  EXPECT_EQ(site->second.authorization, DeviceAuthorization::approved);
  EXPECT_EQ(site->second.memberID, invitation.pairing.memberID);
  EXPECT_FALSE(model->error());
  // Start-up's VPN setup was cancelled by the remote setup; the approval starts it again.
  harness.settle();
  EXPECT_EQ(std::count(harness.log->begin(), harness.log->end(), "tunnel.prepare"), 2);
  EXPECT_EQ(model->busyMessage(), texts::checkingComponent);

  // Each change is heard once it has been made: the last one read is the approval.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), Phase::approved);
}

TEST_F(RemoteSetupSessionTest, ASavedSetupIsRestoredWithItsStoredSecret) {
  const auto record = ModelHarness::remoteRecord(invitation.pairing.shop.siteID);
  // Only the record and the trust are passed in, so the matching document must come from what
  // SetUp stored.
  const auto restored = factory->restore(record, invitation.pairing.trust());
  EXPECT_EQ(restored.metadata.invitationID, invitation.invitationID);
  EXPECT_EQ(restored.document, invitation.verified().document);
}

}  // namespace
}  // namespace tovel
