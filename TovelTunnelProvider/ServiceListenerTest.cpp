// The listener with lookups of accounts that the test answers, and callers that are
// processes of other users: what one caller's pending lookup does to everyone else.
#include "TovelTunnelProvider/ServiceListener.h"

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
  // As a full channel is: seen by the next question.
  void failAsking(std::string why) {
    std::lock_guard lock(mutex_);
    askingFailure_ = std::move(why);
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

  void listen(std::chrono::milliseconds accountAnswer = 1s) {
    ServiceListener::Limits limits;
    limits.accountAnswer = accountAnswer;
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
  listen(60s);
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

// A lookup that does not answer in time, or lookups that fail, end the listener: the
// service must not run on without them. Whoever waits is told, and whoever is served is
// let go.
TEST_F(ServiceListenerTest, LookupsLateOrFailedEndTheListenerAndTellTheWaitingCaller) {
  struct Case {
    const char* name;
    std::function<void(HeldLookup&)> lose;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an answer later than its bound", [](HeldLookup&) {}, "did not answer within 300 ms"},
      {"lookups that fail", [](HeldLookup& lookup) { lookup.fail("the accounts process has ended"); },
       "the accounts process has ended"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    lookup_ = std::make_shared<HeldLookup>();
    listen(300ms);
    const auto served = connectUnixSocket(socket_);
    ASSERT_TRUE(served);
    writeServiceFrame(served.get(), {{"id", 1}, {"command", "hello"}});
    ASSERT_TRUE(readServiceFrame(served.get(), std::nullopt, std::chrono::steady_clock::now() + 10s))
        << "root's hello";

    lookup_->hold(member);
    const pid_t waiting = memberHello(member);
    ASSERT_TRUE(lookup_->waitingFor(member));
    one.lose(*lookup_);

    const auto ended = end();
    ASSERT_TRUE(ended) << "the listener runs on";
    ASSERT_TRUE(*ended) << "the listener ended as if stopped";
    EXPECT_NE((*ended)->find(one.reason), std::string::npos) << **ended;
    EXPECT_EQ(testsupport::exitStatusOf(waiting), ServiceRefusal::accountUnknown);
    EXPECT_FALSE(readServiceFrame(served.get(), std::nullopt, std::chrono::steady_clock::now() + 10s))
        << "root's connection was left open";
    listener_.reset();
  }
}

TEST_F(ServiceListenerTest, AQuestionThatCannotBeAskedEndsTheListenerAndRefusesItsCaller) {
  listen();
  lookup_->failAsking("the channel to the accounts process is full");
  EXPECT_EQ(testsupport::exitStatusOf(memberHello(member)), ServiceRefusal::accountUnknown);
  const auto ended = end();
  ASSERT_TRUE(ended && *ended) << "the listener runs on";
  EXPECT_NE((*ended)->find("is full"), std::string::npos) << **ended;
}

}  // namespace
}  // namespace tovel::provider
