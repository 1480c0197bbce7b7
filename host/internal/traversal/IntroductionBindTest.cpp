/*
 * Exercises the bind without a network: a gated dial step holds each open in its establishing
 * state until the test releases it, and a fake connection records what is written and supplies
 * what is read. The tests follow one pattern: open, wait until the dial has started or the public
 * word has changed, act, then close. The waits matter because the dial runs on the bind's own
 * thread. The fallback tests add a fake relay with a second gate, and the last test checks only
 * which arguments are accepted.
 */
#include "host/internal/traversal/IntroductionBind.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/internal/traversal/Frame.h"
#include "host/internal/traversal/testing/FakeFramedConnection.h"
#include "host/internal/traversal/testing/WireGuardMessages.h"

namespace engine::traversal {
namespace {

using namespace std::chrono_literals;
using halcyra::Bytes;
using testing::wireGuardMessage;
using wireguard::ErrorCode;
using FakeConnection = testing::FakeFramedConnection;

// A dial that waits for release() (or for its context) and then gives its result.
class GatedDial {
 public:
  // The result is either a connection or an error, and every released dial gives the same one.
  explicit GatedDial(common::Result<std::shared_ptr<FakeConnection>> result) : result_(std::move(result)) {}

  DialStep step() {
    // The step refers to this object by plain pointer, so the gate has to outlive each bind that
    // uses it.
    return [this](const common::Context& context) -> common::Result<DialedConnection> {
      {
        std::lock_guard lock(mutex_);
        ++started_;
        // Empty when the context has no limit, which is how the fallback tests tell an unlimited
        // dial from a limited one.
        deadlines_.push_back(context.deadline());
      }
      startedSignal_.notify_all();
      std::unique_lock lock(mutex_);
      // Returns on release or when the context ends, whichever comes first; the bind ends the
      // context by closing or by a time limit.
      context.waitFor(changed_, lock, [&] { return released_; });
      // A release wins over an ended context: the dial counts as cancelled only if it was never
      // released.
      if (!released_) {
        ++cancelled_;
        return *context.err();
      }
      if (!result_) return result_.error();
      // No session, as there is no ICE here. Each dial hands out the same connection object, so
      // what an earlier open wrote stays visible after a reopen.
      return DialedConnection{nullptr, result_.value()};
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Stays set, so later dials through this gate finish without waiting.
    released_ = true;
    changed_.notify_all();
  }
  // The count is cumulative over all opens: the second dial of a reopened bind is awaited with 2.
  // False after five seconds.
  bool waitStarted(int count = 1) {
    std::unique_lock lock(mutex_);
    return startedSignal_.wait_for(lock, 5s, [&] { return started_ >= count; });
  }
  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  std::vector<std::optional<common::Context::Clock::time_point>> deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::condition_variable startedSignal_;
  bool released_ = false;
  int started_ = 0;
  int cancelled_ = 0;
  std::vector<std::optional<common::Context::Clock::time_point>> deadlines_;
  common::Result<std::shared_ptr<FakeConnection>> result_;
};

// The word once it is no longer `passing`, within five seconds.
std::string wordAfter(const IntroductionBind& bind, const std::string& passing) {
  // 500 polls of 10 ms. On a timeout the passing word itself is returned, so the caller's
  // comparison fails and shows where the bind got stuck.
  for (int i = 0; i < 500 && bind.publicState() == passing; ++i) std::this_thread::sleep_for(10ms);
  return bind.publicState();
}

wireguard::Status sendOne(IntroductionBind& bind, const Bytes& packet) {
  const std::span<const std::uint8_t> one(packet);
  // A default endpoint will do, because the bind does not look at it.
  return bind.send(std::span(&one, 1), wireguard::Endpoint());
}

struct Received {
  wireguard::Result<std::size_t> count;
  Bytes message;
  std::string endpoint;
};

// Blocks as long as the receive function does, so tests that expect a wait call it on another
// thread. The buffer size is the largest message that can be delivered.
Received receiveOne(const wireguard::ReceiveFunc& receive, std::size_t bufferSize = 2048) {
  Bytes buffer(bufferSize);
  std::span<std::uint8_t> packets[1] = {buffer};
  std::size_t sizes[1] = {};
  wireguard::Endpoint endpoints[1];
  auto count = receive(packets, sizes, endpoints);
  // On an error the message and the endpoint stay empty and only count has meaning.
  Received out{count, {}, {}};
  if (count) {
    out.message.assign(buffer.begin(), buffer.begin() + static_cast<long>(sizes[0]));
    out.endpoint = endpoints[0].dstToString();
  }
  return out;
}

// The threads that are not on their way out. A joined thread stays listed for a moment
// after the join returns, until the kernel reaps it, but it is marked as exiting
// (PF_EXITING in its flags) before its joiner wakes.
std::size_t threadCount() {
  constexpr unsigned long exiting = 0x4;
  std::size_t count = 0;
  // Linux lists one directory per thread of the process here.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // reaped meanwhile
    // After the command's closing parenthesis: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string skipped;
    for (int field = 0; field < 6; ++field) fields >> skipped;
    unsigned long flags = 0;
    // For the fields "R 1 7 7 0 -1 4194560" the six before the flags are skipped; 4194560 lacks
    // bit 0x4, so the thread counts. With 4194564 it would not.
    if (fields >> flags && (flags & exiting) == 0) ++count;
  }
  return count;
}

class IntroductionBindTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are destroyed in reverse, so the bind closes and
  // joins its dial thread before the gate and the connection go.
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
  GatedDial dial_{connection_};
  std::shared_ptr<IntroductionBind> bind_ =
      std::make_shared<IntroductionBind>(IntroductionBind::Kind::introduced, dial_.step());
};

TEST_F(IntroductionBindTest, SendsEachMessageAsOneFrameOnlyWhenItPassesTheTypeRule) {
  auto opened = bind_->open(0);
  ASSERT_TRUE(opened);
  dial_.release();
  ASSERT_EQ(wordAfter(*bind_, "establishing-direct-path"), "direct-path-ready");

  // One byte below the smallest accepted data message; the next two are an initiation one byte too
  // long and a type that is not accepted at any rate with this length.
  EXPECT_FALSE(sendOne(*bind_, wireGuardMessage(4, 31)));
  EXPECT_FALSE(sendOne(*bind_, wireGuardMessage(1, 149)));
  EXPECT_FALSE(sendOne(*bind_, wireGuardMessage(7, 148)));
  ASSERT_TRUE(sendOne(*bind_, wireGuardMessage(4, 32)));
  ASSERT_TRUE(sendOne(*bind_, wireGuardMessage(1, 148)));
  const auto written = connection_->written();
  // The three refused messages left no trace on the connection.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], frame(wireGuardMessage(4, 32)));
  // A frame is four bytes longer than its message: 32 becomes 36, and 148 becomes 152.
  EXPECT_EQ(written[0].size(), 36u);
  EXPECT_EQ(written[1].size(), 152u);
  bind_->close();
}

TEST_F(IntroductionBindTest, DropsWhatDoesNotUnframeOrFitAndDeliversTheNextFrame) {
  auto opened = bind_->open(0);
  ASSERT_TRUE(opened);
  dial_.release();
  auto wrongMagic = frame(wireGuardMessage(1, 148));
  // Changes one byte of the four in front of the message, leaving length and content valid.
  wrongMagic[3] = 0x02;
  auto tooLong = frame(wireGuardMessage(4, 2049));  // cut by the read buffer, so no frame
  connection_->deliver(wrongMagic);
  connection_->deliver(Bytes{'Z', 'Q', 'W'});
  connection_->deliver(tooLong);
  connection_->deliver(frame(wireGuardMessage(4, 200)));  // larger than the caller's 100 bytes
  connection_->deliver(frame(wireGuardMessage(2, 92)));
  // A single call has to pass over the four unusable datagrams and return the fifth. The dial need
  // not be awaited first, since receive waits for it.
  const auto first = receiveOne(opened->receivers[0], 100);
  ASSERT_TRUE(first.count);
  EXPECT_EQ(first.count.value(), 1u);
  EXPECT_EQ(first.message, wireGuardMessage(2, 92));
  EXPECT_EQ(first.endpoint, "198.18.0.1:1");
  bind_->close();
}

TEST_F(IntroductionBindTest, OpenCloseMarksAndEndpointsFollowTheBindRules) {
  EXPECT_EQ(bind_->publicState(), "stopped");
  // A fixed port is refused before any state changes, so the bind can still be opened afterwards.
  EXPECT_FALSE(bind_->open(51820));
  EXPECT_EQ(bind_->publicState(), "stopped");
  auto opened = bind_->open(0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->port, 0);
  ASSERT_EQ(opened->receivers.size(), 1u);
  EXPECT_EQ(bind_->batchSize(), 1u);
  // The refused second open must leave the first one running.
  const auto again = bind_->open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::bindAlreadyOpen);

