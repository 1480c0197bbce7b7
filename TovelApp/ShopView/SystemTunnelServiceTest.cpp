/*
 * Checks the tunnel service with the real client behind it and a scripted platform below, once
 * through stageOf alone and otherwise under a whole model. A test scripts the platform before
 * start(), so the model meets those answers from its first step. It then advances the harness
 * clock or runs the main loop until the awaited state is there, and reads the model and the
 * platform's activation count.
 */
#include "TovelApp/ShopView/SystemTunnelService.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/Outcome.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/SystemTunnelClient/Platform/testing/ScriptedTunnelPlatform.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using testsupport::ModelHarness;
using testsupport::ScriptedTunnelPlatform;

// The model over the real tunnel client on a scripted platform.
class SystemTunnelServiceTest : public ::testing::Test {
 protected:
  SystemTunnelServiceTest()
      : platform(std::make_shared<ScriptedTunnelPlatform>(harness.clock, harness.main.get())),
        client(std::make_shared<SystemTunnelClient>(SystemTunnelClient::Services{
            .platform = platform, .clock = &harness.clock, .secrets = std::make_shared<MemorySecretStore>()})) {}

  std::shared_ptr<ShopAppModel> start() {
    auto services = harness.services();
    // The harness's own tunnel is replaced, so what the model asks for ends at the platform this
    // test scripts and counts on.
    services.tunnel = std::make_shared<SystemTunnelService>(client);
    return ShopAppModel::create(false, harness.root(), std::nullopt, services);
  }

  // Declared first because the platform is built from its clock and main loop: members are
  // initialised in this order and destroyed in reverse.
  ModelHarness harness;
  std::shared_ptr<ScriptedTunnelPlatform> platform;
  std::shared_ptr<SystemTunnelClient> client;
};

TEST_F(SystemTunnelServiceTest, TheModelsStageTextsAreTheClientsStages) {
  // The model's texts are constants of their own; comparing them with the client's raw values
  // catches a change made on one side only.
  EXPECT_EQ(texts::checkingComponent, rawValue(NativeConnectionStage::checkingComponent));
  EXPECT_EQ(texts::finishingPreviousSession, rawValue(NativeConnectionStage::stoppingPrevious));
  for (const auto stage : {NativeConnectionStage::checkingComponent, NativeConnectionStage::needsApproval,
                           NativeConnectionStage::checkingShop}) {
    const auto shown = SystemTunnelService::stageOf(stage);
    EXPECT_EQ(shown.text, rawValue(stage));
    EXPECT_EQ(shown.needsApproval, stage == NativeConnectionStage::needsApproval);
  }
}

TEST_F(SystemTunnelServiceTest, StartUpPreparesTheComponentThroughTheClientWithTheApprovalHint) {
  harness.registerShop("Harbour", 1);
  platform->activationNeedsApproval = true;
  platform->activationTime = 10s;
  auto model = start();
  EXPECT_TRUE(model->runtimeSetup().available);
  // One second into an activation of ten: the approval is still outstanding, so the busy text and
  // the flag must both show it.
  harness.clock.advance(1s);
  EXPECT_EQ(model->busyMessage(), rawValue(NativeConnectionStage::needsApproval));
  EXPECT_TRUE(model->runtimeNeedsApproval());
  // Eleven seconds have now passed in all, beyond the ten the activation takes, so the preparation
  // can finish and the hint must go.
  harness.clock.advance(10s);
  harness.runUntil([&] { return !model->busy(); });
  EXPECT_TRUE(model->startupReady());
  EXPECT_FALSE(model->runtimeNeedsApproval());
  EXPECT_EQ(model->notice(), texts::componentReady);
  EXPECT_EQ(platform->activations, 1);
}

TEST_F(SystemTunnelServiceTest, AnUnsignedBuildOfTheClientMayNotUseTheComponent) {
  platform->signedBuild = false;
  harness.registerShop("Harbour", 1);
  auto model = start();
  // Queued start-up work has to run first; straight after start() a count of zero activations
  // would prove nothing.
  harness.settle();
  EXPECT_FALSE(model->runtimeSetup().available);
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(platform->activations, 0);
}

TEST_F(SystemTunnelServiceTest, TheStopRoutineAndTheReportCopyGoThroughTheClient) {
  platform->signedBuild = false;
  auto model = start();
  // The spawned task writes its result here, so the test waits for finished before it reads
  // failure or leaves the scope.
  testsupport::Outcome stop;
  (void)co::spawn(harness.main.get(), testsupport::recordOutcome(model->stopActiveSession(), stop));
  harness.runUntil([&] { return stop.finished; });
  EXPECT_FALSE(stop.failure);

  // The error is presented before the copy starts, so that the report has a last error to carry.
  model->presentError(TovelError(TovelError::cleanupRequired));
  model->copyConnectionReport();
  harness.runUntil([&] { return !model->copyingReport(); });
  ASSERT_EQ(harness.ui->clipboard.size(), 1u);
  const auto report = nlohmann::json::parse(harness.ui->clipboard.back());
  EXPECT_EQ(report["appLastRequestError"], (nlohmann::json{{"domain", "TovelCore.TovelError"}, {"code", 22}}));
  EXPECT_GT(report.size(), 1u) << "the client's own keys are there too";
}

}  // namespace
}  // namespace tovel
