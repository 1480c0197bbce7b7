/*
 * Pins the exact sentence shown for each kind of error, and what presenting an error does to the
 * model. The first test walks a range of core error codes, the second runs a table of platform,
 * shop and plain library errors, and the third passes errors to a started model through both
 * presentError() overloads. Expected sentences are spelled out here instead of being taken from
 * the shared texts, so a change of wording there fails until it is made here as well.
 */
#include "TovelApp/ShopView/ErrorSentences.h"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TovelApp/ShopView/ModelTexts.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/CancellationError.h"
#include "TovelMac/ShopAccess/ShopHTTPError.h"

namespace tovel {
namespace {

// Expected form for a core error without a sentence of its own, written independently of the
// prefix and suffix that the code under test joins.
std::string requestNotCompleted(std::string_view caseName) {
  return "This shop request could not be completed (" + std::string(caseName) + ").";
}

TEST(ErrorSentences, EveryCoreCaseHasItsSentence) {
  // Holds the six codes that have their own sentence. Giving another code one means adding it here
  // too, or the loop below will still expect the general form.
  const std::map<TovelErrorCode, std::string> fixed = {
      {TovelError::untrustedSite, "The shop fingerprint did not match. Confirm it with your administrator."},
      {TovelError::futureInvitation,
       "This computer and the shop host have different clocks. Enable automatic date and time on both, then "
       "refresh this request."},
      {TovelError::cleanupRequired,
       "Linux has not finished stopping the VPN. Copy the connection report so your administrator can check the "
       "cleanup step."},
      {TovelError::restartRequired, "Restart this computer to finish installing the VPN component, then connect again."},
      {TovelError::componentApprovalRequired,
       "Linux is still waiting for VPN approval. Approve the Halcyra Packet Tunnel service in the system's "
       "authentication prompt, then choose Set up VPN again."},
      {TovelError::componentActivationTimedOut,
       "Linux did not finish setting up the VPN component. Try Set up VPN again; if it repeats, copy the connection "
       "report."},
  };
  // Steps through the numeric values, both ends included, so it relies on the codes being
  // consecutive. A code added after componentActivationTimedOut is not visited until the upper
  // bound is moved.
  for (auto code = static_cast<std::int64_t>(TovelError::invalidConfiguration);
       code <= static_cast<std::int64_t>(TovelError::componentActivationTimedOut); ++code) {
    const TovelError error(static_cast<TovelErrorCode>(code));
    const auto special = fixed.find(error.errorCase());
    // A code found in the map must give its fixed sentence; the others must give the general one
    // around their raw value.
    const auto expected = special != fixed.end() ? special->second : requestNotCompleted(error.rawValue());
    EXPECT_EQ(errorSentence(error), expected) << error.rawValue();
  }
  // The loop takes the expected name from rawValue(), as the code under test does, so a wrong name
  // would pass there. This line checks one name against a literal.
  EXPECT_EQ(errorSentence(TovelError(TovelError::unsafeStorage)), requestNotCompleted("unsafeStorage"));
}

TEST(ErrorSentences, PlatformAndShopErrorsByTheirRules) {
  // Written out in full so that the test also pins the domain the code assembles from the
  // application prefix and ".handoff".
  const std::string handoff = "com.halcyra.tovel.handoff";
  // The shared pointer keeps each error's real type behind a common base. Storing std::exception
  // by value would slice the error, and the casts in errorSentence() would then find nothing. It
  // can also be copied, which filling the vector from a braced list requires.
  struct Case {
    std::string what;
    std::shared_ptr<std::exception> error;
    std::string sentence;
  };
  // Several rows are there for contrast. Within the activation domain code 3 has its own sentence
  // and 4 does not; within NEVPNErrorDomain codes 8 to 12 have one while 3 and 7 fall through to
  // the report code. The last rows check the fallback: an unlisted domain keeps its number, 77,
  // under "other", whereas a cancellation and a runtime_error both become "other, 1".
  const std::vector<Case> cases = {
      {"activation refused for the install location",
       std::make_shared<PlatformError>("OSSystemExtensionErrorDomain", 3),
       "Quit Halcyra Tovel, install it from its package and open that installed copy, then try again."},
      {"another activation refusal", std::make_shared<PlatformError>("OSSystemExtensionErrorDomain", 4),
       "The VPN could not connect (OSSystemExtensionErrorDomain, 4). Copy the connection report for the "
       "administrator."},
      {"the key hand-over", std::make_shared<PlatformError>(handoff, 2),
       "The Linux VPN component could not unlock this connection. Try Connect again; if it repeats, copy the "
       "connection report for the administrator."},
      {"the tunnel service's socket refusing this account", std::make_shared<PlatformError>("NEVPNErrorDomain", 9),
       "Your account may not use the Linux VPN component. Ask an administrator to add you to the group "
       "halcyra-tovel, then log out and back in so that it counts."},
      {"another refusal of the tunnel service", std::make_shared<PlatformError>("NEVPNErrorDomain", 3),
       "The VPN could not connect (NEVPNErrorDomain, 3). Copy the connection report for the administrator."},
      {"a shop's refusal", std::make_shared<ShopHTTPError>(ShopHTTPError::rejected("That password is not right.")),
       "That password is not right."},
      {"an unavailable shop", std::make_shared<ShopHTTPError>(ShopHTTPError::unavailable()),
       "This shop is unavailable. Check its connection and try again."},
      {"an unexpected reply", std::make_shared<ShopHTTPError>(ShopHTTPError::invalidResponse()),
       "This shop returned an unexpected response."},
      {"a start refused for want of the service's group", std::make_shared<PlatformError>("NEVPNErrorDomain", 8),
       "Starting a VPN on this computer needs membership of the group halcyra-tovel. If you were added to it "
       "recently, log out and log in again so that it counts, then try again."},
      {"the service turning away an account over its share of connections",
       std::make_shared<PlatformError>("NEVPNErrorDomain", 10),
       "Your account already holds every connection it may open to the Linux VPN component. Quit Halcyra Tovel in "
       "your other sessions on this computer, then try again."},
      {"the service turning away a caller while the shared connections are taken",
       std::make_shared<PlatformError>("NEVPNErrorDomain", 11),
       "The Linux VPN component is serving as many connections as it can. Try again in a moment; if it repeats, ask "
       "an administrator to check it."},
      {"the service turning away a caller whose account it cannot tell",
       std::make_shared<PlatformError>("NEVPNErrorDomain", 12),
       "The Linux VPN component could not tell which account this connection came from. Try again; if it repeats, "
       "copy the connection report for the administrator."},
      {"another refusal of the service", std::make_shared<PlatformError>("NEVPNErrorDomain", 7),
       "The VPN could not connect (NEVPNErrorDomain, 7). Copy the connection report for the administrator."},
      {"a URL loading time-out", std::make_shared<PlatformError>("NSURLErrorDomain", -1001),
       "The VPN could not connect (NSURLErrorDomain, -1001). Copy the connection report for the administrator."},
      {"a domain off the allow-list", std::make_shared<PlatformError>("org.example.Mystery", 77),
       "The VPN could not connect (other, 77). Copy the connection report for the administrator."},
      {"a cancellation", std::make_shared<CancellationError>(),
       "The VPN could not connect (other, 1). Copy the connection report for the administrator."},
      {"a plain library error", std::make_shared<std::runtime_error>("boom"),
       "The VPN could not connect (other, 1). Copy the connection report for the administrator."},
  };
  // The row's description is printed on a mismatch, and since EXPECT_EQ does not stop the test,
  // the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(errorSentence(*c.error), c.sentence) << c.what;
}

// Uses one model for three errors in a row, so each check of the code also shows that the newer
// error replaced the older one.
TEST(ErrorSentences, PresentingRecordsTheCodeAndTouchesOnlyTheErrorLine) {
  testsupport::ModelHarness harness;
  // Set before start(), so the model has this value from the beginning.
  harness.tunnel->signedBuild = false;
  auto model = harness.start();
  model->presentError(TovelError(TovelError::untrustedSite));
  EXPECT_EQ(model->error(), "The shop fingerprint did not match. Confirm it with your administrator.");
  // The outer parentheses keep the comma inside the braces from being read as a separator between
  // macro arguments.
  EXPECT_EQ(model->lastRequestError(), (ConnectionErrorCode{"TovelCore.TovelError", 2}));
  // Goes through the overload that takes an exception pointer, which must rethrow to reach the
  // same result: domain and code arrive unchanged.
  model->presentError(std::make_exception_ptr(PlatformError("NSURLErrorDomain", -1009)));
  EXPECT_EQ(model->lastRequestError(), (ConnectionErrorCode{"NSURLErrorDomain", -1009}));
  // An int is not a std::exception, so it lands in the catch-all branch and is recorded as "other"
  // with code 1.
  model->presentError(std::make_exception_ptr(42));
  EXPECT_EQ(model->lastRequestError(), (ConnectionErrorCode{"other", 1}));
  // After three errors the model is still not busy, has no notice and keeps its usual busy
  // message, so presenting an error has not disturbed these.
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->notice());
  EXPECT_EQ(model->busyMessage(), texts::workingWithShop);
}

}  // namespace
}  // namespace tovel