  EXPECT_TRUE(bind_->setMark(0));
  EXPECT_FALSE(bind_->setMark(1));
  // Different addresses, IPv6 included, all turn into the one fixed endpoint.
  for (const char* text : {"10.231.0.2:51820", "[fd00::1]:9", "198.18.0.1:1"}) {
    const auto endpoint = bind_->parseEndpoint(text);
    ASSERT_TRUE(endpoint) << text;
    EXPECT_EQ(endpoint->dstToString(), "198.18.0.1:1");
  }
  for (const char* text : {"shop.example:1", "10.231.0.2", ""}) {
    const auto endpoint = bind_->parseEndpoint(text);
    ASSERT_FALSE(endpoint) << text;
    EXPECT_EQ(endpoint.error().message(), "shop_introduction_unavailable");
  }
  EXPECT_TRUE(bind_->close());
  // A repeated close finds nothing open and still succeeds.
  EXPECT_TRUE(bind_->close());
  EXPECT_EQ(bind_->publicState(), "stopped");
}

TEST_F(IntroductionBindTest, SendingBeforeTheDialHasFinishedSucceedsAndKeepsOnlyTheLatestInitiation) {
  ASSERT_TRUE(bind_->open(0));
  ASSERT_TRUE(dial_.waitStarted());
  EXPECT_EQ(bind_->publicState(), "establishing-direct-path");
  auto older = wireGuardMessage(1, 148);
  // Byte 4 makes the two initiations distinguishable, so the test can see which one was kept.
  older[4] = 0x01;
  auto latest = wireGuardMessage(1, 148);
  latest[4] = 0x02;
  // Each send reports success. The 149-byte message comes after the latest initiation and has its
  // type, but must not replace it because its length is wrong.
  for (const auto& dropped : {older, wireGuardMessage(4, 48), latest, wireGuardMessage(2, 92), wireGuardMessage(1, 149),
                              wireGuardMessage(4, 64)}) {
    EXPECT_TRUE(sendOne(*bind_, dropped));
  }
  EXPECT_TRUE(connection_->written().empty());
  dial_.release();
  // The held initiation is written under the same lock that publishes the connection, so once the
  // word reads ready it is already recorded and needs no further wait.
  ASSERT_EQ(wordAfter(*bind_, "establishing-direct-path"), "direct-path-ready");
  // Sent by the bind as the path came up, with nothing more from WireGuard.
  EXPECT_EQ(connection_->written(), std::vector<Bytes>{frame(latest)});
  ASSERT_TRUE(sendOne(*bind_, wireGuardMessage(4, 48)));
  EXPECT_EQ(connection_->written(), (std::vector<Bytes>{frame(latest), frame(wireGuardMessage(4, 48))}));
  bind_->close();
}

