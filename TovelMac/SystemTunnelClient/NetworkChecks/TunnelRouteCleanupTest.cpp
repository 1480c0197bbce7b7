/*
 * Checks routesCleared with a fake in place of the platform's route check. The fake notes its
 * arguments in the global asked and returns the answer set there, because RouteCheck is a plain
 * function pointer and cannot carry state of its own; SetUp resets that global before each test.
 * One test covers the arguments and the three kinds of answer, the other shows that bad addresses
 * stop before the fake is called.
 */
#include "TovelMac/SystemTunnelClient/NetworkChecks/TunnelRouteCleanup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestPairing.h"

namespace tovel {
namespace {

// What the fake check was asked, and what it answers.
struct Asked {
  int calls = 0;
  std::string destination;
  std::string address;
  std::string prefix;
  int answer = 0;
};
Asked asked;

int fakeCheck(const char* destination, const char* address, const char* prefix) {
  ++asked.calls;
  asked.destination = destination;
  asked.address = address;
  asked.prefix = prefix;
  return asked.answer;
}

class TunnelRouteCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { asked = {}; }
  PairedSite site_ = testsupport::TestPairing().approvedSite();
};

TEST_F(TunnelRouteCleanupTest, AsksForTheSitesTwoAddressesThroughUtunAndReadsTheAnswer) {
  asked.answer = 0;
  EXPECT_TRUE(TunnelRouteCleanup::routesCleared(site_, fakeCheck));
  EXPECT_EQ(asked.destination, site_.configuration.destination);
  EXPECT_EQ(asked.address, site_.configuration.clientAddress);
  EXPECT_EQ(asked.prefix, "utun");

  asked.answer = 1;
  EXPECT_FALSE(TunnelRouteCleanup::routesCleared(site_, fakeCheck));
  // Stands for any number other than 0 and 1, which the switch sends to its default.
  asked.answer = -1;
  EXPECT_TOVEL_ERROR(TunnelRouteCleanup::routesCleared(site_, fakeCheck), TovelError::cleanupRequired);
  EXPECT_EQ(asked.calls, 3);
}

TEST_F(TunnelRouteCleanupTest, AnAddressThatIsNoIPLiteralFailsBeforeTheSystemIsAsked) {
  for (const std::string& bad : std::vector<std::string>{"10.20.0.0/24", "shop.example", "", std::string("10.20.0.1\0x", 11)}) {
    auto destinationBad = site_;
    // Only one address is bad at a time, so each of the two parses is shown to refuse by itself.
    destinationBad.configuration.destination = bad;
    EXPECT_TOVEL_ERROR(TunnelRouteCleanup::routesCleared(destinationBad, fakeCheck), TovelError::invalidConfiguration);
    auto addressBad = site_;
    addressBad.configuration.clientAddress = bad;
    EXPECT_TOVEL_ERROR(TunnelRouteCleanup::routesCleared(addressBad, fakeCheck), TovelError::invalidConfiguration);
  }
  EXPECT_EQ(asked.calls, 0);
}

}  // namespace
}  // namespace tovel
