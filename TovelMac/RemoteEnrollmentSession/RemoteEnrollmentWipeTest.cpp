// The password of an account request and the capability secret of a restored setup
// go back to the allocator only after they were overwritten.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TovelMac/RemoteEnrollmentSession/RemoteEnrollmentSessionTesting.h"
#include "TovelMac/RemoteEnrollmentSession/testing/FreedMemoryScan.h"

namespace tovel::remotesessiontest {
namespace {

namespace freedmemory = testsupport::freedmemory;

TEST(FreedMemoryScanTest, SeesATextThatWasReleasedUnwiped) {
  auto copy = std::make_unique<std::string>(40, '.');
  freedmemory::arm({"needle-in-freed-memory"});
  copy->replace(4, 22, "needle-in-freed-memory");
  copy.reset();
  EXPECT_EQ(freedmemory::disarm(), 1);
}

TEST_F(RemoteEnrollmentSessionTest, RestoringLeavesNoUnwipedCopyOfTheCapabilitySecretsText) {
  const std::string needle = TestRemoteInvitation::capabilitySecretText().substr(0, 24);
  freedmemory::arm({needle});
  const auto restored = RemoteEnrollmentSession::restore(registration, invitation.shop().trust(), services());
  EXPECT_EQ(freedmemory::disarm(), 0);
  EXPECT_EQ(restored->invitation().metadata, verified.metadata);
}

TEST_F(RemoteEnrollmentSessionTest, AnAccountRequestLeavesNoUnwipedCopyOfThePassword) {
  reachOnboarded("account-setup");
  // The shop's side keeps what it was sent; only the session's copies count.
  fake.onRequest([this](const FakeBootstrapEngine::Request& request) {
    const freedmemory::Pause shopSide;
    return onboarding.answer(request);
  });
  const std::string password = "Ivory-Lantern-42-over-the-Ridge";
  const std::string needle = password.substr(0, 16);
  freedmemory::arm({needle});
  submitAccepted(password);
  EXPECT_EQ(freedmemory::disarm(), 0);
  ASSERT_EQ(onboarding.calls("create").size(), 1u);
  EXPECT_EQ(onboarding.calls("create")[0].payload["password"], password);
}

}  // namespace
}  // namespace tovel::remotesessiontest
