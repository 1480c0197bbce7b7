#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelMac/KeyStore/MemorySecretStore.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/ErrorNames.h"
#include "TovelMac/SystemTunnelClient/Handoff/testing/HandoffTestDevice.h"
#include "TovelMac/SystemTunnelClient/Platform/testing/ScriptedTunnelPlatform.h"
#include "TovelMac/SystemTunnelClient/SystemTunnelClient.h"

namespace tovel::testsupport {

// A task run on virtual time: how it ended and when.
struct TaskRun {
  std::exception_ptr error;
  // Continuous time from the start of the run to the task's end; none while it runs.
  std::optional<co::Duration> took;

  bool finished() const { return took.has_value(); }
  // "none", or the error's short name (see ErrorNames.h).
  std::string outcome() const { return finished() ? errorName(error) : "still running"; }
};

// A tunnel client on a scripted platform and the fake clock, with the device key of
// one paired shop in a memory secret store.
class TunnelClientFixture : public ::testing::Test {
 protected:
  TunnelClientFixture();
  ~TunnelClientFixture() override;

  // Starts the task and moves virtual time on in small steps until it ends or `limit`
  // has passed; sealing and other work off the main loop is waited for, not raced.
  TaskRun run(co::Task<void> task, co::Duration limit = std::chrono::seconds(120));
  // The same for a task that gives a value, stored in `out` on success.
  template <typename T>
  TaskRun run(co::Task<T> task, std::optional<T>& out, co::Duration limit = std::chrono::seconds(120));

  // Starts a task and returns its handle without moving time.
  co::TaskHandle start(co::Task<void> task, TaskRun& record);
  // Moves virtual time by `span` in the same small steps, or until `done` holds.
  void advance(co::Duration span, const std::function<bool()>& done = nullptr);

  // How often the event appears in the platform's record.
  long countOf(const std::string& event) const;
  // A "state" reply that matches the profile in every identifying member.
  static nlohmann::json stateReplyFor(const TunnelProfile& profile);

  // The device's profile for a fresh attempt.
  TunnelProfile freshProfile(std::uint16_t lanIndex = 0) const;
  // A second shop, with its own device key stored too.
  HandoffTestDevice& otherShop();

  co::PrivateMainContext main;
  co::FakeClock clock;
  std::shared_ptr<ScriptedTunnelPlatform> platform;
  std::shared_ptr<MemorySecretStore> secrets;
  HandoffTestDevice device;
  std::optional<HandoffTestDevice> other;
  std::optional<SystemTunnelClient> client;
  std::vector<NativeConnectionStage> stages;
  ConnectionProgress progress;

 private:
  void storeKey(const HandoffTestDevice& owner);
};

template <typename T>
TaskRun TunnelClientFixture::run(co::Task<T> task, std::optional<T>& out, co::Duration limit) {
  auto body = [](co::Task<T> inner, std::optional<T>& value) -> co::Task<void> { value.emplace(co_await std::move(inner)); };
  return run(body(std::move(task), out), limit);
}

}  // namespace tovel::testsupport
