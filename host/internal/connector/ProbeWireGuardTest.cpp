/*
 * Drives probes against a running WireGuard shop, with every test run once over IPv4 and once over
 * IPv6. The suite starts one shop and shares it; where network namespaces are unavailable none is
 * started and the tests skip themselves. A test chooses a site, builds its own probe and sends
 * onboarding requests through it. The shop echoes what it received as JSON, or behaves as the
 * "reply" field of the body asks. The last tests cancel requests or close probes while work is in
 * flight and check that it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>

#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "host/testing/ScopedEnv.h"
#include "host/testing/TcpServer.h"

#include "host/internal/connector/OnboardingRequest.h"
#include "host/internal/connector/Probe.h"
#include "host/internal/connector/testing/WireGuardShop.h"

namespace engine::connector {
namespace {

using namespace std::chrono_literals;
using common::Context;
using testing::WireGuardShop;

// The name also becomes the suffix of the test names, where GoogleTest accepts only letters,
// digits and underscores.
struct Family {
  const char* name;
  const char* destination;
  const char* client;
};
// GoogleTest finds this overload by argument type and prints the family's name in messages instead
// of its raw bytes.
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }
constexpr Family ipv4{"IPv4", "10.203.0.1", "10.203.0.2"};
constexpr Family ipv6{"IPv6", "fd00:203::1", "fd00:203::2"};

using engine::testing::ScopedEnv;

// One shop for the whole suite; every test makes its own probes.
class ProbeWireGuardTest : public ::testing::TestWithParam<Family> {
 protected:
  static void SetUpTestSuite() {
    if (engine::testing::netnsUnavailableReason()) return;
    shop = new WireGuardShop();
    // Only recorded here; SetUp then fails each test if the shop did not start.
    started = shop->start();
  }
  static void TearDownTestSuite() {
    // Also runs when no shop was made; deleting a null pointer does nothing.
    delete shop;
    shop = nullptr;
  }
  void SetUp() override {
    // Must come before the assertion, because `started` is still false when namespaces are missing
    // and the test would fail instead of being skipped.
    if (auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(started);
  }

  // No bundle and an empty bundle are different requests: nullopt leaves the choice to the shop,
  // while an empty string leads to the platform roots.
  WireGuardShop::Site site(const std::string& origin = WireGuardShop::origin,
                           std::optional<std::string> bundle = std::nullopt, std::string pin = {}) {
    return shop->site(GetParam().destination, origin, std::move(bundle), std::move(pin));
  }
  // ASSERT macros need a function returning void, so a failed build is recorded here and returned
  // as null; callers assert on the pointer before using it.
  std::unique_ptr<Probe> probe(const WireGuardShop::Site& chosen) {
    auto built = shop->probe(chosen, GetParam().client);
    EXPECT_TRUE(built) << built.error();
    return built ? std::move(built).value() : nullptr;
  }
  // Blocks until the request ends, so tests that act in the middle of a request run it through
  // std::async.
  static common::Result<OnboardingReply> send(Probe& probe, const std::string& path, const std::string& body = {},
                                              const Context& context = Context::background()) {
    return sendOnboardingRequest(context, probe.client(), probe.site().config.httpsOrigin, path,
                                 halcyra::asBytes(body));
  }

  static WireGuardShop* shop;
  static bool started;
};

WireGuardShop* ProbeWireGuardTest::shop = nullptr;
bool ProbeWireGuardTest::started = false;

TEST_P(ProbeWireGuardTest, GetAndPostReachTheShopThroughWireGuard) {
  auto probe = this->probe(site());
  ASSERT_NE(probe, nullptr);
  auto health = send(*probe, "/api/onboarding/health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
  auto seen = nlohmann::json::parse(health->body);
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["contentType"], "application/json");  // GET included

  auto status = send(*probe, "/api/onboarding/status", R"({"device":"a"})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200);
  seen = nlohmann::json::parse(status->body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["path"], "/api/onboarding/status");
  EXPECT_EQ(seen["contentType"], "application/json");
  EXPECT_EQ(seen["body"], R"({"device":"a"})");
  // Replies have come back through the tunnel by now, so the handshake must show in the device's
  // status.
  EXPECT_TRUE(probe->HandshakeVerified());
}

TEST_P(ProbeWireGuardTest, TrustFollowsTheSetupsBundleAndPin) {
  const std::string shopCa = engine::testing::TestPki::readFile(shop->pki.caPem());
  struct Case {
    const char* name;
    std::string origin;
    std::optional<std::string> bundle;
    std::string pin;
    const char* certFile;
    bool passes;
  };
  // Each refused case leaves one check to do the refusing. "wrong leaf pin" has a good chain and a
  // bad pin, "foreign issuer" the reverse. The last three repeat this with the platform roots:
  // chain and pin good, chain bad, pin bad.
  const Case cases[] = {
      {"shop bundle and pin", WireGuardShop::origin, std::nullopt, {}, nullptr, true},
      {"wrong leaf pin", WireGuardShop::origin, std::nullopt, shop->foreignLeafSHA256, nullptr, false},
      // The pin names the foreign leaf, so only the chain can refuse it.
      {"foreign issuer", WireGuardShop::foreignOrigin, std::nullopt, shop->foreignLeafSHA256, nullptr, false},
      {"empty bundle, platform roots trust the shop CA", WireGuardShop::origin, "", {}, "@shop", true},
      {"empty bundle, platform roots without it", WireGuardShop::origin, "", {}, "/nonexistent/ca.pem", false},
      {"empty bundle still needs the pin", WireGuardShop::origin, "", shop->foreignLeafSHA256, "@shop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases with a bundle of their own get a path that does not exist, so they cannot pass by way
    // of the platform roots. "@shop" stands for the path of the shop's CA file.
    const std::string certFile =
        c.certFile == nullptr ? "/nonexistent/ca.pem" : (std::string(c.certFile) == "@shop" ? shop->pki.caPem()
                                                                                             : c.certFile);
    ScopedEnv file("SSL_CERT_FILE", certFile.c_str());
    // The certificate directory is a second source of platform roots; left alone, the machine's
    // own roots could take part. Both settings last until the reply is in.
    ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
    auto probe = this->probe(site(c.origin, c.bundle, c.pin));
    ASSERT_NE(probe, nullptr);
    auto reply = send(*probe, "/api/onboarding/health");
    if (c.passes) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 200);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), common::errors::employeeServiceUnavailable);
    }
  }
}

TEST_P(ProbeWireGuardTest, RepliesMustBeCleanJsonWithinTheCap) {
  auto probe = this->probe(site());
  ASSERT_NE(probe, nullptr);
  struct Case {
    const char* reply;
    bool passes;
    long status;
    std::size_t size;
  };
  // The size cases bracket the limit: 32768 bytes pass and 32769 fail. An empty body passes too,
  // and a 404 comes back as a normal reply, since the status is not judged.
  const Case cases[] = {
      {"cookie", false, 0, 0},
      {"text", false, 0, 0},
      {"size:32769", false, 0, 0},
      {"size:32768", true, 200, 32768},
      {"size:0", true, 200, 0},
      {"status:404", true, 404, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto reply = send(*probe, "/api/onboarding/challenge", std::string(R"({"reply":")") + c.reply + R"("})");
    if (!c.passes) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), common::errors::employeeServiceUnavailable);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body.size(), c.size);
  }
}

TEST_P(ProbeWireGuardTest, CancellingARequestInFlightEndsItWithinASecond) {
  auto probe = this->probe(site());
  ASSERT_NE(probe, nullptr);
  // Brings the tunnel up beforehand, so the wait below measures the slow reply and not a WireGuard
  // handshake.
  ASSERT_TRUE(send(*probe, "/api/onboarding/health"));  // the tunnel is up
  auto context = Context::background().withCancel();
  auto reply = std::async(std::launch::async,
                          [&] { return send(*probe, "/api/onboarding/status", R"({"reply":"slow"})", context); });
  // A timeout is the wanted result: it shows that the request is still in flight when it is
  // cancelled.
  ASSERT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  // Read before the cancel, so the measured span can only be longer than the real one. The
  // 5-second wait is a looser bound for a request that ends late; the 1-second check is the actual
  // requirement.
  const auto cancelledAt = std::chrono::steady_clock::now();
  context.cancel();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  EXPECT_FALSE(reply.get());
  // The probe goes on serving.
  EXPECT_TRUE(send(*probe, "/api/onboarding/health"));
}

TEST_P(ProbeWireGuardTest, ClosingTheProbeEndsRequestsInFlightAndLater) {
  auto probe = this->probe(site());
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(send(*probe, "/api/onboarding/health"));
  auto reply = std::async(std::launch::async, [&] { return send(*probe, "/api/onboarding/status", R"({"reply":"slow"})"); });
  ASSERT_EQ(reply.wait_for(300ms), std::future_status::timeout);
  // Called while another thread is inside send, which relies on the probe being thread-safe.
  probe->Close();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reply.get());
  // A closed probe stays closed: a new request fails instead of bringing the tunnel back.
  EXPECT_FALSE(send(*probe, "/api/onboarding/health"));
}

// A connection the probe leaves behind must end at the shop too: a server that never
// hears of it keeps waiting on it (one waiting in a TLS handshake serves nobody else).
TEST_P(ProbeWireGuardTest, ClosingTheProbeEndsItsConnectionsAtTheShop) {
  // In the second round the user has closed the connection just before the probe goes, so the shop
  // must still learn of that close although the tunnel is being shut down.
  for (bool closedByItsUser : {false, true}) {
    SCOPED_TRACE(closedByItsUser ? "closed by its user first" : "still open");
    // A promise can be fulfilled only once, so each round needs new ones.
    std::promise<void> accepted;
    std::promise<void> ended;
    engine::testing::TcpServer server(shop->ns, GetParam().destination, 7001, [&](int fd) {
      accepted.set_value();
      char byte;
      // Ends on 0 for an orderly close and on -1 for a reset; either way the shop has learned that
      // the connection is over.
      while (recv(fd, &byte, 1, 0) > 0) {
      }
      ended.set_value();
    });
    ASSERT_TRUE(server.listening());
    auto probe = this->probe(site());
    ASSERT_NE(probe, nullptr);
    // Dials on the stack directly, without TLS or HTTP, so that the test holds the bare connection
    // itself.
    auto connection =
        probe->network()->dial(Context::background(), *common::IPAddress::parse(GetParam().destination), 7001);
    ASSERT_TRUE(connection) << connection.error();
    // Without this wait the probe could close before the shop had a connection to lose.
    accepted.get_future().wait();
    if (closedByItsUser) (*connection)->close();
    probe->Close();
    // Sent before Close returns; the bound only ends a test that would hang.
    EXPECT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ProbeWireGuardTest, ::testing::Values(ipv4, ipv6),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace engine::connector
