// The introduction client's calls against the test shop on loopback: what a reply must be
// to be taken, the origin rule, the request limit and proxies from the environment.
#include "host/internal/traversal/IntroductionClient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/internal/traversal/testing/ShopSigner.h"
#include "host/testing/PythonServers.h"
#include "host/testing/ScopedEnv.h"
#include "host/testing/TestPki.h"
#include "host/testing/TestShop.h"

namespace engine::traversal {
namespace {

using namespace std::chrono_literals;
using engine::testing::ScopedEnv;
using nlohmann::json;

// The one error these tests expect from a refused origin, a refused reply, a forged token or a
// request that ran out of time.
constexpr auto unavailable = common::errors::shopIntroductionUnavailable;

// The suite gives this value to the shop as its known identity, and the tests pass it to Start, so
// a change here reaches both sides. The purpose and invitationID stay empty and are left out of
// the encoded JSON, which leaves eight keys.
IntroductionIdentity identityForTests() {
  IntroductionIdentity identity;
  identity.siteID = "6f1c2a9e-3b7d-4e10-9a55-0c2d8e7f4b31";
  identity.deviceID = "0b5d6c7e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
  identity.memberID = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
  identity.publicKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  identity.hostKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  identity.peerAddress = "10.66.0.2";
  identity.httpsOrigin = "https://shop.example.com:3443";
  identity.destination = "10.66.0.1";
  return identity;
}

class IntroductionClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new engine::testing::TestPki({"127.0.0.1"});
    engine::testing::TestShopSettings settings;
    settings.address = "127.0.0.1";
    settings.certificate = pki_->leafPem();
    settings.key = pki_->leafKey();
    settings.rootSeedHex = engine::testing::ShopSigner().seedHex();
    settings.hostPrivateKeyBase64 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
    settings.wireguardAddress = "127.0.0.1";
    settings.wireguardPort = 9;
    // The identity passes through the engine's own encoder before the shop gets it, so its key
    // names and omitted keys follow jsonFields and need no second spelling here.
    settings.identities = json::array({json::parse(*common::EncodeJSON(identityForTests()))});
    shop_ = new engine::testing::TestShop(settings);
  }
  static void TearDownTestSuite() {
    delete shop_;
    delete pki_;
  }

  void SetUp() override {
    ASSERT_TRUE(shop_->ready()) << shop_->log();
    // Faults live in the shared shop, so those of the test before are cleared before each body
    // runs.
    shop_->setFaults(json::object());
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(shop_->port()); }
  std::shared_ptr<IntroductionClient> client(IntroductionTimings timings = {}) {
    // A refused origin records a failure and yields null, so a test that must not run on without a
    // client asserts on the pointer first.
    auto made = IntroductionClient::newIntroductionClient(origin(), timings);
    EXPECT_TRUE(made);
    return made ? made.value() : nullptr;
  }

  static inline engine::testing::TestPki* pki_ = nullptr;
  static inline engine::testing::TestShop* shop_ = nullptr;
  // Initialised as the fixture is constructed, after SetUpTestSuite has made pki_ and before a
  // test body can build a client. Constructing it earlier would dereference a null pki_.
  ScopedEnv caFile_{"SSL_CERT_FILE", pki_->caPem().c_str()};
  engine::testing::WithoutProxies withoutProxies_;
};

// Each row changes one thing about the start reply. The size bound is tested on both sides, 131072
// bytes taken and 131073 refused. For the expiry, 95 seconds is taken and 97 refused; 96 has no
// row because its result would depend on where in a second the check falls.
TEST_F(IntroductionClientTest, AStartReplyIsTakenOnlyWhenItKeepsEveryRule) {
  struct Case {
    json faults;
    bool taken;
    const char* why;
  } cases[] = {
      {json::object(), true, "a plain ticket"},
      {{{"ticket-seconds", 95}}, true, "95 seconds ahead"},
      // The shop's whole second can be one behind the client's when it checks, so the
      // first ticket refused for certain is 97 seconds ahead of the shop's clock.
      {{{"ticket-seconds", 97}}, false, "97 seconds ahead"},
      {{{"ticket-seconds", 0}}, false, "expiring now"},
      {{{"upper-case-request-id", true}}, false, "an upper-case requestID"},
      {{{"start-status", 201}}, false, "status 201"},
      {{{"start-status", 500}}, false, "status 500"},
      {{{"start-redirect", true}}, false, "a redirect"},
      {{{"start-not-json", true}}, false, "no JSON"},
      {{{"start-reply-bytes", 131072}}, true, "a reply of 131072 bytes, an ignored key among them"},
      {{{"start-reply-bytes", 131073}}, false, "a reply of 131073 bytes"},
  };
  const auto introductions = client();
  ASSERT_TRUE(introductions);
  // One client runs through all the rows, so the refusals in between must not keep it from taking
  // the 131072-byte reply near the end.
  for (const auto& c : cases) {
    shop_->setFaults(c.faults);
    const auto ticket = introductions->Start(common::Context::background(), identityForTests());
    EXPECT_EQ(ticket.ok(), c.taken) << c.why;
    if (!ticket) {
      EXPECT_EQ(ticket.error(), unavailable) << c.why;
    }
  }
}

