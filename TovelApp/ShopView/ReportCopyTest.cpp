/*
 * Checks the text that copying the connection report puts on the clipboard, using a fake tunnel
 * whose report each test sets. The copy() helper starts a copy, turns the main loop until the
 * model's copying flag falls, and returns the newest clipboard entry. The tests cover formatting,
 * the keys the model adds, unusable reports and overlapping requests.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "TovelCore/Foundation/Error.h"

namespace tovel {
namespace {

using nlohmann::json;
using testsupport::ModelHarness;

class ReportCopyTest : public ::testing::Test {
 protected:
  ReportCopyTest() {
    harness.tunnel->signedBuild = false;
    model = harness.start();
  }

  // Waiting for the flag is enough because runReportCopy clears it last, after the clipboard and
  // the notice are set.
  std::string copy() {
    const auto before = harness.ui->clipboard.size();
    model->copyConnectionReport();
    harness.runUntil([&] { return !model->copyingReport(); });
    EXPECT_EQ(harness.ui->clipboard.size(), before + 1);
    return harness.ui->clipboard.back();
  }

  ModelHarness harness;
  std::shared_ptr<ShopAppModel> model;
};

// The keys arrive as zeta, appBuild, profiles and leave in alphabetical order, with each slash
// escaped.
TEST_F(ReportCopyTest, TheClientsReportIsRewrittenPrettyWithSortedKeys) {
  harness.tunnel->report = R"({"zeta":1,"appBuild":"7","profiles":[{"url":"https://a/b"}]})";
  const auto text = copy();
  EXPECT_EQ(text, "{\n  \"appBuild\" : \"7\",\n  \"profiles\" : [\n    {\n      \"url\" : \"https:\\/\\/a\\/b\"\n    }\n  ],\n"
                  "  \"zeta\" : 1\n}");
  EXPECT_EQ(model->notice(), texts::reportCopied);
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->busy());
}

// The report already holds both added keys, as "old" and null, so the model's values must win
// while appBuild passes through.
TEST_F(ReportCopyTest, TheModelAddsTheRemoteSetupAndTheLastErrorReplacingKeysOfTheSameName) {
  harness.tunnel->report = R"({"appLastRequestError":"old","remoteEnrollment":null,"appBuild":"7"})";
  auto session = harness.remoteSession(halcyra::Uuid::random(), "waitingApproval");
  ShopAppModelTesting::setRemote(*model, session);
  model->presentError(PlatformError("NSURLErrorDomain", -1001));
  const auto report = json::parse(copy());
  EXPECT_EQ(report["appLastRequestError"], (json{{"domain", "NSURLErrorDomain"}, {"code", -1001}}))
      << "exactly its domain and code";
  EXPECT_EQ(report["remoteEnrollment"], (json{{"phase", "waitingApproval"}, {"OSRoutesChanged", false}}));
  EXPECT_EQ(report["appBuild"], "7");

  // The diagnostics are read anew for each copy, so a change in the same session shows in the next
  // one.
  session->hasTransport = true;
  EXPECT_TRUE(json::parse(copy())["remoteEnrollment"].contains("transport"));
}

// The first and third texts fail to parse; "[1,2]" parses but is no object, so it is dropped too.
TEST_F(ReportCopyTest, AnUnavailableOrMalformedReportBecomesAnObjectOfTheAddedKeys) {
  for (const std::string report : {"Connection report unavailable.", "[1,2]", "{\"a\":"}) {
    harness.tunnel->report = report;
    EXPECT_EQ(copy(), "{}") << report;
  }
  model->presentError(TovelError(TovelError::wrongShop));
  EXPECT_EQ(json::parse(copy()), (json{{"appLastRequestError", {{"domain", "TovelCore.TovelError"}, {"code", 19}}}}));
}

// The second call comes before the loop has run: the flag set by the first call itself turns it
// away.
TEST_F(ReportCopyTest, OneCopyAtATime) {
  model->copyConnectionReport();
  model->copyConnectionReport();
  EXPECT_TRUE(model->copyingReport());
  harness.runUntil([&] { return !model->copyingReport(); });
  harness.settle();
  EXPECT_EQ(harness.ui->clipboard.size(), 1u);
  EXPECT_EQ(std::count(harness.log->begin(), harness.log->end(), "tunnel.connectionReport"), 1);
}

}  // namespace
}  // namespace tovel
