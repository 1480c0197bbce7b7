/*
 * Drives the delegate's quit handshake on a private main context that the tests turn themselves.
 * The scripted stop routine parks each run on a reply slot, so a test decides when and how the
 * stop ends, while the fixture records replies and alerts. The order is request, settle so that
 * the spawned task reaches its slot, resolve, then settle again so that the reply is sent.
 */
#include "TovelApp/Shell/TovelApplicationDelegate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "TovelMac/Runtime/MainContext.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/ReplySlot.h"

namespace tovel {
namespace {

// A stop routine the test ends: each run waits for its own outcome.
struct ScriptedStop {
  int runs = 0;
  std::vector<co::ReplySlot<bool>> outcomes;

  TovelApplicationDelegate::Routine routine() {
    return [this]() -> co::Task<void> {
      ++runs;
      co::ReplySlot<bool> outcome;
      // The copy in the list shares its outcome with the local one: resolving outcomes[0] ends the
      // wait below.
      outcomes.push_back(outcome);
      if (!co_await outcome.wait()) throw std::runtime_error("the tunnel is still up");
    };
  }
};

class QuitHandshake : public ::testing::Test {
 protected:
  TovelApplicationDelegate::Reply reply() {
    return [this](bool terminate) { replies_.push_back(terminate); };
  }
  TovelApplicationDelegate::Alert alert() {
    return [this] { ++alerts_; };
  }
  void settle() { co::drain(main_.get()); }

  co::PrivateMainContext main_;
  ScriptedStop stop_;
  std::vector<bool> replies_;
  int alerts_ = 0;
};

TEST_F(QuitHandshake, QuickRequestsRunTheRoutineOnceAndTerminateOnce) {
  TovelApplicationDelegate delegate(main_.get(), stop_.routine());
  EXPECT_EQ(delegate.applicationShouldTerminate(reply(), alert()), TerminateReply::terminateLater);
  EXPECT_EQ(delegate.applicationShouldTerminate(reply(), alert()), TerminateReply::terminateLater);
  settle();
  // Unlike the first two, this request comes after the loop has turned, with the routine already
  // waiting.
  EXPECT_EQ(delegate.applicationShouldTerminate(reply(), alert()), TerminateReply::terminateLater);
  settle();
  ASSERT_EQ(stop_.runs, 1);
  EXPECT_TRUE(replies_.empty());
  stop_.outcomes[0].resolve(true);
  settle();
  EXPECT_EQ(replies_, std::vector<bool>{true});
  // Success leaves the flag set, so a further quit request would start nothing.
  EXPECT_TRUE(delegate.isStopping());
  EXPECT_EQ(alerts_, 0);
}

TEST_F(QuitHandshake, AFailedStopKeepsTheAppOpenWithTheAlertAndTheNextQuitTriesAgain) {
  TovelApplicationDelegate delegate(main_.get(), stop_.routine());
  delegate.applicationShouldTerminate(reply(), alert());
  settle();
  stop_.outcomes[0].resolve(false);
  settle();
  EXPECT_EQ(replies_, std::vector<bool>{false});
  EXPECT_EQ(alerts_, 1);
  EXPECT_FALSE(delegate.isStopping());

  // The routine installed by now is the one the next request runs.
  ScriptedStop model;
  delegate.setPrepareToTerminate(model.routine());
  delegate.applicationShouldTerminate(reply(), alert());
  settle();
  // Still 1 from the failed attempt: the replaced routine is not run again.
  EXPECT_EQ(stop_.runs, 1);
  ASSERT_EQ(model.runs, 1);
  model.outcomes[0].resolve(true);
  settle();
  EXPECT_EQ(replies_, (std::vector<bool>{false, true}));
  EXPECT_EQ(alerts_, 1);
}

TEST_F(QuitHandshake, ARoutineThatNeverEndsSendsNoReply) {
  {
    TovelApplicationDelegate delegate(main_.get(), stop_.routine());
    delegate.applicationShouldTerminate(reply(), alert());
    // A bounded number of turns that do not block: with the routine waiting, a blocking one could
    // hang the test.
    for (int i = 0; i < 100; ++i) g_main_context_iteration(main_.get(), FALSE);
    EXPECT_TRUE(delegate.isStopping());
    EXPECT_TRUE(replies_.empty());
  }
  // The routine may still end after its delegate has gone: nothing is sent then.
  stop_.outcomes[0].resolve(true);
  // The delegate's destructor cancelled the task at the end of the scope above, so this turn must
  // find nothing to send.
  settle();
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(alerts_, 0);
}

}  // namespace
}  // namespace tovel
