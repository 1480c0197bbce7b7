#include "TovelMac/SystemTunnelClient/Activation/ComponentActivation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/TovelError.h"
#include "TovelMac/Runtime/CancellationError.h"

namespace tovel {
namespace {

std::string name(const ComponentActivation::Outcome& outcome) {
  if (!outcome) return "success";
  try {
    std::rethrow_exception(outcome);
  } catch (const TovelError& error) {
    return std::string(rawValue(error.errorCase()));
  } catch (const CancellationError&) {
    return "cancelled";
  } catch (...) {
    return "other";
  }
}

TEST(ComponentActivationTest, TheFirstOutcomeWinsWhetherItComesBeforeOrAfterTheWaiter) {
  struct Case {
    const char* name;
    std::function<void(ComponentActivation&)> before;  // before the waiter
    std::function<void(ComponentActivation&)> after;   // after it
    bool submits;
    std::vector<std::string> delivered;
  };
  const auto succeed = [](ComponentActivation& latch) { latch.complete(nullptr); };
  const auto fail = [](ComponentActivation& latch) {
    latch.complete(std::make_exception_ptr(TovelError(TovelError::restartRequired)));
  };
  const auto approvalThenTimeOut = [](ComponentActivation& latch) {
    EXPECT_TRUE(latch.markAwaitingApproval());
    EXPECT_FALSE(latch.markAwaitingApproval());
    latch.timeOut();
  };
  const Case cases[] = {
      {"completed first: waiter called at once, nothing submitted", succeed, [](auto&) {}, false, {"success"}},
      {"completed later", [](auto&) {}, succeed, true, {"success"}},
      {"second completion ignored", [](auto&) {},
       [&](ComponentActivation& latch) {
         fail(latch);
         succeed(latch);
         latch.cancel();
       },
       true, {"restartRequired"}},
      {"time-out after an approval request", [](auto&) {}, approvalThenTimeOut, true, {"componentApprovalRequired"}},
      {"time-out without one", [](auto&) {}, [](ComponentActivation& latch) { latch.timeOut(); }, true,
       {"componentActivationTimedOut"}},
      {"cancelled", [](auto&) {}, [](ComponentActivation& latch) { latch.cancel(); }, true, {"cancelled"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ComponentActivation latch;
    std::vector<std::string> delivered;
    testCase.before(latch);
    EXPECT_EQ(latch.wait([&](auto outcome) { delivered.push_back(name(outcome)); }), testCase.submits);
    testCase.after(latch);
    EXPECT_EQ(delivered, testCase.delivered);
    // No approval can be asked for once the outcome is known.
    EXPECT_FALSE(latch.markAwaitingApproval());
  }
}

TEST(ComponentActivationTest, ASecondWaiterIsRefusedAndTheFirstKeepsItsPlace) {
  ComponentActivation latch;
  std::vector<std::string> first;
  std::vector<std::string> second;
  EXPECT_TRUE(latch.wait([&](auto outcome) { first.push_back(name(outcome)); }));
  EXPECT_FALSE(latch.wait([&](auto outcome) { second.push_back(name(outcome)); }));
  EXPECT_EQ(second, std::vector<std::string>{"invalidTransition"});
  latch.complete(nullptr);
  EXPECT_EQ(first, std::vector<std::string>{"success"});
}

// The waiter may start further work on the latch: it is called without the lock.
TEST(ComponentActivationTest, TheWaiterRunsOutsideTheLock) {
  ComponentActivation latch;
  bool reentered = false;
  latch.wait([&](auto) { reentered = !latch.markAwaitingApproval(); });
  latch.complete(nullptr);
  EXPECT_TRUE(reentered);
}

}  // namespace
}  // namespace tovel
