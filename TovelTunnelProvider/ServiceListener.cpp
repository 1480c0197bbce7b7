/*
 * Accepts callers on a Unix socket, finds out who they are and answers their JSON requests. One
 * thread in run() polls the wakeup eventfd, the account lookups and the listening socket; a caller
 * goes from there through admit() to serve() on a thread of its own, root directly and others once
 * their account is known. mutex_ guards the connection list and the stopping flag, while the
 * queues of pending lookups are local to run() and need no lock. A connection's end comes back
 * through its finished flag and the eventfd, after which run() joins the thread. run() must have
 * returned before the listener is destroyed, since the destructor waits for connection threads
 * alone.
 */
#include "TovelTunnelProvider/ServiceListener.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "TovelCore/Foundation/Error.h"
#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"
#include "TovelTunnelProvider/PeerGroups.h"
#include "TovelTunnelProvider/ServiceLog.h"
#include "common/Base64.h"

namespace tovel::provider {
namespace {

// A reader that stops reading cannot hold the service's events for long.
constexpr timeval sendLimit{2, 0};

// Adds one to the eventfd's counter, which makes it readable for poll(). The result is ignored
// because a counter too full to add to is readable already.
void notify(int eventDescriptor) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(eventDescriptor, &one, sizeof one);
}

// Said without waiting, then the connection closes: its buffer is empty and the frame is
// small, and a caller turned away holds nothing.
void refuse(halcyra::FileDescriptor socket, std::int64_t code, const char* reason) {
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
  // The socket was taken by value, so it closes on return whether or not the frame went out.
  try {
    writeServiceFrame(socket.get(),
                      {{"refused", serviceErrorToJson(PlatformError(ServiceRefusal::domain, code))}, {"reason", reason}});
  } catch (const ServiceFrameError&) {
    // Gone already.
  }
}

void refuseUnknown(halcyra::FileDescriptor socket) {
  refuse(std::move(socket), ServiceRefusal::accountUnknown, "the service cannot tell which account this caller is");
}

}  // namespace

// Owns the socket while the lookup waits. caller.account is not filled in until the answer comes,
// and opened is kept so that the time spent here counts towards the first-frame limit too: with
// the default 3000 ms, an answer after 800 ms leaves 2200 ms.
struct ServiceListener::Asking {
  std::uint64_t question = 0;
  halcyra::FileDescriptor socket;
  Caller caller;
  std::chrono::steady_clock::time_point opened;
};

// Shared by the list and the connection's own thread. The socket is closed with both writeMutex
// and the listener's mutex_ held, so holding either one keeps the descriptor from being closed and
// its number reused. finished belongs to mutex_ alone.
struct ServiceListener::Connection {
  halcyra::FileDescriptor socket;
  Caller caller;
  std::chrono::steady_clock::time_point opened;
  std::mutex writeMutex;
  std::thread thread;
  bool finished = false;

  // False when the frame could not be sent; the connection is then shut down.
  bool send(const nlohmann::json& frame) {
    // Replies come from the connection's thread and status events through the watch callback, so
    // the lock keeps their frames from mixing. An empty socket means that serve() has already
    // ended.
    std::lock_guard lock(writeMutex);
    if (!socket) return false;
    try {
      writeServiceFrame(socket.get(), frame);
      return true;
    } catch (const ServiceFrameError&) {
      ::shutdown(socket.get(), SHUT_RDWR);
      // The shutdown also wakes the connection's thread if it is blocked reading, so that serve()
      // ends and cleans up.
      return false;
    }
  }
};

halcyra::FileDescriptor ServiceListener::listenAt(const std::string& path, std::optional<gid_t> group) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed struct supplies: with the
  // 108 bytes Linux has here, 107 is the longest.
  if (path.empty() || path.size() >= sizeof address.sun_path) throwPosixError(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // lstat() does not follow links, so a symbolic link at the path counts as something other than
    // a socket and is left alone.
    if (!S_ISSOCK(existing.st_mode)) throwPosixError(EEXIST);
    if (::unlink(path.c_str()) != 0) throwPosixError(errno);
  }
  halcyra::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throwPosixError(errno);
  // 0660 from the moment it exists: nobody outside the group ever finds it open.
  const mode_t previous = ::umask(0117);
  const int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept before the mask is put back, and checked after, so that a failed bind neither loses its
  // error nor leaves the process with the changed umask.
  const int bindError = errno;
  ::umask(previous);
  if (bound != 0) throwPosixError(bindError);
  // An owner of -1 leaves the owner as it is. The group is set before listen(), so no caller can
  // connect while it is still the wrong one.
  if (group && ::lchown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) throwPosixError(errno);
  if (::listen(socket.get(), 16) != 0) throwPosixError(errno);
  return socket;
}

