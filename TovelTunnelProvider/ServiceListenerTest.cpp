// The listener with lookups of accounts that the test answers, and callers that are
// processes of other users: what one caller's pending lookup does to everyone else.
#include "TovelTunnelProvider/ServiceListener.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"
#include "TovelTunnelProvider/testing/ProcessAsUser.h"
#include "TovelTunnelProvider/testing/ServiceRequests.h"

namespace tovel::provider {
namespace {

using namespace std::chrono_literals;

constexpr uid_t member = 1100;
constexpr uid_t otherMember = 1101;
// The service's start group, of which both members are.
constexpr gid_t membersGroup = 4243;

// Answers a caller's question at once with his uid, unless his uid is held: then only
// when the test releases it. Lookups that have failed fail every call after.
class HeldLookup final : public AccountLookup {
 public:
  int descriptor() const override { return ready_.get(); }

  void ask(std::uint64_t question, int socket) override {
    const auto peer = peerCredentials(socket);
    std::lock_guard lock(mutex_);
    if (failure_) throw AccountLookupFailed(*failure_);
    if (askingFailure_) throw AccountLookupFailed(*askingFailure_);
    if (notSent_) throw AccountQuestionNotSent(*std::exchange(notSent_, std::nullopt));
    const uid_t uid = peer ? peer->uid : static_cast<uid_t>(-1);
    if (held_.contains(uid)) {
      waiting_.emplace(question, uid);
    } else {
      answerLocked({question, uid});
    }
    changed_.notify_all();
  }

  std::vector<Answer> answers() override {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = ::read(ready_.get(), &count, sizeof count);
    if (failure_) throw AccountLookupFailed(*failure_);
    return std::exchange(answers_, {});
  }

  void hold(uid_t uid) {
    std::lock_guard lock(mutex_);
    held_.insert(uid);
  }

  // Whether a question of the uid's is waiting for its answer, once one has come or the
  // limit has passed.
  bool waitingFor(uid_t uid, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waitingLocked(uid); });
  }
  bool waiting(uid_t uid) {
    std::lock_guard lock(mutex_);
    return waitingLocked(uid);
  }
  // Whether `count` questions of the uid's wait, once they do or the limit has passed.
  bool waitingFor(uid_t uid, std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                                    [&](const auto& one) { return one.second == uid; })) == count;
    });
  }

  // Answers the uid's waiting questions with the account given (none: cannot be told).
  void release(uid_t uid, std::optional<uid_t> account) {
    std::lock_guard lock(mutex_);
    held_.erase(uid);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second != uid) {
        ++it;
        continue;
      }
      answerLocked({it->first, account});
      it = waiting_.erase(it);
    }
  }

  // As the accounts process's end or a malformed answer are: told at once.
  void fail(std::string why) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
    notifyLocked();
  }
  // As a channel that has failed is: seen by the next question.
  void failAsking(std::string why) {
    std::lock_guard lock(mutex_);
    askingFailure_ = std::move(why);
  }
  // As the kernel's room for sockets in flight: the next question alone is not sent.
  void refuseNextQuestion(std::string why) {
    std::lock_guard lock(mutex_);
    notSent_ = std::move(why);
  }

 private:
  bool waitingLocked(uid_t uid) const {
    for (const auto& [question, asker] : waiting_) {
      if (asker == uid) return true;
    }
    return false;
  }
  void answerLocked(Answer answer) {
    answers_.push_back(answer);
    notifyLocked();
  }
  void notifyLocked() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(ready_.get(), &one, sizeof one);
  }

  halcyra::FileDescriptor ready_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uid_t> held_;
  std::map<std::uint64_t, uid_t> waiting_;
  std::vector<Answer> answers_;
  std::optional<std::string> failure_;
  std::optional<std::string> askingFailure_;
  std::optional<std::string> notSent_;
};

// How a hello over a fresh connection went: 0 answered, the refusal's code when the
// service turned the caller away in a frame, else one of the codes below.
constexpr int notConnected = 20;
constexpr int notAnswered = 21;

int helloOutcome(const std::string& socketPath) {
  const auto socket = connectUnixSocket(socketPath);
  if (!socket) return notConnected;
  const auto frame =
      testsupport::request(socket.get(), {{"id", 1}, {"command", "hello"}}, std::chrono::steady_clock::now() + 20s);
  if (frame.is_object() && frame.contains("reply")) return 0;
  const auto code = testsupport::refusalCode(frame);
  return code > 0 ? static_cast<int>(code) : notAnswered;
}

class ServiceListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "callers of other users are made by root";
    char pattern[] = "/tmp/tovel-listener-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // Other users reach the socket through it; the socket's own mode admits the group.
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
    socket_ = (directory_ / "tunneld.sock").string();
  }

  void TearDown() override {
    if (listener_) listener_->stop();
    if (ended_.valid()) ended_.wait();
    listener_.reset();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  static ServiceListener::Limits answeredWithin(std::chrono::milliseconds accountAnswer) {
    ServiceListener::Limits limits;
    limits.accountAnswer = accountAnswer;
    return limits;
  }

  void listen(ServiceListener::Limits limits = answeredWithin(1s)) {
    listener_ = std::make_unique<ServiceListener>(service_, ServiceListener::listenAt(socket_, membersGroup), limits,
                                                  lookup_);
    ended_ = std::async(std::launch::async, [this] { return listener_->run(); });
  }

  // Why run() returned, once it has; none when it is still running at the limit.
  std::optional<std::optional<std::string>> end(std::chrono::seconds limit = 10s) {
    if (ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

  pid_t memberHello(uid_t uid) {
    const std::string path = socket_;
    return testsupport::startAsUser(uid, {membersGroup}, [path] { return helloOutcome(path); });
  }

  TunnelService service_{[] {
    TunnelService::Dependencies dependencies;
    dependencies.identity = {"com.halcyra.tovel.tunnel", "7"};
    return dependencies;
  }()};
  std::shared_ptr<HeldLookup> lookup_ = std::make_shared<HeldLookup>();
  std::filesystem::path directory_;
  std::string socket_;
  std::unique_ptr<ServiceListener> listener_;
  std::future<std::optional<std::string>> ended_;
};

TEST_F(ServiceListenerTest, ALookupThatHasNotAnsweredHoldsUpNeitherRootNorAnotherMember) {
  // Long enough that only the answers decide, never the bound.
  listen(answeredWithin(60s));
  lookup_->hold(member);
  const pid_t waiting = memberHello(member);
  ASSERT_TRUE(lookup_->waitingFor(member));

  EXPECT_EQ(helloOutcome(socket_), 0) << "root's hello";
  EXPECT_EQ(testsupport::exitStatusOf(memberHello(otherMember)), 0) << "another member's hello";
  EXPECT_TRUE(lookup_->waiting(member)) << "the first member's lookup was answered meanwhile";

  lookup_->release(member, member);
  EXPECT_EQ(testsupport::exitStatusOf(waiting), 0) << "the first member's hello, once his account was told";
  EXPECT_FALSE(end(0s)) << "the listener ended";
}

TEST_F(ServiceListenerTest, ACallerWhoseAccountCannotBeToldIsRefusedInAFrameAndNobodyElse) {
  listen();
  lookup_->hold(member);
  const pid_t unknown = memberHello(member);
  ASSERT_TRUE(lookup_->waitingFor(member));
  lookup_->release(member, std::nullopt);
  EXPECT_EQ(testsupport::exitStatusOf(unknown), ServiceRefusal::accountUnknown);

  EXPECT_EQ(helloOutcome(socket_), 0) << "root's hello after";
  EXPECT_EQ(testsupport::exitStatusOf(memberHello(otherMember)), 0) << "another member's hello after";
  EXPECT_FALSE(end(0s)) << "the listener ended";
}

// A lookup that does not answer in time is its caller's loss alone: he is refused, and
// root and others go on being served. Only lookups that answer nothing at all for far
// longer have failed, and end the listener.
TEST_F(ServiceListenerTest, ALateAnswerRefusesItsCallerAloneAndOnlyLongSilenceEndsTheListener) {
  auto limits = answeredWithin(300ms);
  limits.accountSilence = 3s;
  listen(limits);
  lookup_->hold(member);
  const pid_t late = memberHello(member);
  ASSERT_TRUE(lookup_->waitingFor(member));
  EXPECT_EQ(helloOutcome(socket_), 0) << "root's hello";
  EXPECT_EQ(testsupport::exitStatusOf(late), ServiceRefusal::accountUnknown);
  EXPECT_EQ(helloOutcome(socket_), 0) << "root's hello after";
  EXPECT_FALSE(end(0s)) << "the listener ended on one late answer";

  const auto ended = end();
  ASSERT_TRUE(ended) << "the listener runs on lookups that answer nothing";
  ASSERT_TRUE(*ended) << "the listener ended as if stopped";
  EXPECT_NE((*ended)->find("has answered nothing for 3000 ms"), std::string::npos) << **ended;
}

// Lookups that fail end the listener: the service must not run on without them. Whoever
// waits is told; whoever is served keeps his connection until the listener is stopped,
// so that a last status can still reach him.
TEST_F(ServiceListenerTest, LookupsThatFailEndTheListenerAndTellTheWaitingCaller) {
  struct Case {
    const char* name;
    std::function<void(HeldLookup&)> lose;
    std::string reason;
    // Found by the next question rather than at once.
    bool foundByAsking;
  };
  const std::vector<Case> cases = {
      {"lookups that fail", [](HeldLookup& lookup) { lookup.fail("the accounts process has ended"); },
       "the accounts process has ended", false},
      {"a question that cannot be asked", [](HeldLookup& lookup) { lookup.failAsking("the channel has failed"); },
       "the channel has failed", true},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    lookup_ = std::make_shared<HeldLookup>();
    listen();
    const auto served = connectUnixSocket(socket_);
    ASSERT_TRUE(served);
    writeServiceFrame(served.get(), {{"id", 1}, {"command", "hello"}});
    ASSERT_TRUE(readServiceFrame(served.get(), std::nullopt, std::chrono::steady_clock::now() + 10s))
        << "root's hello";

    lookup_->hold(member);
    const pid_t waiting = memberHello(member);
    ASSERT_TRUE(lookup_->waitingFor(member));
    one.lose(*lookup_);
    const pid_t asking = one.foundByAsking ? memberHello(otherMember) : -1;

    const auto ended = end();
    ASSERT_TRUE(ended) << "the listener runs on";
    ASSERT_TRUE(*ended) << "the listener ended as if stopped";
    EXPECT_NE((*ended)->find(one.reason), std::string::npos) << **ended;
    EXPECT_EQ(testsupport::exitStatusOf(waiting), ServiceRefusal::accountUnknown);
    if (asking > 0) {
      EXPECT_EQ(testsupport::exitStatusOf(asking), ServiceRefusal::accountUnknown);
    }
    listener_.reset();
    EXPECT_FALSE(readServiceFrame(served.get(), std::nullopt, std::chrono::steady_clock::now() + 10s))
        << "root's connection was left open";
  }
}

// A question the kernel has no room for now (sockets in flight, a full channel) refuses
// its caller; the next caller is asked for as ever.
TEST_F(ServiceListenerTest, AQuestionThatCannotBeSentNowRefusesItsCallerAlone) {
  listen();
  lookup_->refuseNextQuestion("too many references (ETOOMANYREFS)");
  EXPECT_EQ(testsupport::exitStatusOf(memberHello(member)), ServiceRefusal::accountUnknown);
  EXPECT_EQ(testsupport::exitStatusOf(memberHello(member)), 0) << "the same member's next hello";
  EXPECT_EQ(helloOutcome(socket_), 0) << "root's hello";
  EXPECT_FALSE(end(0s)) << "the listener ended";
}

// One uid's callers waiting for their accounts take only their own share of lookups:
// the next of his is refused at once, and the socket is read on for everyone else.
TEST_F(ServiceListenerTest, CallersOfOneUidWaitInNoMoreLookupsThanTheirShare) {
  auto limits = answeredWithin(60s);
  limits.accountQuestionsPerUid = 2;
  listen(limits);
  lookup_->hold(member);
  const pid_t first = memberHello(member);
  const pid_t second = memberHello(member);
  ASSERT_TRUE(lookup_->waitingFor(member, 2));
  EXPECT_EQ(testsupport::exitStatusOf(memberHello(member)), ServiceRefusal::accountOverShare);
  EXPECT_EQ(testsupport::exitStatusOf(memberHello(otherMember)), 0) << "another member's hello";
  EXPECT_EQ(helloOutcome(socket_), 0) << "root's hello";
  lookup_->release(member, member);
  EXPECT_EQ(testsupport::exitStatusOf(first), 0);
  EXPECT_EQ(testsupport::exitStatusOf(second), 0);
  EXPECT_FALSE(end(0s)) << "the listener ended";
}

}  // namespace
}  // namespace tovel::provider
