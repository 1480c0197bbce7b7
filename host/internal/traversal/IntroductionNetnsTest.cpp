// Introductions across real namespaces: the device behind an nft NAT, STUN from coturn, and
// the test shop (Python: the "/v1/device/" interface over HTTPS with a private CA, the host
// side of ICE by aioice) bridged to wireguard-go, so that WireGuard runs over the path.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/Hex.h"
#include "host/internal/traversal/IntroductionBind.h"
#include "host/internal/traversal/testing/ShopSigner.h"
#include "host/internal/traversal/testing/FakeFramedConnection.h"
#include "host/internal/traversal/testing/PathWords.h"
#include "host/internal/traversal/testing/ShopWorldTest.h"
#include "host/internal/wireguard/Device.h"
#include "host/internal/wireguard/FdTun.h"
#include "host/internal/wireguard/X25519.h"
#include "host/testing/TestPki.h"
#include "host/testing/TestShop.h"

namespace engine::traversal {
namespace {

using namespace std::chrono_literals;
using engine::testing::NetworkNamespace;
using engine::testing::TestPki;
using engine::testing::TestShop;
using nlohmann::json;

constexpr const char* origin = testing::ShopWorld::origin;
constexpr auto unavailable = common::errors::shopIntroductionUnavailable;

// Keeps the shop's order, so a test can compare the whole sequence as well as look for one name.
std::vector<std::string> eventNames(const std::vector<json>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event["event"]);
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Counts over all the shop's events and not just the latest introduction, so a count taken earlier
// tells a new introduction from an old one.
std::size_t startsSoFar(const TestShop& shop) {
  const auto names = eventNames(shop.events());
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), "start"));
}

// Waits until an introduction begun after `startsBefore` others has polled.
bool waitForPollOfNextIntroduction(const TestShop& shop, std::size_t startsBefore) {
  // Tries for about 10 seconds, 1000 rounds of 10ms, and then gives up with false. The start count
  // is part of the condition because the latest introduction may still be an earlier one, whose
  // poll would end the wait too soon.
  for (int i = 0; i < 1000; ++i) {
    if (startsSoFar(shop) > startsBefore && contains(eventNames(shop.latestIntroduction()), "poll")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Offers two ways into an introduction: introduce() runs the client alone and returns its result,
// while bindInside() builds a bind that runs the introduction once it is opened.
class Introductions : public testing::ShopWorldTest {
 protected:

  // Short times where the protocol allows them.
  IntroductionBindSettings settings(FallbackTimings fallback = {}) {
    IntroductionBindSettings chosen;
    // Ends a request after 4 seconds, far sooner than the 30 seconds for which some tests have the
    // shop hold a poll.
    chosen.introduction.requestLimit = 4000ms;
    chosen.fallback = fallback;
    chosen.gather = world().gather();
    return chosen;
  }

  // The whole introduction from the device's namespace.
  common::Result<IntroducedPath> introduce(const common::Context& context) {
    // The lambda holds the context and the fixture by reference; get() waits for its result, so
    // both outlive the run.
    return testing::NatNetwork::inside(*world().net.inner, [&]() -> common::Result<IntroducedPath> {
             auto client = IntroductionClient::newIntroductionClient(origin, settings().introduction);
             if (!client) return client.error();
             return client.value()->Introduce(context, world().signer.rootKey(), world().deviceKey.span(),
                                              settings().gather, world().identity);
           })
        .get();
  }

  void blockDirectPath() { world().blockDirectPath(); }
  std::unique_ptr<wireguard::Device> startDevice(std::shared_ptr<wireguard::Bind> bind) {
    return world().startDevice(std::move(bind));
  }
  bool ping() { return world().ping(); }

  // The bind, built in the device's namespace so that its client and sockets live there.
  std::shared_ptr<IntroductionBind> bindInside(
      const std::function<common::Result<std::shared_ptr<IntroductionBind>>()>& build) {
    // Stays null when the build fails, after the failure has been recorded with its error word, so
    // callers assert on it before use.
    std::shared_ptr<IntroductionBind> bind;
    world().net.inner->inside([&] {
      auto built = build();
      EXPECT_TRUE(built) << (built ? "" : std::string(built.error().word()));
      if (built) bind = built.value();
      return 0;
    });
    return bind;
  }
};

TEST_F(Introductions, AFullIntroductionCarriesWireGuardOverTheDirectPath) {
  auto bind = bindInside([&] {
    return newIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(), world().identity,
                               settings());
  });
  ASSERT_TRUE(bind);
  // Attached before the device opens the bind, so the recorded words begin with "stopped".
  testing::PathWords recorder(*bind);
  auto device = startDevice(bind);
  ASSERT_TRUE(device);
  ASSERT_TRUE(recorder.waitFor("direct-path-ready", 30s)) << bind->publicState() << "\n" << world().shop->log();
  ASSERT_TRUE(ping()) << world().shop->log();
  const auto statistics = device->statistics();
  // The device has a single peer. Its handshake and received bytes tie the ping to this WireGuard
  // device.
  ASSERT_EQ(statistics.size(), 1u);
  EXPECT_TRUE(statistics[0].lastHandshake);
  EXPECT_GT(statistics[0].rxBytes, 0u);
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"stopped", "establishing-direct-path", "direct-path-ready"}));

  // These names are read before the device is closed, so the "close" among them comes from the
  // introduction giving up its ticket once the path is made, not from the shutdown below. Only
  // their presence is checked, not their order.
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
  // The first four rows fail after the ticket was taken and so owe the shop a close. The last two
  // spoil the start reply itself, and without a ticket there is nothing to close.
  const Refusal refusals[] = {
      {{{"denied", true}}, true, "the shop denies"},
      {{{"poll-fails", true}}, true, "a poll fails"},
      {{{"reformatted-signal", true}}, true, "the offer hashes a re-formatted signal"},
      {{{"client-side-offer", true}}, true, "the offer's signal says client"},
      {{{"upper-case-request-id", true}}, false, "an upper-case requestID"},
      // 97: the shop's whole second can be one behind the client's when it checks.
      {{{"ticket-seconds", 97}}, false, "a ticket 97 seconds ahead"},
  };
  for (const auto& refusal : refusals) {
    world().shop->setFaults(refusal.faults);
    const auto introduced = introduce(common::Context::background().withTimeout(30s));
    ASSERT_FALSE(introduced) << refusal.why;
    EXPECT_EQ(introduced.error(), unavailable) << refusal.why;
    // Each row begins its own introduction, so the latest one belongs to this row. Even a refused
    // start reply leaves its start event, so the list is not empty.
    const auto events = world().shop->latestIntroduction();
    ASSERT_FALSE(events.empty()) << refusal.why;
    const auto names = eventNames(events);
    EXPECT_EQ(contains(names, "close"), refusal.pastStart) << refusal.why;
    if (refusal.pastStart) {
      // The first and last events must carry the same requestID, so the introduction ends on the
      // ticket it began with.
      EXPECT_EQ(events.back()["requestID"], events.front()["requestID"]) << refusal.why;
    }
    // A ticket the client refused is never used.
    if (!refusal.pastStart) {
      EXPECT_FALSE(contains(names, "poll")) << refusal.why;
    }
  }
  // The offer faults were seen only after a proof that verified.
  world().shop->setFaults({{"client-side-offer", true}});
  // Run once more because the last rows of the loop have since become the shop's latest
  // introduction, and those never reached a proof.
  ASSERT_FALSE(introduce(common::Context::background().withTimeout(30s)));
  for (const auto& event : world().shop->latestIntroduction()) {
    if (event["event"] == "proof") {
      EXPECT_TRUE(event["valid"].get<bool>());
    }
  }
}