ServiceListener::ServiceListener(TunnelService& service, halcyra::FileDescriptor listening, Limits limits,
                                 std::shared_ptr<AccountLookup> accounts)
    : service_(service),
      listening_(std::move(listening)),
      limits_(limits),
      accounts_(std::move(accounts)),
      wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Accepting only after poll() said so: a connection gone in between must not block.
  ::fcntl(listening_.get(), F_SETFL, ::fcntl(listening_.get(), F_GETFL) | O_NONBLOCK);
}

ServiceListener::~ServiceListener() { closeConnections(); }

// Joins nothing, so it returns without waiting for the threads it wakes. The flag is set before
// the eventfd is written, so run() finds it set when it wakes.
void ServiceListener::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  notify(wakeup_.get());
  // Wakes every reader.
  for (const auto& connection : connections_) {
    if (connection->socket) ::shutdown(connection->socket.get(), SHUT_RDWR);
  }
}

void ServiceListener::reapLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// Root is trusted with as many as it opens; it must never be locked out. Every other
// account's first few are its own, so however the pool is taken nobody is kept out.
ServiceListener::Admission ServiceListener::admissionLocked(uid_t account) const {
  // Decides from the accounts of the listed connections, without the new one. With the default
  // limits, an account that holds 1 gets in whatever the others have; one that holds 4 needs room
  // in the pool; one that holds 8 is refused.
  if (account == 0) return Admission::admitted;
  std::map<uid_t, std::size_t> held;
  for (const auto& connection : connections_) ++held[connection->caller.account];
  const auto own = held[account];
  if (own >= limits_.connectionsPerAccount) return Admission::accountOverShare;
  if (own < limits_.reservedPerAccount || service_.tunnelOwner() == account) return Admission::admitted;
  std::size_t pooled = 0;
  for (const auto& [holder, count] : held) {
    // Only what exceeds an account's reserve weighs on the pool. By default five accounts with 8
    // connections and one with 4 take 5 * 6 + 2 = 32, which fills it.
    if (holder != 0 && count > limits_.reservedPerAccount) pooled += count - limits_.reservedPerAccount;
  }
  return pooled < limits_.sharedConnections ? Admission::admitted : Admission::serviceFull;
}

bool ServiceListener::admit(halcyra::FileDescriptor socket, const Caller& caller,
                            std::chrono::steady_clock::time_point opened) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  switch (admissionLocked(caller.account)) {
    case Admission::admitted:
      break;
    case Admission::accountOverShare:
      // Unlocked first, so that writing to the caller does not hold up the threads that need
      // mutex_.
      lock.unlock();
      refuse(std::move(socket), ServiceRefusal::accountOverShare, "this account holds all the connections it may");
      return true;
    case Admission::serviceFull:
      lock.unlock();
      refuse(std::move(socket), ServiceRefusal::serviceFull, "every connection that accounts share is taken");
      return true;
  }
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  auto connection = std::make_shared<Connection>();
  connection->socket = std::move(socket);
  connection->caller = caller;
  connection->opened = opened;
  connections_.push_back(connection);
  // Started with mutex_ still held: serve() cannot mark the connection finished before the thread
  // member is set, so whoever reaps it has a thread to join.
  connection->thread = std::thread([this, connection] { serve(connection); });
  return true;
}

