// Introductions across real namespaces: the device behind an nft NAT, STUN from coturn, and
// the test shop (Python: the "/v1/device/" interface over HTTPS with a private CA, the host
// side of ICE by aioice) bridged to wireguard-go, so that WireGuard runs over the path.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/Hex.h"
#include "host/internal/traversal/IntroductionBind.h"
#include "host/internal/traversal/ShopSignerForTests.h"
#include "host/internal/traversal/testing/FakeFramedConnection.h"
#include "host/internal/traversal/testing/NatNetwork.h"
#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/X25519.h"
#include "host/testing/ScopedEnv.h"
#include "host/testing/TestPki.h"
#include "host/testing/TestShop.h"

namespace engine::traversal {
namespace {

using namespace std::chrono_literals;
using engine::testing::NetworkNamespace;
using engine::testing::ScopedEnv;
using engine::testing::TestPki;
using engine::testing::TestShop;
using nlohmann::json;

constexpr const char* shopAddress = "11.0.0.3";
constexpr int shopPort = 8443;
constexpr const char* origin = "https://11.0.0.3:8443";
constexpr int wireguardPort = 51820;
constexpr auto unavailable = common::errors::shopIntroductionUnavailable;

std::string base64Of(const wireguard::PrivateKey& key) { return halcyra::base64Encode(key.span()); }
std::string publicBase64Of(const wireguard::PrivateKey& key) {
  return halcyra::base64Encode(*wireguard::x25519::publicKey(key));
}
std::string publicHexOf(const wireguard::PrivateKey& key) { return halcyra::lowerHex(*wireguard::x25519::publicKey(key)); }

// One world for the whole suite: the NAT network with STUN, wireguard-go as the shop
// host (10.66.0.1) in the outer namespace, and the test shop on 11.0.0.3:8443. Tests
// change only the shop's fault switches.
struct World {
  testing::NatNetwork net;
  TestPki pki{{shopAddress}};
  engine::testing::ShopSignerForTests signer;
  wireguard::PrivateKey hostKey = wireguard::x25519::generatePrivateKey();
  wireguard::PrivateKey deviceKey = wireguard::x25519::generatePrivateKey();
  IntroductionIdentity identity;
  std::string goName = NetworkNamespace::interfaceName("wgh");
  std::unique_ptr<TestShop> shop;

  bool start() {
    if (!net.startBothStunServers(*net.inner)) return false;
    if (!startWireGuardGo()) return false;
    identity.siteID = "6f1c2a9e-3b7d-4e10-9a55-0c2d8e7f4b31";
    identity.deviceID = "0b5d6c7e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
    identity.memberID = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f2a3b4c5d";
    identity.publicKey = publicBase64Of(deviceKey);
    identity.hostKey = publicBase64Of(hostKey);
    identity.peerAddress = "10.66.0.2";
    identity.httpsOrigin = "https://shop.example.com:3443";
    identity.destination = "10.66.0.1";
    engine::testing::TestShopSettings settings;
    settings.address = shopAddress;
    settings.port = shopPort;
    settings.certificate = pki.leafPem();
    settings.key = pki.leafKey();
    settings.rootSeedHex = signer.seedHex();
    settings.hostPrivateKeyBase64 = base64Of(hostKey);
    settings.wireguardAddress = "127.0.0.1";
    settings.wireguardPort = wireguardPort;
    settings.identities = json::array({json::parse(*common::EncodeJSON(identity))});
    shop = std::make_unique<TestShop>(settings, net.outer.get());
    EXPECT_TRUE(shop->ready()) << "the test shop did not start: " << shop->log();
    return shop->ready();
  }