TEST_F(Introductions, ATicketOf95SecondsIsTaken) {
  world().shop->setFaults({{"ticket-seconds", 95}});
  // The accepted side of the 97-second refusal above. Only Start and Close run, so the shop must
  // have seen exactly those two events.
  auto started = testing::NatNetwork::inside(*world().net.inner, [&]() -> common::Result<IntroductionTicket> {
                   auto client = IntroductionClient::newIntroductionClient(origin, settings().introduction);
                   auto ticket = client.value()->Start(common::Context::background(), world().identity);
                   // Closed by the same client and inside the device's namespace, before the
                   // ticket is handed out.
                   if (ticket) client.value()->Close(ticket.value());
                   return ticket;
                 }).get();
  ASSERT_TRUE(started);
  EXPECT_EQ(eventNames(world().shop->latestIntroduction()), (std::vector<std::string>{"start", "close"}));
}

TEST_F(Introductions, CancellingMidPollStillClosesTheTicket) {
  world().shop->setFaults({{"hold-poll-seconds", 30}});
  const auto context = common::Context::background().withCancel();
  // Taken before introduce() runs, so the start that the canceller waits for cannot already be in
  // the count.
  const auto startsBefore = startsSoFar(*world().shop);
  std::thread canceller([&] {
    // The result is ignored on purpose of the flow: after a wait that timed out the context is
    // cancelled as well, so introduce() is not left running on a context nobody ends.
    waitForPollOfNextIntroduction(*world().shop, startsBefore);
    context.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  const auto introduced = introduce(context);
  // Joined before the first assertion, because an ASSERT returns from the test and destroying a
  // joinable thread would end the program.
  canceller.join();
  ASSERT_FALSE(introduced);
  EXPECT_EQ(introduced.error(), unavailable);
  // The time runs from before the introduction, so the 10 seconds cover its start and first poll
  // too, yet stay well below the 30 for which the poll is held.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  const auto names = eventNames(world().shop->latestIntroduction());
  // The context is already cancelled at this point, so the close must not depend on it to reach
  // the shop.
  EXPECT_TRUE(contains(names, "close"));
}

TEST_F(Introductions, ClosingTheBindMidPollReturnsAndClosesTheTicket) {
  world().shop->setFaults({{"hold-poll-seconds", 30}});
  auto bind = bindInside([&] {
    return newIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(), world().identity,
                               settings());
  });
  ASSERT_TRUE(bind);
  const auto startsBefore = startsSoFar(*world().shop);
  // Opened without a WireGuard device, since only the introduction matters here. The call returns
  // while the introduction is still under way, which lets the test wait for the poll next.
  world().net.inner->inside([&] { return bind->open(0).ok() ? 0 : 1; });
  ASSERT_TRUE(waitForPollOfNextIntroduction(*world().shop, startsBefore));
  // Measures close() alone. The poll was seen a moment ago, so waiting for its 4-second request
  // limit would break the 3-second bound; close() has to interrupt it.
  const auto began = std::chrono::steady_clock::now();
  bind->close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(bind->publicState(), "stopped");
  // Read as soon as close() has returned, so the ticket's close must have reached the shop by
  // then.
  EXPECT_TRUE(contains(eventNames(world().shop->latestIntroduction()), "close"));
}

// A relay that is there or not; its connection carries nothing.
struct FakeRelay {
  bool available = true;
  // Atomic because a dial may run on another thread than the test that reads the count.
  std::atomic<int> dials{0};

  RelayAvailability availability() {
    // Both functions capture this object, so it must outlive the bind that holds them. The tests
    // declare the relay before the bind, which destroys it afterwards.
    return [this](const common::Context&) { return available; };
  }
  RelayDial dial() {
    return [this](const common::Context& context) -> common::Result<std::shared_ptr<FramedConnection>> {
      // Counted before the wait, so a dial that is cancelled during its 200ms still shows up.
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
  // The second value bounds the direct attempt when a relay is available, here 2 seconds. The
  // lower time bound further down rests on it.
  const FallbackTimings timings{3000ms, 2000ms};
  auto bind = bindInside([&] {
    return newFallbackIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(),
                                       relay.availability(), relay.dial(), world().identity, settings(timings));
  });
  ASSERT_TRUE(bind);
  testing::PathWords recorder(*bind);
  const auto began = std::chrono::steady_clock::now();
  world().net.inner->inside([&] { return bind->open(0).ok() ? 0 : 1; });
  ASSERT_TRUE(recorder.waitFor("https-relay-ready", 20s)) << bind->publicState();
  // An earlier finish would mean that the relay had not waited for the direct attempt's 2000ms.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
  // The whole sequence is compared, so falling back must not pass through "stopped" or any other
  // word in between.
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"stopped", "establishing-direct-path",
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
  // The direct attempt's share is 1 second and the offer is delayed by 3, so a direct path can
  // come about only if the limit is not applied when no relay is available.
  const FallbackTimings timings{3000ms, 1000ms};
  auto bind = bindInside([&] {
    return newFallbackIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(),
                                       relay.availability(), relay.dial(), world().identity, settings(timings));
  });
  ASSERT_TRUE(bind);
  testing::PathWords recorder(*bind);
  auto device = startDevice(bind);
  ASSERT_TRUE(device);
  ASSERT_TRUE(recorder.waitFor("direct-path-ready", 30s)) << bind->publicState() << "\n" << world().shop->log();
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"stopped", "establishing-direct-path", "direct-path-ready"}));
  // The relay reported itself absent, so it must not be dialled even while the direct path is
  // slow.
  EXPECT_EQ(relay.dials, 0);
  ASSERT_TRUE(ping());

  // A relay that is there, and a direct path made well within its share: the path lives
  // on past the limit that bounded its making.
  device->close();
  FakeRelay standingBy;
  // Clears the 3-second offer delay, which would otherwise eat into the 8 seconds allowed for the
  // second attempt.
  world().shop->setFaults(json::object());
  auto limited = bindInside([&] {
    return newFallbackIntroductionBind(origin, world().signer.rootKey(), world().deviceKey.span(),
                                       standingBy.availability(), standingBy.dial(), world().identity,
                                       settings(FallbackTimings{3000ms, 8000ms}));
  });
  ASSERT_TRUE(limited);
  // Taken before the device starts, so that waiting until 9 seconds after it leads past the 8000ms
  // limit however long the path took to make.
  const auto began = std::chrono::steady_clock::now();
  auto second = startDevice(limited);
  ASSERT_TRUE(second);
  // Attached after the device has started, so it may miss the first words; it is asked only for
  // the final one and not for the sequence.
  testing::PathWords watching(*limited);
  ASSERT_TRUE(watching.waitFor("direct-path-ready", 30s)) << limited->publicState();
  std::this_thread::sleep_until(began + 9s);
  // A ping after the limit shows that the path still carries traffic, which the state word alone
  // would not prove.
  ASSERT_TRUE(ping()) << limited->publicState() << "\n" << world().shop->log();
  EXPECT_EQ(limited->publicState(), "direct-path-ready");
  // The relay was available throughout, so no dials means that the direct path alone was used.
  EXPECT_EQ(standingBy.dials, 0);
  second->close();
}

}  // namespace
}  // namespace engine::traversal
