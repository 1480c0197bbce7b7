/*
 * Drives a tunnel client's coroutines on virtual time. `run()` spawns a task on the private main
 * context, then `advance()` alternates between draining that context and moving the fake clock by
 * 1 ms, until the task's record is filled or the limit has passed. The clock and the scripted
 * platform are built on the same context, so the order of events follows from these two moves.
 */
#include "TovelMac/SystemTunnelClient/testing/TunnelClientFixture.h"

#include <algorithm>
#include <utility>

#include "TovelMac/KeyStore/DeviceKeyStore.h"
#include "TovelMac/Runtime/Detached.h"
#include "TovelMac/Runtime/MainContext.h"

namespace tovel::testsupport {
namespace {

using namespace std::chrono_literals;

// Small enough that no two steps of the client (100 ms at the least) share one.
constexpr co::Duration step = 1ms;

}  // namespace

TunnelClientFixture::TunnelClientFixture()
    : clock(main.get(), std::chrono::seconds(TestPairing::now)),
      platform(std::make_shared<ScriptedTunnelPlatform>(clock, main.get())),
      secrets(std::make_shared<MemorySecretStore>()),
      device(1) {
  storeKey(device);
  client.emplace(SystemTunnelClient::Services{.platform = platform, .clock = &clock, .secrets = secrets});
  progress = [this](NativeConnectionStage stage) { stages.push_back(stage); };
}

TunnelClientFixture::~TunnelClientFixture() {
  // Whatever still runs ends before the client and the platform go.
  client.reset();
  co::drain(main.get());
}

void TunnelClientFixture::storeKey(const HandoffTestDevice& owner) {
  const SecretItemKey key{.service = DeviceKeyStore::serviceName(std::nullopt, owner.pairing.shop.trust().siteID),
                          .account = owner.pairing.deviceID.upperText()};
  secrets->insertDirectly(key, owner.privateKey.bytes());
}

// Made on the first call and kept, so later calls return the same device and the key is stored
// once.
HandoffTestDevice& TunnelClientFixture::otherShop() {
  if (!other) {
    other.emplace(2);
    storeKey(*other);
  }
  return *other;
}

// A `lanIndex` of 0 stands for no index at all; 3, say, is passed on as 3.
TunnelProfile TunnelClientFixture::freshProfile(std::uint16_t lanIndex) const {
  return device.profile(halcyra::Uuid::random(),
                        lanIndex == 0 ? std::nullopt : std::optional<std::uint32_t>(lanIndex));
}

long TunnelClientFixture::countOf(const std::string& event) const {
  return std::count(platform->events.begin(), platform->events.end(), event);
}

// The profile's site must have a member ID, as it is dereferenced here. The handshake time and
// byte counts are fixed figures that do not depend on the profile.
nlohmann::json TunnelClientFixture::stateReplyFor(const TunnelProfile& profile) {
  return {
      {"version", 2},
      {"siteID", profile.site().trust.siteID.upperText()},
      {"attempt", profile.attempt().upperText()},
      {"deviceID", profile.site().deviceID.upperText()},
      {"memberID", profile.site().memberID->upperText()},
      {"hostPublicKey", profile.site().configuration.hostPublicKey.base64()},
      {"handshake", 1700000000},
      {"receivedBytes", 10},
      {"sentBytes", 20},
  };
}

co::TaskHandle TunnelClientFixture::start(co::Task<void> task, TaskRun& record) {
  const co::Duration began = clock.continuousNow();
  // Captures nothing on purpose: the coroutine outlives this lambda object, while its parameters
  // are kept in the coroutine's own frame.
  auto body = [](co::Task<void> inner, TaskRun& out, co::FakeClock& time, co::Duration from) -> co::Task<void> {
    try {
      co_await std::move(inner);
    } catch (...) {
      out.error = std::current_exception();
    }
    // Set last, on success and failure alike: `finished()` looks at this field, so `error` must
    // already be in place.
    out.took = time.continuousNow() - from;
  };
  return co::spawn(main.get(), body(std::move(task), record, clock, began));
}

// Draining comes before both checks, so a zero span still runs what is ready, and a task ending
// exactly at the limit counts as finished. With a span of 3 ms and no detached work, the clock
// moves three times and the context is drained four times.
void TunnelClientFixture::advance(co::Duration span, const std::function<bool()>& done) {
  const co::Duration until = clock.continuousNow() + span;
  for (;;) {
    co::drain(main.get());
    if (done && done()) return;
    // Work off the main loop resumes its task by a post: wait for it, never past it.
    if (co::DetachedCalls::inFlight() > 0) {
      // TRUE blocks in real time until something arrives; virtual time stands still meanwhile, so
      // slow detached work cannot use up the span.
      g_main_context_iteration(main.get(), TRUE);
      continue;
    }
    if (clock.continuousNow() >= until) return;
    clock.advance(step);
  }
}

TaskRun TunnelClientFixture::run(co::Task<void> task, co::Duration limit) {
  TaskRun record;
  start(std::move(task), record);
  // If the limit passes first, `took` stays empty and `outcome()` reads "still running".
  advance(limit, [&record] { return record.finished(); });
  return record;
}

}  // namespace tovel::testsupport