std::optional<std::string> ServiceListener::run() {
  using Clock = std::chrono::steady_clock;
  std::optional<std::string> failure;
  // In the order asked, and so of opening: the first is the one whose bound comes first.
  std::deque<Asking> asking;
  // Every question not yet answered, also those of callers refused since: the lookups
  // answer in the order asked.
  std::deque<std::pair<std::uint64_t, Clock::time_point>> unanswered;
  std::map<uid_t, std::size_t> askingPerUid;
  auto lastAnswer = Clock::now();
  std::uint64_t lastQuestion = 0;
  // Needs a question in unanswered. Silence counts from the later of the oldest open question and
  // the last answer: with a question at 100 s and the last answer at 50 s, the default 10 s run
  // out at 110 s, and an idle time before the question does not count.
  const auto silentSince = [&] { return std::max(unanswered.front().second, lastAnswer); };
  const auto leave = [&](const Asking& caller) {
    if (--askingPerUid[caller.caller.uid] == 0) askingPerUid.erase(caller.caller.uid);
  };
  for (;;) {
    auto wakeAt = Clock::time_point::max();
    if (!asking.empty()) wakeAt = asking.front().opened + limits_.accountAnswer;
    if (!unanswered.empty()) wakeAt = std::min(wakeAt, silentSince() + limits_.accountSilence);
    int timeout = -1;
    if (wakeAt != Clock::time_point::max()) {
      // Rounded up, so that poll() does not return just before the deadline and spin: 1.2 ms left
      // becomes 2. A deadline already past gives 0, which polls without waiting.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd wanted[3] = {{wakeup_.get(), POLLIN, 0},
                        {accounts_->descriptor(), POLLIN, 0},
                        {listening_.get(), POLLIN, 0}};
    if (::poll(wanted, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      failure = std::string("cannot wait for callers (") + std::strerror(errno) + ")";
      break;
    }
    if (wanted[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // One read sets the counter back to zero; otherwise poll() would report it again at once. It
      // comes before the state is looked at, so a later notification wakes the next turn.
      [[maybe_unused]] const auto got = ::read(wakeup_.get(), &count, sizeof count);
    }
    {
      std::lock_guard lock(mutex_);
      reapLocked();
      if (stopping_) break;
    }
    try {
      // Not just POLLIN: a hangup or error on the descriptor also leads to answers(), which can
      // report the lookups as lost.
      if (wanted[1].revents) {
        for (auto& answer : accounts_->answers()) {
          lastAnswer = Clock::now();
          while (!unanswered.empty() && unanswered.front().first <= answer.question) unanswered.pop_front();
          const auto found = std::find_if(asking.begin(), asking.end(),
                                          [&](const Asking& one) { return one.question == answer.question; });
          // The caller has been refused for lateness already. His answer still counted above as a
          // sign that the lookups work.
          if (found == asking.end()) continue;
          auto caller = std::move(*found);
          asking.erase(found);
          leave(caller);
          if (!answer.account) {
            refuseUnknown(std::move(caller.socket));
            continue;
          }
          caller.caller.account = *answer.account;
          // False means that stop() has run. This leaves just the loop over answers; the next turn
          // sees stopping_ and ends run().
          if (!admit(std::move(caller.socket), caller.caller, caller.opened)) break;
        }
      }
    } catch (const AccountLookupFailed& lost) {
      failure = lost.what();
      break;
    }
    const auto now = Clock::now();
    // A late answer is that caller's loss alone; only lookups that answer nobody at all
    // have failed.
    while (!asking.empty() && now >= asking.front().opened + limits_.accountAnswer) {
      leave(asking.front());
      refuse(std::move(asking.front().socket), ServiceRefusal::accountUnknown,
             "the service could not tell which account this caller is in time");
      asking.pop_front();
    }
    if (!unanswered.empty() && now >= silentSince() + limits_.accountSilence) {
      failure = "the process that tells callers' accounts apart has answered nothing for " +
                std::to_string(limits_.accountSilence.count()) + " ms";
      break;
    }
    // A socket shut down stays readable and never has a caller to accept.
    if (wanted[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      failure = "cannot accept callers (the socket has been shut down)";
      break;
    }
    if (!(wanted[2].revents & POLLIN)) continue;
    halcyra::FileDescriptor socket(halcyra::retryOnInterrupt(
        [&] { return ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!socket) {
      // The connection went away between poll() and accept4(), or resources are short for now;
      // neither ends the listener.
      if (errno == EAGAIN || errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ||
          errno == ECONNABORTED) {
        continue;
      }
      failure = std::string("cannot accept callers (") + std::strerror(errno) + ")";
      break;
    }
    const auto opened = Clock::now();
    const auto peer = peerCredentials(socket.get());
    const auto groups = peerGroups(socket.get());
    if (!peer || !groups) {
      refuseUnknown(std::move(socket));
      continue;
    }
    Caller caller;
    caller.uid = peer->uid;
    caller.groups = *groups;
    // SO_PEERGROUPS gives the supplementary groups, so the primary one is added from the
    // credentials.
    caller.groups.push_back(peer->gid);
    if (peer->uid == 0) {
      caller.account = 0;
      if (!admit(std::move(socket), caller, opened)) break;
      continue;
    }
    if (askingPerUid[peer->uid] >= limits_.accountQuestionsPerUid) {
      refuse(std::move(socket), ServiceRefusal::accountOverShare,
             "this user's callers wait for as many lookups of their accounts as they may");
      continue;
    }
    if (unanswered.size() >= limits_.accountQuestions) {
      refuse(std::move(socket), ServiceRefusal::serviceFull, "every lookup of an account is taken");
      continue;
    }
    // Numbers rise from 1, which lets an answer clear the earlier entries of unanswered by
    // comparison. One used up by a question that was not sent leaves a harmless gap.
    const auto question = ++lastQuestion;
    try {
      accounts_->ask(question, socket.get());
    } catch (const AccountQuestionNotSent& notSent) {
      logLine("a caller of uid %u is refused: %s", static_cast<unsigned>(peer->uid), notSent.what());
      refuseUnknown(std::move(socket));
      continue;
    } catch (const AccountLookupFailed& lost) {
      refuseUnknown(std::move(socket));
      failure = lost.what();
      break;
    }
    // Counted and queued only after ask() succeeded, so the refusals above have nothing to undo.
    // The same moment goes into both queues, which keeps each in order of time.
    ++askingPerUid[peer->uid];
    unanswered.emplace_back(question, opened);
    asking.push_back({question, std::move(socket), std::move(caller), opened});
  }
  // Callers still waiting for their accounts are told that they cannot be told.
  for (auto& caller : asking) refuseUnknown(std::move(caller.socket));
  // After a failure the connections stay as they are, still in the list, until closeConnections()
  // runs from the destructor.
  if (!failure) closeConnections();
  return failure;
}

void ServiceListener::closeConnections() {
  std::list<std::shared_ptr<Connection>> remaining;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& connection : connections_) {
      if (connection->socket) ::shutdown(connection->socket.get(), SHUT_RDWR);
    }
    // The list is emptied under the lock and joined outside it, because serve() takes mutex_ as
    // its last step and would otherwise wait for a lock held by the thread joining it. With
    // stopping_ set, admit() adds no more.
    remaining.swap(connections_);
  }
  for (const auto& connection : remaining) connection->thread.join();
}

void ServiceListener::serve(const std::shared_ptr<Connection>& connection) {
  const uid_t caller = connection->caller.uid;
  std::optional<std::uint64_t> watchKey;
  // One that says nothing holds its share no longer than this.
  std::optional<std::chrono::steady_clock::time_point> wholeBy = connection->opened + limits_.firstFrame;
  for (;;) {
    std::optional<nlohmann::json> request;
    try {
      // exchange() hands the opening deadline to the first read and clears it, so a connection may
      // idle between later frames.
      request = readServiceFrame(connection->socket.get(), limits_.frame, std::exchange(wholeBy, std::nullopt));
    } catch (const ServiceFrameError&) {
      break;
    }
    if (!request) break;
    const auto id = request->find("id");
    const auto command = request->find("command");
    // find() gives end() on JSON that is not an object, so such a frame stops here too. Without a
    // usable id no reply could be matched to its request, so the connection ends instead.
    if (id == request->end() || !id->is_number_integer() || command == request->end() || !command->is_string()) {
      break;
    }
    nlohmann::json reply = nlohmann::json::object();
    try {
      const JsonObjectReader reader(*request);
      const std::string word = *command;
      if (word == "hello") {
        reply = service_.hello();
      } else if (word == "watch") {
        // A second watch on the same connection registers nothing and gets an empty reply without
        // statuses.
        if (!watchKey) {
          std::optional<StatusEvent> current;
          // The callback holds the connection weakly, so a registered watch does not keep it
          // alive; an event for one that is gone is dropped.
          std::weak_ptr<Connection> weak = connection;
          watchKey = service_.watch(
              caller,
              [weak](const StatusEvent& event) {
                if (auto alive = weak.lock()) alive->send(event.toJson());
              },
              &current);
          auto statuses = nlohmann::json::array();
          if (current) statuses.push_back(current->toJson());
          reply["statuses"] = std::move(statuses);
        }
      } else if (word == "start") {
        service_.start(connection->caller, *request);
      } else if (word == "stop") {
        service_.stop(caller, reader.requiredUuid("profileID"));
      } else if (word == "message") {
        const auto body = reader.requiredData("body");
        const auto data = service_.message(caller, reader.requiredUuid("profileID"), body);
        reply["data"] = data ? nlohmann::json(halcyra::base64Encode(*data)) : nlohmann::json(nullptr);
      } else if (word == "lastDisconnectError") {
        const auto error = service_.lastDisconnectError(caller, reader.requiredUuid("profileID"));
        reply["error"] = error ? *error : nlohmann::json(nullptr);
      } else {
        // Caught below like a failure of the service: the caller gets an error under his id and
        // the connection stays open.
        throw PlatformError(ServiceRefusal::domain, ServiceRefusal::configurationInvalid);
      }
      if (!connection->send({{"id", *id}, {"reply", reply}})) break;
    } catch (const std::exception& error) {
      if (!connection->send({{"id", *id}, {"error", serviceErrorToJson(error)}})) break;
    }
  }
  // Done before the locks are taken, so unwatch() does not run while this thread holds the
  // writeMutex that a status event's send() needs.
  if (watchKey) service_.unwatch(*watchKey);
  // Closed here, not when the thread is joined: nothing of a peer that has gone stays held.
  std::scoped_lock lock(connection->writeMutex, mutex_);
  connection->socket.reset();
  // From here run() may reap the connection; the notification wakes it to do so, and to free the
  // account's share, without waiting for another caller.
  connection->finished = true;
  notify(wakeup_.get());
}

}  // namespace tovel::provider
