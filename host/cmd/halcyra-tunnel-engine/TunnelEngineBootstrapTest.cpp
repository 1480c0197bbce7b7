// The bootstrap client and the coordinated tunnel through the C header only, against the
// test shop in a namespace: its coordination service, relay and onboarding interface,
// and wireguard-go as its host.
#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "host/testing/BootstrapShopWorld.h"
#include "host/testing/SharedWorldTest.h"

namespace {

using namespace std::chrono_literals;
using engine::testing::BootstrapShopWorld;
using nlohmann::json;
using nlohmann::ordered_json;

// Owns a string the C header returned: it was allocated for the caller, so the destructor frees it
// with std::free. Copies are deleted because two owners would free the same pointer twice. A null
// result reads as "<null>", which is not JSON, so parsed() throws on it instead of passing for an
// empty reply.
struct Text {
  explicit Text(char* text) : value(text) {}
  ~Text() { std::free(value); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  char* value;
  std::string str() const { return value ? value : "<null>"; }
  json parsed() const { return json::parse(str()); }
};

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Builds the refusal as exact text, status first and then the word, because the tests compare it
// byte for byte with requestText(). failure("x") gives {"status":0,"error":"x"}.
std::string failure(const char* word) { return std::string(R"({"status":0,"error":")") + word + R"("})"; }

// Runs each test against the shop world of the shared base. The shop's event list can hold entries
// from before the test, so SetUp() notes its length and seen() reads from there on. start() and
// startTunnel() note the handles they were given, and TearDown() stops them so that the next test
// finds the engine free: it refuses a second start while something runs.
class TunnelEngineBootstrap : public engine::testing::SharedWorldTest<BootstrapShopWorld> {
 protected:
  void SetUp() override {
    SharedWorldTest::SetUp();
    // A skip or a fatal failure in the base SetUp() only returns to this point, so the world must
    // not be used until both are ruled out.
    if (IsSkipped() || HasFatalFailure()) return;
    eventsBefore_ = world().shop->events().size();
  }
  void TearDown() override {
    // A handle that a test stopped itself is still listed here and is stopped a second time, so
    // stopping an ended handle has to stay harmless.
    for (const int32_t handle : bootstraps_) zqBootstrapStop(handle);
    for (const int32_t handle : tunnels_) zqTunnelStop(handle);
  }

  // A start in the device's namespace, stopped at the end of the test.
  int32_t start(const std::string& configuration) {
    const auto& key = world().setupKey;
    const int32_t handle = world().inside([&] {
      return zqBootstrapStart(configuration.c_str(), key.data(), static_cast<int32_t>(key.size()));
    });
    // Only positive results are handles. Zero and the negative codes go back to the test as they
    // are and leave nothing to stop.
    if (handle > 0) bootstraps_.push_back(handle);
    return handle;
  }
  int32_t start() { return start(world().configuration(unixNow())); }
  // Starts a coordinated tunnel on a fresh TUN device. The result -100 means that the device could
  // not be opened; it differs from the codes the tests expect, -1 and -2, so a setup problem
  // cannot pass for a refusal. The descriptor is closed here whatever the start returned, because
  // the engine runs on its own duplicate.
  int32_t startTunnel(const std::string& settings, const std::string& coordination) {
    const int fd = world().openTunnelDevice();
    if (fd < 0) return -100;
    const int32_t handle = world().inside(
        [&] { return zqTunnelStartCoordinated(settings.c_str(), fd, coordination.c_str()); });
    ::close(fd);
    if (handle > 0) tunnels_.push_back(handle);
    return handle;
  }

  static json stats(int32_t handle) { return Text(zqBootstrapStats(handle)).parsed(); }
  // Readiness: the transport reports the word (the shop answers within the wait).
  static bool waitForTransport(int32_t handle, const std::string& word) {
    return engine::testing::eventually([&] { return stats(handle)["transportState"] == word; }, 60s);
  }
  // The reply's text as the engine wrote it.
  static std::string requestText(int32_t handle, const std::string& path, const std::string& body = {}) {
    // An empty string still gives a non-null pointer, here with length 0. The null pointer is a
    // case of its own, tried in RepliesPassOnlyWithTheirChecks.
    return Text(zqBootstrapRequest(handle, path.c_str(), reinterpret_cast<const uint8_t*>(body.data()),
                                   static_cast<int32_t>(body.size())))
        .str();
  }
  static json request(int32_t handle, const std::string& path, const std::string& body = {}) {
    return json::parse(requestText(handle, path, body));
  }
  // What the shop saw since the test began.
  std::vector<json> seen(const std::string& kind) {
    std::vector<json> out;
    // This is the test's own copy of the list, so matching events can be moved out of it. Their
    // order is kept.
    auto events = world().shop->events();
    for (std::size_t i = eventsBefore_; i < events.size(); ++i) {
      if (events[i]["event"] == kind) out.push_back(std::move(events[i]));
    }
    return out;
  }
  // Health over a path: the shop's own reply to a GET that still says it is JSON, and
  // the statistics that follow.
  void expectHealthOver(int32_t handle, const std::string& path) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller's last
    // check still runs.
    ASSERT_TRUE(waitForTransport(handle, path)) << stats(handle).dump() << world().shop->log();
    const auto reply = request(handle, "/api/onboarding/health");
    ASSERT_EQ(reply["status"], 200) << reply.dump();
    EXPECT_EQ(json::parse(bodyOf(reply)),
              json({{"version", 1}, {"service", "onboarding"}, {"siteID", BootstrapShopWorld::siteID}}));
    const auto onboarding = seen("onboarding");
    // Exactly one event: the request reached the shop once, with no retry and no earlier
    // onboarding request in this test.
    ASSERT_EQ(onboarding.size(), 1u);
    EXPECT_EQ(onboarding[0]["method"], "GET");
    EXPECT_EQ(onboarding[0]["contentType"], "application/json");
    EXPECT_EQ(onboarding[0]["bodyBytes"], 0);
    // Compared as text, not as parsed JSON, so the order of the fields and the lack of spaces are
    // checked too. tlsVerified is true here because a request has already gone through.
    EXPECT_EQ(Text(zqBootstrapStats(handle)).str(),
              R"({"OSRoutesChanged":false,"handshakeVerified":true,"tlsVerified":true,"transportState":")" + path +
                  R"("})");
  }
  // The reply carries the shop's body in base64. Text that does not decode becomes a marker, so
  // the comparison fails with a readable value and no empty optional is dereferenced.
  static std::string bodyOf(const json& reply) {
    const auto bytes = halcyra::base64Decode(reply["body"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
  }

  // Index of the first shop event that belongs to the running test.
  std::size_t eventsBefore_ = 0;
  std::vector<int32_t> bootstraps_;
  std::vector<int32_t> tunnels_;
};

TEST_F(TunnelEngineBootstrap, HealthOverTheDirectPath) {
  const int32_t handle = start();
  ASSERT_GT(handle, 0);
  expectHealthOver(handle, "direct-path-ready");
  // The state word alone would not show whether the relay had been tried on the way; the shop's
  // events do.
  EXPECT_TRUE(seen("relay-start").empty());
}

// The device has no public address and no UDP to the shop: the relay carries the tunnel.
TEST_F(TunnelEngineBootstrap, HealthOverTheRelayWhenNoDirectPathCanBeMade) {
  // The direct path has to go before the start, or the tunnel could settle on it first.
  world().takeAwayDirectPath();
  const int32_t handle = start();
  ASSERT_GT(handle, 0);
  expectHealthOver(handle, "https-relay-ready");
  EXPECT_TRUE(seen("ice-connected").empty());
}

// Walks the refusals made before anything is sent. A path or body that is too long gives
// invalid_request, while a path that does not match exactly, or a body where none is taken, gives
// setup_request_failed. The event list, still empty after the loop, shows that the shop saw none
// of them.
TEST_F(TunnelEngineBootstrap, RequestsAreCheckedAndRefusedOnesNeverReachTheShop) {
  const int32_t handle = start();
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(waitForTransport(handle, "direct-path-ready")) << stats(handle).dump();
  struct Case {
    std::string path;
    std::string body;
    const char* word;
  };
  // The sizes sit just past the limits: the prefix is 16 bytes, so 65 letters make a path of 81,
  // and a body of 4097 is one byte over the 4096 that passes below. "Health" and "health/" show
  // that case and a trailing slash count.
  const Case cases[] = {
      {"/api/onboarding/" + std::string(65, 'a'), "", "invalid_request"},  // 81 bytes
      {"/api/onboarding/status", std::string(4097, '{'), "invalid_request"},
      {"/api/onboarding/Health", "", "setup_request_failed"},
      {"/api/onboarding/health/", "", "setup_request_failed"},
      {"/api/onboarding/health", "{}", "setup_request_failed"},
      {"/api/onboarding/devices", "{}", "setup_request_failed"},
  };
  for (const auto& c : cases) {
    // The trace keeps 30 characters of the path, since one path is 81 bytes long, and adds the
    // body size to tell apart cases that share a path.
    SCOPED_TRACE(c.path.substr(0, 30) + " with " + std::to_string(c.body.size()) + " bytes");
    EXPECT_EQ(requestText(handle, c.path, c.body), failure(c.word));
  }
  EXPECT_TRUE(seen("onboarding").empty());

  // The longest body passes on to the shop.
  const auto longest = request(handle, "/api/onboarding/status", std::string(4096, ' '));
  EXPECT_EQ(longest["status"], 200) << longest.dump();
  const auto onboarding = seen("onboarding");
  ASSERT_EQ(onboarding.size(), 1u);
  EXPECT_EQ(onboarding[0]["method"], "POST");
  EXPECT_EQ(onboarding[0]["bodyBytes"], 4096);

  // A stopped handle still answers both calls: a request gives setup_stopped, and the statistics
  // shrink to two fields, with transportState first this time.
  zqBootstrapStop(handle);
  EXPECT_EQ(requestText(handle, "/api/onboarding/health"), failure("setup_stopped"));
  EXPECT_EQ(Text(zqBootstrapStats(handle)).str(), R"({"transportState":"stopped","OSRoutesChanged":false})");
}

TEST_F(TunnelEngineBootstrap, RepliesPassOnlyWithTheirChecks) {
  const int32_t handle = start();
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(waitForTransport(handle, "direct-path-ready")) << stats(handle).dump();
  struct Case {
    const char* reply;
    int status;         // 0: refused
    std::string body;   // expected body, when it passes
  };
  // Each word makes the shop answer in one particular way. The size limit is met from both sides:
  // 32768 bytes pass and 32769 are refused whole, not cut short. An error status such as 404 is
  // still a valid reply and arrives with its own status and body.
  const Case cases[] = {
      {"cookie", 0, ""},
      {"html", 0, ""},
      {"size:32769", 0, ""},
      {"size:32768", 200, std::string(32768, 'a')},
      {"status:404", 404, R"({"error":"refused"})"},
      {"empty", 200, ""},
      {"charset", 200, R"({"phase": "account-setup"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Every case uses the same handle, so the later passing cases also show that a refused reply
    // does not spoil the tunnel for the next request.
    world().shop->setFaults({{"onboarding-reply", c.reply}});
    const auto text = requestText(handle, "/api/onboarding/status", "{}");
    if (c.status == 0) {
      EXPECT_EQ(text, failure("setup_request_failed"));
      continue;
    }
    const auto reply = json::parse(text);
    EXPECT_EQ(reply["status"], c.status) << reply.dump().substr(0, 200);
    EXPECT_EQ(bodyOf(reply), c.body);
    // An empty reply keeps its body field as an empty string instead of dropping it, and a null
    // request body with length 0 is accepted.
    if (c.body.empty()) {
      EXPECT_EQ(Text(zqBootstrapRequest(handle, "/api/onboarding/status", nullptr, 0)).str(),
                R"({"status":200,"body":""})");
    }
  }
}

// Pins the digest of another certificate. The transport still becomes ready, because the pin
// concerns the TLS connection inside the tunnel; the mismatch shows at the first request, which
// fails and leaves tlsVerified false.
TEST_F(TunnelEngineBootstrap, ALeafOtherThanThePinnedOneIsRefused) {
  auto setup = world().setupPayload();
  setup["leafSHA256"] = engine::testing::TestPki::sha256OfCertificate(world().pki.otherLeafPem());
  const int32_t handle = start(world().configuration(setup, world().admissionPayload(unixNow())).dump());
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(waitForTransport(handle, "direct-path-ready")) << stats(handle).dump();
  EXPECT_EQ(requestText(handle, "/api/onboarding/health"), failure("setup_request_failed"));
  EXPECT_FALSE(stats(handle)["tlsVerified"]);
}

TEST_F(TunnelEngineBootstrap, StoppingEndsARequestInFlightAndFreesTheEngine) {
  const int32_t handle = start();
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(waitForTransport(handle, "direct-path-ready")) << stats(handle).dump();
  world().shop->setFaults({{"onboarding-reply", "slow"}});
  // The request blocks until it is answered, so it runs on a second thread while this one stops
  // the handle.
  auto reply = std::async(std::launch::async, [&] { return requestText(handle, "/api/onboarding/status", "{}"); });
  // Waiting until the shop has seen the request makes sure that the stop meets it in flight.
  // Stopped any earlier, the request could be turned away with setup_stopped instead.
  ASSERT_TRUE(engine::testing::eventually([&] { return !seen("onboarding").empty(); }, 30s));
  const auto stopping = std::chrono::steady_clock::now();
  zqBootstrapStop(handle);
  // The wait is longer than the 2.5 s allowed below, so a somewhat late end is reported as too
  // slow and not as a request that never returned.
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2500ms);
  EXPECT_EQ(reply.get(), failure("setup_request_failed"));

  // The start succeeds only if the stop has released the engine, and the number shows that handles
  // count up by one.
  const int32_t next = start();
  EXPECT_EQ(next, handle + 1);
}

// Takes one good configuration and breaks it in a different way for each case; every one must give
// -1. The good one starts at the end, which shows that the refusals came from the faults and not
// from the shared base.
TEST_F(TunnelEngineBootstrap, ConfigurationsThatAreNotStrictlyRightGiveMinusOne) {
  const std::int64_t now = unixNow();
  const std::string good = world().configuration(now);
  auto withSetup = [&](const char* key, const ordered_json& value) {
    auto setup = world().setupPayload();
    setup[key] = value;
    return world().configuration(setup, world().admissionPayload(now)).dump();
  };
  // Lifetimes are set around one reading of the clock: now - 1 to now + 960 spans 961 seconds, and
  // now - 20 to now - 1 is a short lifetime that has already ended.
  auto withAdmission = [&](std::int64_t issuedAt, std::int64_t expiresAt) {
    auto admission = world().admissionPayload(now);
    admission["issuedAt"] = issuedAt;
    admission["expiresAt"] = expiresAt;
    return world().configuration(world().setupPayload(), admission).dump();
  };
  // The loop wraps 0 in 32 arrays. Placed as a member of the configuration object, they make 33
  // levels.
  std::string deep = "0";
  for (int i = 0; i < 32; ++i) deep = "[" + deep + "]";
  const std::string issuer = world().setupPayload()["issuerSHA256"];
  std::string upper = issuer;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string configuration;
  };
  // The first cases are spliced as text, since a JSON object in memory cannot hold the same key
  // twice: good.substr(1) drops the opening brace, and the new member is put in front of the rest.
  const Case cases[] = {
      {"duplicate key", R"({"siteID":"x",)" + good.substr(1)},
      {"undeclared key", R"({"extra":1,)" + good.substr(1)},
      {"trailing data", good + "{}"},
      {"nesting past 32", R"({"siteID":)" + deep + "," + good.substr(1)},
      {"upper-case issuer digest", withSetup("issuerSHA256", upper)},
      // Well past the 900 seconds: the engine reads its clock a moment after this test.
      {"admission past its lifetime", withAdmission(now - 1, now + 960)},
      {"admission expired", withAdmission(now - 20, now - 1)},
      {"setup of another site", withSetup("siteID", "00000000-0000-4000-8000-000000000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(c.configuration), -1);
  }
  // Each of them differs from this one in its one fault.
  const int32_t handle = start(good);
  EXPECT_GT(handle, 0);
}

TEST_F(TunnelEngineBootstrap, ACoordinatedTunnelRunsOverTheManagedTransportAndRedialsWhenBumped) {
  const std::string settings = world().tunnelSettings();
  const std::string coordination = world().coordination().dump();
  const int32_t handle = startTunnel(settings, coordination);
  ASSERT_GT(handle, 0);
  auto transport = [&] {
    Text text(zqTunnelPublicStats(handle));
    return text.value ? json::parse(text.value)["transportState"].get<std::string>() : "<none>";
  };
  ASSERT_TRUE(engine::testing::eventually([&] { return transport() == "direct-path-ready"; }, 60s)) << transport();
  ASSERT_TRUE(world().ping());
  // Counted before the bump, so that a redial shows as one more start at the shop.
  const auto started = seen("start").size();

  // While the tunnel runs, nothing else starts.
  EXPECT_EQ(start(), -2);

  // The bump opens new sockets, so it has to run inside the device's namespace like the start.
  world().inside([&] {
    zqTunnelBumpSockets(handle);
    return 0;
  });
  // The new start is awaited before the path state. Asked at once, the state could still be the
  // ready word of the old connection.
  ASSERT_TRUE(engine::testing::eventually([&] { return seen("start").size() > started; }, 30s));
  ASSERT_TRUE(engine::testing::eventually([&] { return transport() == "direct-path-ready"; }, 60s)) << transport();
  EXPECT_TRUE(world().ping());
  const Text stats(zqTunnelPublicStats(handle));
  const auto parsed = json::parse(stats.str());
  EXPECT_GT(parsed["lastHandshake"], 0);
  EXPECT_GT(parsed["receivedBytes"], 0);

  zqTunnelStop(handle);
  // Tunnels and bootstraps draw their handles from one sequence, and the start refused with -2
  // above took no number from it.
  EXPECT_EQ(start(), handle + 1);
}

// The coordination document names the device's own key and the host's key, and both must agree
// with the settings. A second key line would leave open which key is meant, so it is refused as
// well.
TEST_F(TunnelEngineBootstrap, CoordinatedStartsRefuseSettingsAndDocumentsForAnotherPeer) {
  const std::string settings = world().tunnelSettings();
  const auto coordination = world().coordination();
  auto withIdentity = [&](const char* key, const std::string& value) {
    auto changed = coordination;
    changed["identity"][key] = value;
    return changed.dump();
  };
  auto extra = coordination;
  extra["extra"] = 1;
  // 32 bytes of value 7 have the length of a real key, so the refusal comes from the mismatch and
  // not from a malformed value.
  const std::string otherKey = halcyra::base64Encode(halcyra::Bytes(32, 7));
  struct Case {
    const char* name;
    std::string settings;
    std::string coordination;
  };
  const Case cases[] = {
      {"two public_key lines", settings + "public_key=" + std::string(64, '1') + "\n", coordination.dump()},
      {"two private_key lines", settings + "private_key=" + std::string(64, '1') + "\n", coordination.dump()},
      {"identity key of another device", settings, withIdentity("publicKey", otherKey)},
      {"host key of another shop", settings, withIdentity("hostKey", otherKey)},
      {"undeclared key", settings, extra.dump()},
      {"a second object", settings, coordination.dump() + "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startTunnel(c.settings, c.coordination), -1);
  }
  // White space after the document is no second value.
  const int32_t handle = startTunnel(settings, coordination.dump() + " \n");
  EXPECT_GT(handle, 0);
}

}  // namespace
