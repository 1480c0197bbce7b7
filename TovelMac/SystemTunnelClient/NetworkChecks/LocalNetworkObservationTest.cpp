/*
 * Checks how an observation is built from a probe record, what unusable destinations give, and
 * which JSON is accepted. No case needs a particular network setup, since the destinations tried
 * are not dotted IPv4 addresses.
 */
#include "TovelMac/SystemTunnelClient/NetworkChecks/LocalNetworkObservation.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/testing/TestPairing.h"

namespace tovel {
namespace {

using json = nlohmann::json;

TEST(LocalNetworkObservation, CopiesTheProbesRecordAndReadsAnyNonZeroFlagAsTrue) {
  // The flags are 2 and 9, so a comparison with 1 in from would fail here; the four numbers all
  // differ, so a swapped pair shows.
  const auto observation = LocalNetworkObservation::from({2, 3, 4, 9, 5, 6});
  EXPECT_EQ(observation, (LocalNetworkObservation{true, 3, 4, true, 5, 6}));
  EXPECT_EQ(LocalNetworkObservation::from({}), LocalNetworkObservation{});
}

TEST(LocalNetworkObservation, ADestinationThatIsNoDottedIPv4AddressObservesNothing) {
  auto site = testsupport::TestPairing().approvedSite();
  for (const std::string& destination : std::vector<std::string>{"fd00::1", "10.20.0.0/24", "", std::string("10.20.0.1\0x", 11)}) {
    site.configuration.destination = destination;
    EXPECT_EQ(LocalNetworkObservation::observe(site), LocalNetworkObservation{}) << destination;
  }
}

TEST(LocalNetworkObservation, ItsJsonHasEveryFieldAndNeedsEveryOne) {
  const LocalNetworkObservation observation{true, 1, 1, false, 0, 4294967295u};
  const auto written = observation.toJson();
  EXPECT_EQ(written, json::parse(R"({"querySucceeded":true,"physicalIPv4Count":1,"onlinkMatches":1,)"
                                 R"("activeSelfAddress":false,"unspecifiedMaskFamilies":0,)"
                                 R"("selectedInterfaceIndex":4294967295})"));
  EXPECT_EQ(LocalNetworkObservation::fromJson(written), observation);

  for (const auto& [key, _] : written.items()) {
    auto missing = written;
    missing.erase(key);
    EXPECT_THROW(LocalNetworkObservation::fromJson(missing), DecodingError) << key;
  }
  // Each entry spoils one field: 4294967296 is one past the 32-bit range, and neither the number 1
  // nor the text "false" is taken as a boolean.
  const std::pair<const char*, json> refused[] = {
      {"selectedInterfaceIndex", 4294967296LL}, {"onlinkMatches", -1},   {"physicalIPv4Count", "1"},
      {"querySucceeded", 1},                    {"activeSelfAddress", "false"}, {"unspecifiedMaskFamilies", 1.5},
  };
  for (const auto& [key, value] : refused) {
    auto changed = written;
    changed[key] = value;
    EXPECT_THROW(LocalNetworkObservation::fromJson(changed), DecodingError) << key << " " << value;
  }
}

}  // namespace
}  // namespace tovel