TEST_F(IntroductionClientTest, PollsAndClosesNameTheTicketTheyBelongTo) {
  const auto introductions = client();
  auto ticket = introductions->Start(common::Context::background(), identityForTests());
  ASSERT_TRUE(ticket);
  const auto state = introductions->Poll(common::Context::background(), ticket.value());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, "challenged");
  // No proof has been sent yet, so the state carries the challenge and no offer.
  ASSERT_TRUE(state->challenge);
  EXPECT_FALSE(state->offer);

  auto forged = ticket.value();
  // Swapping only the first character keeps the length and is sure to change the token: 'A'
  // becomes 'B' and anything else becomes 'A'.
  forged.token[0] = forged.token[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(introductions->Poll(common::Context::background(), forged).error(), unavailable);

  introductions->Close(ticket.value());
  // Polling a closed ticket succeeds and reports the phase "closed"; a caller has to read the
  // phase and cannot wait for an error.
  const auto closed = introductions->Poll(common::Context::background(), ticket.value());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->phase, "closed");
  const auto events = shop_->latestIntroduction();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "poll");
  // The poll after the close is the last event, so the close is the one before it. Its "known"
  // flag shows that the shop matched the requestID and token to a ticket.
  EXPECT_EQ(events[events.size() - 2]["event"], "close");
  EXPECT_EQ(events[events.size() - 2]["known"], true);
}

TEST_F(IntroductionClientTest, EachRequestEndsAtTheRequestLimitAndCloseAtItsOwn) {
  shop_->setFaults({{"hold-poll-seconds", 5}});
  // The longest of these timings is 2 seconds and the shop holds the poll for 5, so a poll that
  // fails within 3 seconds was ended by the client and not by an answer.
  const auto introductions = client(IntroductionTimings{500ms, 2000ms, 250ms});
  auto ticket = introductions->Start(common::Context::background(), identityForTests());
  ASSERT_TRUE(ticket);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(introductions->Poll(common::Context::background(), ticket.value()).error(), unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  introductions->Close(ticket.value());
}

// No request follows, so the rows test only whether the factory takes the text. A port and a
// bracketed IPv6 address pass; a lone trailing slash, an empty query, user information or an
// upper-case scheme does not.
TEST_F(IntroductionClientTest, OnlyACanonicalHttpsOriginMakesAClient) {
  struct Case {
    std::string origin;
    bool made;
  } cases[] = {
      {"https://coordination.example", true},
      {"https://coordination.example:8443", true},
      {"https://[fd00::1]:8443", true},
      {"https://coordination.example/", false},
      {"https://coordination.example/v1", false},
      {"https://coordination.example?", false},
      {"https://coordination.example#top", false},
      {"https://user@coordination.example", false},
      {"http://coordination.example", false},
      {"HTTPS://coordination.example", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto made = IntroductionClient::newIntroductionClient(c.origin);
    EXPECT_EQ(made.ok(), c.made) << c.origin;
    if (!made) {
      EXPECT_EQ(made.error(), unavailable) << c.origin;
    }
  }
}

TEST_F(IntroductionClientTest, AProxyFromTheEnvironmentCarriesTheCalls) {
  engine::testing::ConnectProxy proxy;
  ASSERT_TRUE(proxy.ready());
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Set before client() is called, so the variable is in place whether it is read when the client
  // is made or when a request is sent.
  ScopedEnv viaProxy("https_proxy", proxyUrl.c_str());
  const auto introductions = client();
  auto ticket = introductions->Start(common::Context::background(), identityForTests());
  ASSERT_TRUE(ticket);
  introductions->Close(ticket.value());
  // The shop can also be reached directly, so a good ticket alone would not show that the proxy
  // was used. The proxy's log has to name the shop's address and port.
  EXPECT_NE(proxy.log().find("127.0.0.1:" + std::to_string(shop_->port())), std::string::npos) << proxy.log();
}

}  // namespace
}  // namespace engine::traversal
