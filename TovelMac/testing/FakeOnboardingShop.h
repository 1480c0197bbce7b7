#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovelCore/Remote/DeviceIdentityDescription.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/testing/FakeBootstrapEngine.h"

namespace tovel::testsupport {

// The shop's onboarding interface behind a fake engine, speaking the interface's JSON:
// it checks each signed envelope on its own (the capability key's signature over the
// request's text, the payload digest recomputed from the payload in the call's field
// order, identifiers, purpose and expiry) and answers each call from a reply the test
// set or from a valid default. Answers run on the engine's calling thread.
class FakeOnboardingShop {
 public:
  struct Call {
    std::string name;  // "health", "status", "challenge", "create" or the path
    bool hasBody = false;
    nlohmann::ordered_json request;
    nlohmann::ordered_json payload;
    // Empty when the envelope passed every check.
    std::string problem;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  // setup and employee: the devices the requests must name; now: the shop's clock.
  FakeOnboardingShop(const TestRemoteInvitation& invitation, DeviceIdentityDescription setup,
                     DeviceIdentityDescription employee, std::function<std::int64_t()> now);

  // Makes this shop answer the fake engine's requests.
  void serve(FakeBootstrapEngine& engine);
  FakeBootstrapEngine::Text answer(const FakeBootstrapEngine::Request& request);

  // The reply to every later call of that name, in place of the default.
  void reply(const std::string& call, int status, const nlohmann::json& body);
  void replyRaw(const std::string& call, int status, std::string body);
  void replyDefault(const std::string& call);

  // The valid replies: health; status with the phase and, when asked, the device;
  // a fresh challenge; and this computer's device as the shop reports it.
  nlohmann::json health() const;
  nlohmann::json status(const std::string& phase, bool withDevice) const;
  nlohmann::json challenge(bool accountExists) const;
  nlohmann::json device() const;
  const TestRemoteInvitation& invitation() const { return invitation_; }

  // The next call of that name waits inside the engine until released.
  void holdNext(const std::string& call);
  void release();
  bool holding() const;
  // Called on the engine's calling thread when a held call begins to wait, so that a
  // test waiting on its main loop can look again (g_main_context_wakeup).
  void setWakeup(std::function<void()> wakeup);

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& name) const;

 private:
  Call check(const FakeBootstrapEngine::Request& request) const;

  const TestRemoteInvitation& invitation_;
  DeviceIdentityDescription setup_;
  DeviceIdentityDescription employee_;
  std::function<std::int64_t()> now_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Reply> replies_;
  std::optional<std::string> hold_;
  bool holding_ = false;
  std::function<void()> wakeup_;
  std::vector<Call> calls_;
};

}  // namespace tovel::testsupport
