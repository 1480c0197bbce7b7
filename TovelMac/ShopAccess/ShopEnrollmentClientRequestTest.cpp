// The transfers that the shop API client builds, without a network: path, headers
// and time-outs as the shop would receive them.

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "TovelCore/testing/TestShop.h"
#include "TovelMac/ShopAccess/ShopEnrollmentClient.h"
#include "common/Digest.h"
#include "host/testing/TestPki.h"

namespace tovel {
namespace {

using namespace std::chrono_literals;
using engine::testing::TestPki;

// One certificate authority serves all tests of this process, since making its keys anew each time
// would only cost time. The issuer's digest is taken from the very bytes stored beside it, and the
// leaf's digest from the certificate, so the setup is consistent and ShopTrust can be built from
// it.
ShopBootstrap pinnedSetup() {
  static const TestPki pki({"shop.halcyra.test"});
  auto setup = testsupport::TestShop().bootstrap();
  setup.issuerCA = halcyra::toBytes(TestPki::readFile(pki.caPem()));
  setup.issuerSHA256 = halcyra::sha256LowerHex(setup.issuerCA);
  setup.leafSHA256 = TestPki::sha256OfCertificate(pki.leafPem());
  return setup;
}

// Gives the first field of that exact spelling. No value means the header is absent, which the
// tests tell apart from one that is present but empty.
std::optional<std::string> field(const HttpsRequest& request, const std::string& name) {
  for (const auto& entry : request.fields) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// Covers both edges and the values that ordinary comparisons mishandle: NaN must end at 1 second
// and infinity at 15, while no value at all keeps 60.
TEST(ShopEnrollmentClientRequest, TimeOutsAreBoundedToOneToFifteenSeconds) {
  const auto client = ShopEnrollmentClient::make(pinnedSetup());
  struct Case {
    std::optional<double> given;
    co::Duration expected;
  } cases[] = {
      {std::nullopt, 60s}, {0.2, 1s},   {0.0, 1s},   {-5.0, 1s}, {3.0, 3s},
      {40.0, 15s},         {15.0, 15s}, {std::numeric_limits<double>::quiet_NaN(), 1s},
      {std::numeric_limits<double>::infinity(), 15s},
  };
  for (const auto& c : cases) {
    const auto request = client->request("/api/config", std::nullopt, std::nullopt, c.given);
    // Has to stop the test here, because the next line reads the value.
    ASSERT_TRUE(request.idleTimeout.has_value());
    EXPECT_EQ(*request.idleTimeout, c.expected) << (c.given ? std::to_string(*c.given) : "none");
  }
}

TEST(ShopEnrollmentClientRequest, OnlyPathsUnderTheApiPrefixAreBuilt) {
  const auto client = ShopEnrollmentClient::make(pinnedSetup());
  // Near misses on purpose: the prefix without its final slash, without its first one, with a
  // letter in place of the slash, in capitals, empty, and another interface altogether.
  for (const char* path : {"/api", "api/config", "/apiconfig", "/API/config", "", "/v3/enrollment/start"}) {
    try {
      (void)client->request(path, std::nullopt, std::nullopt, std::nullopt);
      // Reached only when request() did not throw.
      ADD_FAILURE() << path;
    } catch (const ShopHTTPError& error) {
      EXPECT_EQ(error.errorCase(), ShopHTTPError::Case::invalidResponse) << path;
    }
  }
  const auto request = client->request("/api/tovel/devices/", std::nullopt, std::nullopt, std::nullopt);
  // Shows that the path follows the origin directly, with no slash added or lost.
  EXPECT_EQ(request.url, "https://shop.halcyra.test/api/tovel/devices/");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.maxBodyBytes, ShopEnrollmentClient::maximumReplySize);
}

TEST(ShopEnrollmentClientRequest, ABodyMakesAJsonPostAndACookieIsSentAsGiven) {
  const auto client = ShopEnrollmentClient::make(pinnedSetup());
  const auto post = client->request("/api/auth/login", ShopEnrollmentClient::Body{{"email", "a@b.test"}},
                                    std::string("__Host-halcyra_session=v"), std::nullopt);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(field(post, "Origin"), "https://shop.halcyra.test");
  EXPECT_EQ(field(post, "Content-Type"), "application/json");
  EXPECT_EQ(field(post, "Cookie"), "__Host-halcyra_session=v");
  // Nothing is known before a sign-in.
  EXPECT_EQ(field(post, "X-Halcyra-CSRF"), std::nullopt);
  EXPECT_EQ(field(post, "X-Halcyra-Account"), std::nullopt);
  ASSERT_TRUE(post.body.has_value());
  // Compares the whole text, so an additional key or changed spacing would show.
  EXPECT_EQ(std::string(post.body->begin(), post.body->end()), R"({"email":"a@b.test"})");

  // The counterpart without a body: Origin stays, while the content type and the body itself are
  // gone.
  const auto get = client->request("/api/config", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(field(get, "Origin"), "https://shop.halcyra.test");
  EXPECT_EQ(field(get, "Content-Type"), std::nullopt);
  EXPECT_EQ(field(get, "Cookie"), std::nullopt);
  EXPECT_FALSE(get.body.has_value());
}

}  // namespace
}  // namespace tovel