  bool startWireGuardGo() {
    net.outer->spawn({"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", goName},
                     (net.workdir / "wireguard-go.log").string());
    const std::string socket = "/var/run/wireguard/" + goName + ".sock";
    for (int i = 0; i < 400 && access(socket.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(25ms);
    const auto keyFile = (net.workdir / "host.key").string();
    std::ofstream(keyFile) << base64Of(hostKey) << "\n";
    const int configured = net.outer->run({"wg", "set", goName, "private-key", keyFile, "listen-port",
                                           std::to_string(wireguardPort), "peer", publicBase64Of(deviceKey),
                                           "allowed-ips", "10.66.0.2/32"});
    EXPECT_EQ(configured, 0) << "wg set";
    net.outer->mustRun({"ip", "addr", "add", "10.66.0.1/24", "dev", goName});
    net.outer->mustRun({"ip", "link", "set", goName, "up"});
    return configured == 0;
  }
};

// The bind's words as they change, sampled every two milliseconds.
class WordRecorder {
 public:
  explicit WordRecorder(const PathStateSource& source)
      : source_(source), words_{source.publicState()}, thread_([this] {
          while (!stop_) {
            record(source_.publicState());
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~WordRecorder() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> words() {
    std::lock_guard lock(mutex_);
    return words_;
  }
  // Waits up to the limit for the word to come up; what it sees meanwhile is recorded.
  bool waitFor(const std::string& word, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto seen = source_.publicState();
      record(seen);
      if (seen == word) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  void record(const std::string& word) {
    std::lock_guard lock(mutex_);
    if (words_.empty() || words_.back() != word) words_.push_back(word);
  }

  const PathStateSource& source_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> words_;
  std::thread thread_;
};

std::vector<std::string> eventNames(const std::vector<json>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event["event"]);
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class Introductions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (engine::testing::netnsUnavailableReason()) return;
    world_ = new World;
    if (!world_->start()) {
      delete world_;
      world_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    if (const auto reason = engine::testing::netnsUnavailableReason()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(world_) << "the shop's world did not start";
    world_->shop->setFaults(json::object());
    // Lift a block an earlier test left on the direct path.
    world_->net.nat->run({"nft", "delete", "table", "ip", "blockdirect"});
  }

  World& world() { return *world_; }

  // Short times where the protocol allows them.
  IntroductionBindSettings settings(FallbackTimings fallback = {}) {
    IntroductionBindSettings chosen;
    chosen.introduction.requestLimit = 4000ms;
    chosen.fallback = fallback;
    chosen.gather = [ice = world().net.settings](const common::Context& context, Signal skeleton) {
      return Session::Gather(context, std::move(skeleton), ice);
    };
    return chosen;
  }

  // The whole introduction from the device's namespace.
  common::Result<IntroducedPath> introduce(const common::Context& context) {
    return testing::NatNetwork::inside(*world().net.inner, [&]() -> common::Result<IntroducedPath> {
             auto client = IntroductionClient::newIntroductionClient(origin, settings().introduction);
             if (!client) return client.error();
             return client.value()->Introduce(context, world().signer.rootKey(), world().deviceKey.span(),
                                              settings().gather, world().identity);
           })
        .get();
  }

  // Keeps UDP between the NAT's sides, except STUN, from passing: no direct path.
  void blockDirectPath() {
    auto& nat = *world().net.nat;
    nat.mustRun({"nft", "add", "table", "ip", "blockdirect"});
    nat.mustRun({"nft", "add", "chain", "ip", "blockdirect", "forward", "{ type filter hook forward priority 0 ; }"});
    nat.mustRun({"nft", "add", "rule", "ip", "blockdirect", "forward", "udp", "dport", "!=", "{ 3478, 3479 }",
                 "udp", "sport", "!=", "{ 3478, 3479 }", "drop"});
  }

  // A WireGuard device on a TUN (10.66.0.2) in the device's namespace over the bind.
  std::unique_ptr<wireguard::Device> startDevice(std::shared_ptr<wireguard::Bind> bind) {
    const auto tunName = NetworkNamespace::interfaceName("tun");
    const int fd = world().net.inner->openTun(tunName);
    if (fd < 0) return nullptr;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    world().net.inner->mustRun({"ip", "addr", "add", "10.66.0.2/24", "dev", tunName});
    auto tun = wireguard::createTunFromFd(fd);
    if (!tun) return nullptr;
    auto device = std::make_unique<wireguard::Device>(*tun, std::move(bind), wireguard::Logger::discard());
    const std::string config = "private_key=" + halcyra::lowerHex(world().deviceKey.span()) +
                               "\npublic_key=" + publicHexOf(world().hostKey) +
                               "\nendpoint=203.0.113.9:51820\nallowed_ip=10.66.0.1/32\n";
    if (!device->ipcSet(config)) return nullptr;
    const int up = world().net.inner->inside([&] { return device->up().ok() ? 1 : 0; });
    if (up != 1) return nullptr;
    return device;
  }

  bool ping() { return world().net.inner->run({"ping", "-c", "1", "-w", "10", "10.66.0.1"}) == 0; }

  // The bind, built in the device's namespace so that its client and sockets live there.
  std::shared_ptr<IntroductionBind> bindInside(
      const std::function<common::Result<std::shared_ptr<IntroductionBind>>()>& build) {
    std::shared_ptr<IntroductionBind> bind;
    world().net.inner->inside([&] {
      auto built = build();
      EXPECT_TRUE(built) << (built ? "" : std::string(built.error().word()));
      if (built) bind = built.value();
      return 0;
    });
    return bind;
  }

  static inline World* world_ = nullptr;
  ScopedEnv caFile_{"SSL_CERT_FILE", world_ ? world_->pki.caPem().c_str() : nullptr};
  ScopedEnv noProxy_{"https_proxy", nullptr};
  ScopedEnv noProxyUpper_{"HTTPS_PROXY", nullptr};
  ScopedEnv noProxyAll_{"ALL_PROXY", nullptr};
  ScopedEnv noProxyAllLower_{"all_proxy", nullptr};
};

TEST_F(Introductions, AFullIntroductionCarriesWireGuardOverTheDirectPath) {
  auto bind = bindInside([&] {
    return newIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(), world().identity,
                               settings());
  });
  ASSERT_TRUE(bind);
  WordRecorder recorder(*bind);
  auto device = startDevice(bind);
  ASSERT_TRUE(device);
  ASSERT_TRUE(recorder.waitFor("direct-path-ready", 30s)) << bind->publicState() << "\n" << world().shop->log();
  ASSERT_TRUE(ping()) << world().shop->log();
  const auto statistics = device->statistics();
  ASSERT_EQ(statistics.size(), 1u);
  EXPECT_TRUE(statistics[0].lastHandshake);
  EXPECT_GT(statistics[0].rxBytes, 0u);
  recorder.stop();
  EXPECT_EQ(recorder.words(), (std::vector<std::string>{"stopped", "establishing-direct-path", "direct-path-ready"}));

  const auto names = eventNames(world().shop->latestIntroduction());
  for (const char* seen : {"start", "poll", "proof", "offer", "ice-connected", "close"}) {
    EXPECT_TRUE(contains(names, seen)) << seen;
  }
  const auto events = world().shop->latestIntroduction();
  for (const auto& event : events) {
    if (event["event"] == "proof") {
      EXPECT_TRUE(event["valid"].get<bool>()) << event.dump();
    }
  }
  device->close();
  EXPECT_EQ(bind->publicState(), "stopped");
}

struct Refusal {
  json faults;
  bool pastStart;  // whether the ticket was taken, so that a close follows
  const char* why;
};

TEST_F(Introductions, EachRefusalEndsTheIntroductionAndATakenTicketIsClosed) {
  const Refusal refusals[] = {
      {{{"denied", true}}, true, "the shop denies"},
      {{{"poll-fails", true}}, true, "a poll fails"},
      {{{"reformatted-signal", true}}, true, "the offer hashes a re-formatted signal"},
      {{{"client-side-offer", true}}, true, "the offer's signal says client"},
      {{{"upper-case-request-id", true}}, false, "an upper-case requestID"},
      {{{"ticket-seconds", 96}}, false, "a ticket 96 seconds ahead"},
  };
  for (const auto& refusal : refusals) {
    world().shop->setFaults(refusal.faults);
    const auto introduced = introduce(common::Context::background().withTimeout(30s));
    ASSERT_FALSE(introduced) << refusal.why;
    EXPECT_EQ(introduced.error(), unavailable) << refusal.why;
    const auto events = world().shop->latestIntroduction();
    ASSERT_FALSE(events.empty()) << refusal.why;
    const auto names = eventNames(events);
    EXPECT_EQ(contains(names, "close"), refusal.pastStart) << refusal.why;
    if (refusal.pastStart) {
      EXPECT_EQ(events.back()["requestID"], events.front()["requestID"]) << refusal.why;
    }
    // A ticket the client refused is never used.
    if (!refusal.pastStart) {
      EXPECT_FALSE(contains(names, "poll")) << refusal.why;
    }
  }
  // The offer faults were seen only after a proof that verified.
  world().shop->setFaults({{"client-side-offer", true}});
  ASSERT_FALSE(introduce(common::Context::background().withTimeout(30s)));
  for (const auto& event : world().shop->latestIntroduction()) {
    if (event["event"] == "proof") {
      EXPECT_TRUE(event["valid"].get<bool>());
    }
  }
}

TEST_F(Introductions, ATicketOf95SecondsIsTaken) {
  world().shop->setFaults({{"ticket-seconds", 95}});
  auto started = testing::NatNetwork::inside(*world().net.inner, [&]() -> common::Result<IntroductionTicket> {
                   auto client = IntroductionClient::newIntroductionClient(origin, settings().introduction);
                   auto ticket = client.value()->Start(common::Context::background(), world().identity);
                   if (ticket) client.value()->Close(ticket.value());
                   return ticket;
                 }).get();
  ASSERT_TRUE(started);
  EXPECT_EQ(eventNames(world().shop->latestIntroduction()), (std::vector<std::string>{"start", "close"}));
}

TEST_F(Introductions, CancellingMidPollStillClosesTheTicket) {
  world().shop->setFaults({{"hold-poll-seconds", 30}});
  const auto context = common::Context::background().withCancel();
  std::thread canceller([&] {
    for (int i = 0; i < 1000; ++i) {
      if (contains(eventNames(world().shop->latestIntroduction()), "poll")) break;
      std::this_thread::sleep_for(10ms);
    }
    context.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  const auto introduced = introduce(context);
  canceller.join();
  ASSERT_FALSE(introduced);
  EXPECT_EQ(introduced.error(), unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  const auto names = eventNames(world().shop->latestIntroduction());
  EXPECT_TRUE(contains(names, "close"));
}

TEST_F(Introductions, ClosingTheBindMidPollReturnsAndClosesTheTicket) {
  world().shop->setFaults({{"hold-poll-seconds", 30}});
  auto bind = bindInside([&] {
    return newIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(), world().identity,
                               settings());
  });
  ASSERT_TRUE(bind);
  world().net.inner->inside([&] { return bind->open(0).ok() ? 0 : 1; });
  for (int i = 0; i < 1000 && !contains(eventNames(world().shop->latestIntroduction()), "poll"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto began = std::chrono::steady_clock::now();
  bind->close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(bind->publicState(), "stopped");
  EXPECT_TRUE(contains(eventNames(world().shop->latestIntroduction()), "close"));
}

// A relay that is there or not; its connection carries nothing.
struct FakeRelay {
  bool available = true;
  std::atomic<int> dials{0};

  RelayAvailability availability() {
    return [this](const common::Context&) { return available; };
  }
  RelayDial dial() {
    return [this](const common::Context& context) -> common::Result<std::shared_ptr<FramedConnection>> {
      ++dials;
      // A relay takes its round trips before it carries anything.
      if (!context.sleep(200ms)) return *context.err();
      return std::shared_ptr<FramedConnection>(std::make_shared<testing::FakeFramedConnection>());
    };
  }
};

TEST_F(Introductions, WithTheDirectPathBlockedTheBindFallsBackToTheRelayAfterItsLimit) {
  blockDirectPath();
  FakeRelay relay;
  const FallbackTimings timings{3000ms, 2000ms};
  auto bind = bindInside([&] {
    return newFallbackIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(),
                                       relay.availability(), relay.dial(), world().identity, settings(timings));
  });
  ASSERT_TRUE(bind);
  WordRecorder recorder(*bind);
  const auto began = std::chrono::steady_clock::now();
  world().net.inner->inside([&] { return bind->open(0).ok() ? 0 : 1; });
  ASSERT_TRUE(recorder.waitFor("https-relay-ready", 20s)) << bind->publicState();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
  recorder.stop();
  EXPECT_EQ(recorder.words(), (std::vector<std::string>{"stopped", "establishing-direct-path",
                                                        "establishing-https-relay", "https-relay-ready"}));
  EXPECT_EQ(relay.dials, 1);
  // The direct attempt that the limit ended closed its ticket.
  EXPECT_TRUE(contains(eventNames(world().shop->latestIntroduction()), "close"));
  bind->close();
}

TEST_F(Introductions, WithoutARelayTheDirectAttemptOutlastsTheLimitAndTheLimitsDoNotEndThePath) {
  // The offer comes after the relay's share of time would have ended the attempt.
  world().shop->setFaults({{"offer-delay-seconds", 3}});
  FakeRelay relay;
  relay.available = false;
  const FallbackTimings timings{3000ms, 1000ms};
  auto bind = bindInside([&] {
    return newFallbackIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(),
                                       relay.availability(), relay.dial(), world().identity, settings(timings));
  });
  ASSERT_TRUE(bind);
  WordRecorder recorder(*bind);
  auto device = startDevice(bind);
  ASSERT_TRUE(device);
  ASSERT_TRUE(recorder.waitFor("direct-path-ready", 30s)) << bind->publicState() << "\n" << world().shop->log();
  recorder.stop();
  EXPECT_EQ(recorder.words(), (std::vector<std::string>{"stopped", "establishing-direct-path", "direct-path-ready"}));
  EXPECT_EQ(relay.dials, 0);
  ASSERT_TRUE(ping());

  // A relay that is there, and a direct path made well within its share: the path lives
  // on past the limit that bounded its making.
  device->close();
  FakeRelay standingBy;
  world().shop->setFaults(json::object());
  auto limited = bindInside([&] {
    return newFallbackIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(),
                                       standingBy.availability(), standingBy.dial(), world().identity,
                                       settings(FallbackTimings{3000ms, 8000ms}));
  });
  ASSERT_TRUE(limited);
  const auto began = std::chrono::steady_clock::now();
  auto second = startDevice(limited);
  ASSERT_TRUE(second);
  WordRecorder watching(*limited);
  ASSERT_TRUE(watching.waitFor("direct-path-ready", 30s)) << limited->publicState();
  std::this_thread::sleep_until(began + 9s);
  ASSERT_TRUE(ping()) << limited->publicState() << "\n" << world().shop->log();
  EXPECT_EQ(limited->publicState(), "direct-path-ready");
  EXPECT_EQ(standingBy.dials, 0);
  second->close();
}

}  // namespace
}  // namespace engine::traversal