TEST_F(IntroductionBindTest, AnInitiationHeldWhenTheBindClosesIsNotSentAfterAReopen) {
  ASSERT_TRUE(bind_->open(0));
  ASSERT_TRUE(dial_.waitStarted());
  EXPECT_TRUE(sendOne(*bind_, wireGuardMessage(1, 148)));
  // Closed before the release, so that the first dial ends as cancelled and never gets to send the
  // held message.
  bind_->close();
  dial_.release();
  ASSERT_TRUE(bind_->open(0));
  // The gate is open by now, so the second dial succeeds at once; an initiation left over from the
  // first open would appear on the connection.
  ASSERT_EQ(wordAfter(*bind_, "establishing-direct-path"), "direct-path-ready");
  EXPECT_TRUE(connection_->written().empty());
  bind_->close();
}

TEST_F(IntroductionBindTest, ClosingWhileTheDialRunsEndsItAndLeavesNothingRunning) {
  // Taken before the open, as the baseline for the comparison after closing.
  const auto before = threadCount();
  auto opened = bind_->open(0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(dial_.waitStarted());
  auto receiving = std::async(std::launch::async, [&] { return receiveOne(opened->receivers[0]); });
  // Still waiting after 50 ms: a receiver blocks while the dial runs instead of failing early.
  EXPECT_EQ(receiving.wait_for(50ms), std::future_status::timeout);

  // Runs on a thread of its own so that the five-second limit can be checked while close waits for
  // the dial.
  auto closing = std::async(std::launch::async, [&] { return bind_->close(); });
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(dial_.cancelled(), 1);
  ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(receiving.get().count.error().code(), ErrorCode::closedConnection);
  // A dial thread left behind would show here as one more than before.
  EXPECT_EQ(threadCount(), before);
  EXPECT_EQ(bind_->publicState(), "stopped");
  EXPECT_EQ(sendOne(*bind_, wireGuardMessage(4, 32)).error().code(), ErrorCode::closedConnection);
}

TEST_F(IntroductionBindTest, ClosingClosesTheConnectionAndEveryOpenDialsAnew) {
  auto opened = bind_->open(0);
  ASSERT_TRUE(opened);
  dial_.release();
  ASSERT_EQ(wordAfter(*bind_, "establishing-direct-path"), "direct-path-ready");
  // Whether this receiver is already reading or has not yet begun when the bind closes, it must
  // end with the same code.
  auto receiving = std::async(std::launch::async, [&] { return receiveOne(opened->receivers[0]); });
  bind_->close();
  EXPECT_TRUE(connection_->closed());
  ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(receiving.get().count.error().code(), ErrorCode::closedConnection);
  // Closing is no failure of the path.
  EXPECT_EQ(bind_->publicState(), "stopped");

  auto reopened = bind_->open(0);
  ASSERT_TRUE(reopened);
  // Without this wait the count below could be read before the new dial thread has run.
  ASSERT_TRUE(dial_.waitStarted(2));
  EXPECT_EQ(dial_.started(), 2);
  // The first open's receive function belongs to a closed dial.
  EXPECT_EQ(receiveOne(opened->receivers[0]).count.error().code(), ErrorCode::closedConnection);
  bind_->close();
}

TEST_F(IntroductionBindTest, AFailedDialOrReadLeavesTheBindOpenAndFailed) {
  GatedDial failing(common::errors::directIPv4PathNotEstablished);
  auto bind = std::make_shared<IntroductionBind>(IntroductionBind::Kind::introduced, failing.step());
  auto opened = bind->open(0);
  ASSERT_TRUE(opened);
  failing.release();
  EXPECT_EQ(wordAfter(*bind, "establishing-direct-path"), "direct-path-failed");
  EXPECT_EQ(receiveOne(opened->receivers[0]).count.error().code(), ErrorCode::closedConnection);
  // With no connection the packet is given up as it would be during the dial; the failure is
  // visible through the public word and the receiver.
  EXPECT_TRUE(sendOne(*bind, wireGuardMessage(4, 32)));
  bind->close();
  EXPECT_EQ(bind->publicState(), "stopped");

  opened = bind_->open(0);
  ASSERT_TRUE(opened);
  dial_.release();
  ASSERT_EQ(wordAfter(*bind_, "establishing-direct-path"), "direct-path-ready");
  // The bind does not notice this by itself: the word changes only once a read has met the error,
  // so receiveOne has to come before the check of the state.
  connection_->fail();
  EXPECT_EQ(receiveOne(opened->receivers[0]).count.error().code(), ErrorCode::closedConnection);
  EXPECT_EQ(bind_->publicState(), "direct-path-failed");
  bind_->close();
}

TEST_F(IntroductionBindTest, ALanBindSpeaksOfTheLocalPath) {
  GatedDial lan(connection_);
  // The kind alters only the words of the public state; opening, dialling and closing take the
  // same course.
  auto bind = std::make_shared<IntroductionBind>(IntroductionBind::Kind::local, lan.step());
  ASSERT_TRUE(bind->open(0));
  ASSERT_TRUE(lan.waitStarted());
  EXPECT_EQ(bind->publicState(), "establishing-local-path");
  lan.release();
  EXPECT_EQ(wordAfter(*bind, "establishing-local-path"), "local-udp-ready");
  bind->close();
}

// The relay side of a fallback: availability as asked, a dial that waits for release().
struct FakeRelay {
  bool available = true;
  GatedDial dial{std::make_shared<FakeConnection>()};
  // Guards the fields below, because the availability question is asked on the bind's dial thread.
  std::mutex mutex;
  std::optional<common::Context::Clock::time_point> askedDeadline;
  int asked = 0;

  // Both functions refer to this object by plain pointer, so tests declare the relay before the
  // bind and it is destroyed later.
  RelayFallback fallback(FallbackTimings timings) {
    return RelayFallback{[this](const common::Context& context) {
                           std::lock_guard lock(mutex);
                           ++asked;
                           askedDeadline = context.deadline();
                           return available;
                         },
                         [this](const common::Context& context)
                             -> common::Result<std::shared_ptr<FramedConnection>> {
                           // Runs the same gate as a direct dial and unwraps the connection, since
                           // a relay dial returns no session.
                           auto made = dial.step()(context);
                           if (!made) return made.error();
                           return made->connection;
                         },
                         timings};
  }
};

TEST(FallbackDial, WithARelayTheDirectAttemptGetsItsShareThenTheRelayTakesOver) {
  FakeRelay relay;
  GatedDial direct(common::errors::directIPv4PathNotEstablished);  // never released: blocked
  // The direct attempt gets 300 ms here, so its blocked gate runs into the limit without slowing
  // the test.
  const FallbackTimings shortened{3000ms, 300ms};
  auto bind = std::make_shared<IntroductionBind>(IntroductionBind::Kind::introduced, direct.step(),
                                                 relay.fallback(shortened));
  ASSERT_TRUE(bind->open(0));
  ASSERT_TRUE(direct.waitStarted());
  EXPECT_EQ(bind->publicState(), "establishing-direct-path");
  ASSERT_TRUE(relay.dial.waitStarted());
  // The relay is dialled only after the direct step has returned, so its cancellation is certain
  // to be counted by now.
  EXPECT_EQ(direct.cancelled(), 1);
  EXPECT_EQ(bind->publicState(), "establishing-https-relay");
  relay.dial.release();
  EXPECT_EQ(wordAfter(*bind, "establishing-https-relay"), "https-relay-ready");
  bind->close();
  EXPECT_EQ(bind->publicState(), "stopped");

  // Every open asks again and begins with the direct attempt.
  ASSERT_TRUE(bind->open(0));
  ASSERT_TRUE(direct.waitStarted(2));
  // Also shows that open resets the relay mark left by the previous fallback.
  EXPECT_EQ(bind->publicState(), "establishing-direct-path");
  bind->close();
  // Read without the mutex: close has joined the dial thread, so nothing writes it any more.
  EXPECT_EQ(relay.asked, 2);
}

TEST(FallbackDial, TheLimitsAreThreeSecondsToAskAndTwentyFiveForTheDirectAttempt) {
  FakeRelay relay;
  GatedDial direct(common::errors::directIPv4PathNotEstablished);
  direct.release();  // fails at once, after its context's deadline is seen
  auto bind = std::make_shared<IntroductionBind>(IntroductionBind::Kind::introduced, direct.step(),
                                                 relay.fallback(FallbackTimings{}));
  // Taken just before the open, so the deadlines lie slightly beyond 3 and 25 seconds from here;
  // the half second of tolerance covers starting the thread.
  const auto openedAt = common::Context::Clock::now();
  ASSERT_TRUE(bind->open(0));
  ASSERT_TRUE(relay.dial.waitStarted());
  ASSERT_TRUE(relay.askedDeadline);
  EXPECT_NEAR(std::chrono::duration<double>(*relay.askedDeadline - openedAt).count(), 3.0, 0.5);
  const auto directDeadline = direct.deadlines().at(0);
  ASSERT_TRUE(directDeadline);
  EXPECT_NEAR(std::chrono::duration<double>(*directDeadline - openedAt).count(), 25.0, 0.5);
  // The relay dial runs under the bind's own context, without the direct attempt's limit.
  EXPECT_FALSE(relay.dial.deadlines().at(0));
  bind->close();
}

TEST(FallbackDial, WithoutARelayTheDirectAttemptHasNoLimitAndItsFailureStaysDirect) {
  FakeRelay relay;
  // The relay functions are present but the answer is no, which must leave the direct dial as it
  // would be without a fallback.
  relay.available = false;
  GatedDial direct(common::errors::directIPv4PathNotEstablished);
  auto bind = std::make_shared<IntroductionBind>(IntroductionBind::Kind::introduced, direct.step(),
                                                 relay.fallback(FallbackTimings{3000ms, 100ms}));
  ASSERT_TRUE(bind->open(0));
  ASSERT_TRUE(direct.waitStarted());
  EXPECT_FALSE(direct.deadlines().at(0));
  std::this_thread::sleep_for(300ms);  // past the share a relay would have cut it to
  EXPECT_EQ(direct.cancelled(), 0);
  EXPECT_EQ(bind->publicState(), "establishing-direct-path");
  direct.release();
  // The relay is not tried after this failure, so the word must name the direct path.
  EXPECT_EQ(wordAfter(*bind, "establishing-direct-path"), "direct-path-failed");
  EXPECT_EQ(relay.dial.started(), 0);
  bind->close();
}

TEST(FallbackDial, ADirectSuccessIsKeptAndClosingDuringTheRelayDialEndsIt) {
  FakeRelay relay;
  auto connection = std::make_shared<FakeConnection>();
  GatedDial direct(connection);
  direct.release();
  auto bind = std::make_shared<IntroductionBind>(IntroductionBind::Kind::introduced, direct.step(),
                                                 relay.fallback(FallbackTimings{3000ms, 5000ms}));
  ASSERT_TRUE(bind->open(0));
  EXPECT_EQ(wordAfter(*bind, "establishing-direct-path"), "direct-path-ready");
  // Once the direct dial has succeeded the relay is not contacted, although it said it was
  // available.
  EXPECT_EQ(relay.dial.started(), 0);
  bind->close();
  EXPECT_TRUE(connection->closed());

  FakeRelay slowRelay;
  GatedDial blocked(common::errors::directIPv4PathNotEstablished);
  // The direct attempt is cut off after 50 ms, which brings the bind into the relay dial, where it
  // is then closed.
  auto fallingBack = std::make_shared<IntroductionBind>(IntroductionBind::Kind::introduced, blocked.step(),
                                                        slowRelay.fallback(FallbackTimings{3000ms, 50ms}));
  ASSERT_TRUE(fallingBack->open(0));
  ASSERT_TRUE(slowRelay.dial.waitStarted());
  fallingBack->close();
  // The relay dial has no limit, so only the closing can have ended it.
  EXPECT_EQ(slowRelay.dial.cancelled(), 1);
  EXPECT_EQ(fallingBack->publicState(), "stopped");
}

TEST(IntroductionBindConstruction, RefusesABadOriginRootKeyOrPrivateKeyAndMissingRelayFunctions) {
  IntroductionIdentity identity;
  const std::string rootKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  const Bytes key(32, 7);
  // Shows that the common arguments are accepted, so each refusal below is due to the one value
  // that differs.
  EXPECT_TRUE(NewIntroductionBind("https://coordination.example", rootKey, key, identity));
  struct Case {
    std::string origin;
    std::string root;
    std::size_t keySize;
    const char* why;
  } cases[] = {
      {"http://coordination.example", rootKey, 32, "not https"},
      {"https://coordination.example/", rootKey, 32, "a path"},
      {"https://user@coordination.example", rootKey, 32, "user information"},
      {"https://coordination.example", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", 32, "root key unpadded"},
      {"https://coordination.example", std::string(43, 'A') + "=", 32, "root key all zero"},
      {"https://coordination.example", rootKey, 31, "short private key"},
  };
  for (const auto& c : cases) {
    const auto built = NewIntroductionBind(c.origin, c.root, Bytes(c.keySize, 7), identity);
    // The label tells which case was built against expectation.
    ASSERT_FALSE(built) << c.why;
    EXPECT_EQ(built.error(), common::errors::shopIntroductionUnavailable) << c.why;
  }
  const RelayAvailability available = [](const common::Context&) { return true; };
  // Always fails, but it is never called, as no bind in this test is opened; only its presence
  // counts.
  const RelayDial dial = [](const common::Context&) -> common::Result<std::shared_ptr<FramedConnection>> {
    return common::errors::httpsRelayUnavailable;
  };
  EXPECT_TRUE(NewFallbackIntroductionBind("https://coordination.example", rootKey, key, available, dial, identity));
  // A null pointer becomes an empty std::function. Each of the two is left out in turn, since
  // either one missing must be refused.
  EXPECT_FALSE(NewFallbackIntroductionBind("https://coordination.example", rootKey, key, nullptr, dial, identity));
  EXPECT_FALSE(NewFallbackIntroductionBind("https://coordination.example", rootKey, key, available, nullptr, identity));
}

}  // namespace
}  // namespace engine::traversal
