/*
 * Starts the model in preview mode and checks what its sample shops look like, that they leave no
 * trace outside memory, and that two runs share no key or identifier.
 */
#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelCore/Documents/DeviceAuthorization.h"

namespace tovel {
namespace {

using testsupport::ModelHarness;

TEST(PreviewSamples, TwoSampleShopsThatPassTheLedgersChecksWithNothingTouched) {
  ModelHarness harness;
  auto model = harness.startPreview();
  harness.settle();
  EXPECT_FALSE(model->error());
  EXPECT_NO_THROW(model->ledger().validate());

  const auto rows = model->shopRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "North Shop");
  EXPECT_EQ(rows[0].status, texts::approvedNotConnected);
  EXPECT_EQ(rows[1].name, "South Shop");
  EXPECT_EQ(rows[1].status, texts::awaitingApproval);
  // The first row in the list is also the selected one.
  EXPECT_EQ(model->selected(), rows[0].id);

  const auto& north = model->ledger().sites.at(rows[0].id);
  EXPECT_EQ(north.authorization, DeviceAuthorization::approved);
  EXPECT_EQ(north.protocolVersion, 2);
  EXPECT_TRUE(north.memberID);
  EXPECT_EQ(north.configuration.httpsOrigin, "https://" + north.configuration.destination + ":3443");
  // The unapproved shop counts too, since its invitation was accepted as well.
  EXPECT_EQ(model->ledger().consumedInvitations.size(), 2u);

  EXPECT_FALSE(model->runtimeSetup().available);
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->hasStore());
  // The folder itself must be missing, so even creating it empty would fail the test.
  EXPECT_FALSE(std::filesystem::exists(harness.root())) << "no storage";
  EXPECT_TRUE(harness.log->empty()) << "no tunnel, remote setup or desktop service";
}

TEST(PreviewSamples, EveryRunMakesNewKeysAndIdentifiers) {
  ModelHarness harness;
  auto first = harness.startPreview();
  auto second = harness.startPreview();
  const auto& a = first->ledger().registrations;
  const auto& b = second->ledger().registrations;
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (const auto& [id, registration] : a) {
    EXPECT_FALSE(b.contains(id));
    // Identifiers are random, so position does not tell which shops correspond. Comparing each
    // with each makes four pairs and also catches a key shared between North and South.
    for (const auto& [otherID, other] : b) {
      EXPECT_NE(registration.trust.signingKey, other.trust.signingKey);
      EXPECT_NE(registration.devicePublicKey, other.devicePublicKey);
    }
  }
}

}  // namespace
}  // namespace tovel
