/*
 * Carries JSON requests to the tunnel service over a Unix socket and matches the replies to them
 * by id on a reader thread. Each opened socket is a Link with its own pending requests; linked()
 * hands out the live one or replaces it and sends a "watch", whose answer fills the status cache.
 * call() blocks for its reply, sendUnawaited() only for the service's admission. When a link ends,
 * its reader completes what is still pending and empties the cache. Where both locks are held,
 * mutex_ is taken before the link's, and completions and the observer run under neither.
 */
#include "TovelMac/SystemTunnelClient/ServiceConnection/TunnelServiceConnection.h"

#include <cerrno>
#include <future>

#include <sys/socket.h>

#include "TovelCore/Foundation/ErrorChecks.h"
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelMac/SystemTunnelClient/Handoff/TunnelHandoffFailure.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"
#include "common/Base64.h"

namespace tovel {
namespace {

// The service's error or refusal as it sent it; EPROTO for one of another shape.
std::shared_ptr<const PlatformError> refusalError(const nlohmann::json& error) {
  try {
    return serviceErrorFromJson(error);
  } catch (const std::exception&) {
    return std::make_shared<PlatformError>(posixErrorDomain, EPROTO);
  }
}

// Tells whether a body needs the check of the service's user. Whatever cannot be read as a command
// counts as a key message: {"command":"state"} gives false, while {} or text that is not JSON
// gives true.
bool isKeyMessage(halcyra::ByteSpan body) {
  // The last argument turns exceptions off; a body that does not parse comes back as a discarded
  // value, which is no object.
  auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  // A body that is not an object is still sent, and so still checked.
  if (!value.is_object()) return true;
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) return true;
  return *command == "key-challenge" || *command == "key-envelope";
}

}  // namespace

// Shared by the connection, the reader and each caller still waiting on it, so the socket outlives
// its replacement for as long as one of them uses it.
struct TunnelServiceConnection::Link {
  halcyra::FileDescriptor socket;
  // Written before the link is shared and not changed after, so it is read without the lock.
  uid_t peerUid = 0;
  std::mutex mutex;  // the writes and the members below
  std::condition_variable changed;
  // By request id. Whoever takes an entry out settles it: the reader with a reply or at the end,
  // call() on a time-out, send() after a failed write.
  std::map<std::uint64_t, Completion> pending;
  // The service's answer to this link's watch is in the cache.
  bool watched = false;
  // Nothing more is sent here and linked() will replace the link, but the reader may still be
  // taking in a refusal until `ended`.
  bool broken = false;
  // The reader has seen the connection's end.
  bool ended = false;
  // What the service said when it turned the connection away.
  std::optional<nlohmann::json> refusal;

  // The caller holds `mutex`.
  void markBrokenLocked() {
    broken = true;
    changed.notify_all();
  }
};

TunnelServiceConnection::TunnelServiceConnection(Options options) : options_(std::move(options)) {}

// Shutting the socket down wakes the reader from its read. The threads are joined outside the lock
// because the reader's last steps take it. Those steps still report the cached profiles as
// disconnected, so whatever the observer uses must live until this returns.
TunnelServiceConnection::~TunnelServiceConnection() {
  std::thread reader;
  std::thread selfReplaced;
  {
    std::lock_guard lock(mutex_);
    if (link_) ::shutdown(link_->socket.get(), SHUT_RDWR);
    reader = std::move(reader_);
    selfReplaced = std::move(selfReplaced_);
  }
  if (reader.joinable()) reader.join();
  if (selfReplaced.joinable()) selfReplaced.join();
}

// Returns the live link or opens a new one, null when that fails. The lock is held while
// connecting, so two callers cannot open two sockets. Without `force`, a recent attempt is not
// repeated: at the default 1000 ms, a status read 400 ms after a failed one gets null without
// touching the socket.
std::shared_ptr<TunnelServiceConnection::Link> TunnelServiceConnection::linked(bool force) {
  std::unique_lock lock(mutex_);
  if (link_) {
    std::lock_guard linkLock(link_->mutex);
    if (!link_->broken) return link_;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastAttempt_ < options_.reconnectInterval) return nullptr;
  lastAttempt_ = now;
  auto socket = connectUnixSocket(options_.socketPath);
  if (!socket) return nullptr;
  const auto peer = peerCredentials(socket.get());
  if (!peer) return nullptr;
  auto link = std::make_shared<Link>();
  link->socket = std::move(socket);
  link->peerUid = peer->uid;
  // The old one's reader may still be reading what the service said last; that ends now,
  // and it is joined below, outside the lock that its last steps take.
  if (link_) ::shutdown(link_->socket.get(), SHUT_RDWR);
  link_ = link;
  auto replaced = std::exchange(reader_, std::thread([this, link] { readLoop(link); }));
  std::thread joinable;
  // A completion or the observer can lead back here on the old reader's own thread, which cannot
  // join itself. It is parked in selfReplaced_, and one parked there earlier is joined instead.
  if (replaced.joinable() && replaced.get_id() == std::this_thread::get_id()) {
    joinable = std::exchange(selfReplaced_, std::move(replaced));
  } else {
    joinable = std::move(replaced);
  }
  lock.unlock();
  // This waits for a completion or observer call the old reader is still in, so callers must not
  // hold a lock that those need.
  if (joinable.joinable()) joinable.join();
  // The completion is stored in the link itself; a shared pointer in it would keep the link alive
  // in a circle.
  std::weak_ptr<Link> weak = link;
  // A watch that cannot be sent leaves the link broken; the caller's own request finds why.
  try {
    // Sent after the unlock, since send() takes mutex_ for the id.
    send(link, {{"command", "watch"}}, [this, weak](const nlohmann::json* reply, const nlohmann::json*) {
      if (reply) {
        const auto statuses = reply->find("statuses");
        if (statuses != reply->end() && statuses->is_array()) {
          for (const auto& event : *statuses) applyStatus(event);
        }
      }
      // Marked after the statuses are applied, so whoever wakes finds them in the cache. An error
      // or a lost connection marks it too, and nobody waits on for an answer that will not come.
      if (const auto alive = weak.lock()) {
        std::lock_guard linkLock(alive->mutex);
        alive->watched = true;
        alive->changed.notify_all();
      }
    });
  } catch (const PlatformError&) {
  }
  return link;
}

// Writes one request under the link's lock, so that frames from several threads do not mix. If it
// throws, the completion is never called.
std::uint64_t TunnelServiceConnection::send(const std::shared_ptr<Link>& link, nlohmann::json request,
                                            Completion completion) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextID_++;
  }
  request["id"] = id;
  std::lock_guard lock(link->mutex);
  if (link->broken) throwPosixError(ECONNRESET);
  // Registered before the write, so a quick reply finds its completion.
  link->pending.emplace(id, std::move(completion));
  try {
    writeServiceFrame(link->socket.get(), request);
  } catch (const ServiceFrameError&) {
    link->pending.erase(id);
    link->markBrokenLocked();
    // A service that turned this connection away said why before it closed; the reader
    // still takes that in.
    ::shutdown(link->socket.get(), SHUT_WR);
    throwPosixError(ECONNRESET);
  }
  return id;
}

void TunnelServiceConnection::throwRefusal(const std::shared_ptr<Link>& link,
                                           std::chrono::steady_clock::time_point deadline) {
  std::optional<nlohmann::json> refusal;
  {
    std::unique_lock lock(link->mutex);
    // Waits for `ended` rather than for a refusal, because the reader stores a refusal first: once
    // the end is seen, its absence is final. Without one this returns, and the caller throws its
    // own error again.
    link->changed.wait_until(lock, deadline, [&] { return link->ended; });
    refusal = link->refusal;
  }
  if (refusal) throw *refusalError(*refusal);
}

void TunnelServiceConnection::sendUnawaited(const std::shared_ptr<Link>& link, nlohmann::json request,
                                            Completion completion) {
  const auto deadline = std::chrono::steady_clock::now() + options_.admissionLimit;
  {
    // The service's first frame on a connection answers its watch, or refuses it.
    std::unique_lock lock(link->mutex);
    // A link already admitted passes at once. When the time runs out the request is sent all the
    // same. The deadline also bounds the wait after a failed send: 1500 ms spent here leaves 500
    // of the default 2000.
    link->changed.wait_until(lock, deadline, [&] { return link->watched || link->ended; });
    if (link->refusal) throw *refusalError(*link->refusal);
  }
  try {
    send(link, std::move(request), std::move(completion));
  } catch (const PlatformError&) {
    throwRefusal(link, deadline);
    throw;
  }
}

// Sends a request and blocks until the reader completes it, the link ends or the limit passes. It
// must not run on the reader thread, which would then wait for itself.
nlohmann::json TunnelServiceConnection::call(nlohmann::json request, std::chrono::milliseconds limit) {
  auto link = linked(true);
  // A socket whose mode refuses this user is there, just not for him.
  if (!link) throwPosixError(errno == EACCES ? EACCES : ECONNREFUSED);
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<nlohmann::json> reply;
    std::optional<nlohmann::json> error;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Shared with the completion, which may still run after this call has timed out and returned.
  auto outcome = std::make_shared<Outcome>();
  std::uint64_t id = 0;
  try {
    id = send(link, std::move(request), [outcome](const nlohmann::json* reply, const nlohmann::json* error) {
      std::lock_guard lock(outcome->mutex);
      // Copied, because the pointers lead into the reader's frame and hold only during the
      // completion.
      if (reply) outcome->reply = *reply;
      if (error) outcome->error = *error;
      outcome->finished = true;
      outcome->done.notify_all();
    });
  } catch (const PlatformError&) {
    throwRefusal(link, deadline);
    throw;
  }
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_until(lock, deadline, [&] { return outcome->finished; })) {
    lock.unlock();
    std::lock_guard linkLock(link->mutex);
    // A reply that comes later finds no entry and is dropped by the reader.
    link->pending.erase(id);
    throwPosixError(ETIMEDOUT);
  }
  if (outcome->error) throw *refusalError(*outcome->error);
  // Neither part is set when the link ended without a refusal, or when the reply was not an
  // object.
  if (!outcome->reply) throwPosixError(ECONNRESET);
  return *outcome->reply;
}

void TunnelServiceConnection::readLoop(std::shared_ptr<Link> link) {
  for (;;) {
    std::optional<nlohmann::json> frame;
    try {
      frame = readServiceFrame(link->socket.get());
    } catch (const ServiceFrameError&) {
      frame.reset();
    }
    if (!frame) break;
    // A refusal concerns the whole connection, so reading stops here. It is stored before `ended`
    // is set, as throwRefusal() relies on.
    if (const auto refused = frame->find("refused"); refused != frame->end()) {
      std::lock_guard lock(link->mutex);
      link->refusal = *refused;
      break;
    }
    if (frame->contains("event")) {
      applyStatus(*frame);
      continue;
    }
    const auto id = frame->find("id");
    if (id == frame->end() || !id->is_number_unsigned()) continue;
    Completion completion;
    {
      std::lock_guard lock(link->mutex);
      const auto found = link->pending.find(id->get<std::uint64_t>());
      if (found == link->pending.end()) continue;
      // Taken out under the lock but called after it, since the watch's completion locks the link
      // itself.
      completion = std::move(found->second);
      link->pending.erase(found);
    }
    const auto reply = frame->find("reply");
    const auto error = frame->find("error");
    // A "reply" that is not an object is passed on as null: {"id":7,"reply":[]} completes request
    // 7 with neither reply nor error.
    completion(reply != frame->end() && reply->is_object() ? &*reply : nullptr,
               error != frame->end() ? &*error : nullptr);
  }
  std::map<std::uint64_t, Completion> abandoned;
  std::optional<nlohmann::json> refusal;
  {
    std::lock_guard lock(link->mutex);
    link->ended = true;
    // Marked broken under the same lock that empties `pending`, so no request can slip in
    // afterwards and be left without its completion.
    link->markBrokenLocked();
    abandoned.swap(link->pending);
    refusal = link->refusal;
  }
  // A refusal answers every request sent on the connection.
  for (auto& [id, completion] : abandoned) completion(nullptr, refusal ? &*refusal : nullptr);
  // Without the service nothing runs: every cached tunnel reads as disconnected.
  std::map<halcyra::Uuid, std::pair<VpnStatus, std::uint64_t>> forgotten;
  StatusObserver observer;
  {
    std::lock_guard lock(mutex_);
    // A link that has been replaced must not wipe the cache its successor is filling.
    if (link_ != link) return;
    // The sequence numbers go with the statuses, so a service that starts counting afresh is not
    // taken for stale.
    forgotten.swap(statuses_);
    observer = observer_;
  }
  if (observer) {
    for (const auto& [profileID, status] : forgotten) observer(profileID, VpnStatus::disconnected);
  }
}

// Takes one status, from the watch's answer or from a pushed event, into the cache and tells the
// observer.
void TunnelServiceConnection::applyStatus(const nlohmann::json& event) {
  try {
    const JsonObjectReader reader(event);
    const auto profileID = reader.requiredUuid("profileID");
    const auto number = reader.requiredInt64("status");
    const auto sequence = reader.requiredInt64("sequence");
    if (number < 0 || number > 5 || sequence < 0) return;
    const auto status = static_cast<VpnStatus>(number);
    StatusObserver observer;
    {
      std::lock_guard lock(mutex_);
      // A new entry starts at sequence 0, so a first report passes. With 7 stored, 6 is dropped
      // while 7 and 8 are applied.
      auto& entry = statuses_[profileID];
      // An event that overtook a later one on its way is stale.
      if (entry.second > static_cast<std::uint64_t>(sequence)) return;
      entry = {status, static_cast<std::uint64_t>(sequence)};
      observer = observer_;
    }
    // Called outside the lock, so the observer may read status() itself.
    if (observer) observer(profileID, status);
  } catch (const std::exception&) {
    // A malformed event changes nothing.
  }
}

// May open the connection, and then does not wait for the watch's answer: a running tunnel can
// read as disconnected until it arrives. Call awaitStatuses() first where that matters.
VpnStatus TunnelServiceConnection::status(const halcyra::Uuid& profileID) {
  if (!linked(false)) return VpnStatus::disconnected;
  std::lock_guard lock(mutex_);
  const auto found = statuses_.find(profileID);
  return found == statuses_.end() ? VpnStatus::disconnected : found->second.first;
}

void TunnelServiceConnection::setStatusObserver(StatusObserver observer) {
  // The new observer is not told what is already cached, and a change under way may still reach
  // the old one, which was copied before its call.
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void TunnelServiceConnection::awaitStatuses(std::chrono::milliseconds limit) {
  std::shared_ptr<Link> link;
  try {
    link = linked(true);
  } catch (const PlatformError&) {
    return;
  }
  if (!link) return;
  std::unique_lock lock(link->mutex);
  // A broken link ends the wait as well, since its watch may never have been sent. The caller is
  // not told which of the three ended it.
  link->changed.wait_for(lock, limit, [&] { return link->watched || link->broken; });
}

TunnelServiceHello TunnelServiceConnection::hello(std::chrono::milliseconds limit) {
  // Outside the try, so that a refusal or time-out keeps its own error and only a misshapen reply
  // becomes EPROTO.
  const auto reply = call({{"command", "hello"}}, limit);
  try {
    const JsonObjectReader reader(reply);
    return {reader.requiredString("identifier"), reader.requiredString("version"), reader.requiredBool("enabled"),
            reader.requiredBool("awaitingApproval"), reader.requiredBool("uninstalling")};
  } catch (const std::exception&) {
    throwPosixError(EPROTO);
  }
}

void TunnelServiceConnection::start(const halcyra::Uuid& profileID, const ProviderConfiguration& configuration,
                                    const ProviderConfiguration& options, std::chrono::milliseconds limit) {
  call({{"command", "start"},
        {"profileID", profileID.upperText()},
        {"providerConfiguration", providerConfigurationToJson(configuration)},
        {"options", providerConfigurationToJson(options)}},
       limit);
}

void TunnelServiceConnection::stop(const halcyra::Uuid& profileID, std::chrono::milliseconds limit) {
  call({{"command", "stop"}, {"profileID", profileID.upperText()}}, limit);
}

void TunnelServiceConnection::requestStop(const halcyra::Uuid& profileID) {
  auto link = linked(true);
  if (!link) throwPosixError(ECONNREFUSED);
  // An error in answer to the stop itself is dropped; a refusal of the connection is still thrown.
  sendUnawaited(link, {{"command", "stop"}, {"profileID", profileID.upperText()}},
                [](const nlohmann::json*, const nlohmann::json*) {});
}

std::shared_ptr<const PlatformError> TunnelServiceConnection::lastDisconnectError(const halcyra::Uuid& profileID,
                                                                                   std::chrono::milliseconds limit) {
  const auto reply = call({{"command", "lastDisconnectError"}, {"profileID", profileID.upperText()}}, limit);
  // This "error" lies inside the reply and is the recorded one to return. An error of the request
  // itself was already thrown by call().
  const auto error = reply.find("error");
  if (error == reply.end() || error->is_null()) return nullptr;
  try {
    return serviceErrorFromJson(*error);
  } catch (const std::exception&) {
    throwPosixError(EPROTO);
  }
}

void TunnelServiceConnection::sendMessage(const halcyra::Uuid& profileID, halcyra::ByteSpan body, ReplyHandler reply) {
  auto link = linked(true);
  if (!link) throwPosixError(ECONNREFUSED);
  if (isKeyMessage(body)) {
    // Checked on the very link the message is then sent on. If that link breaks, the send throws
    // instead of moving to a new one whose other end was not checked.
    const bool genuine = link->peerUid == 0 || (options_.serviceUser && link->peerUid == *options_.serviceUser);
    if (!genuine) throw TunnelHandoffFailure(TunnelHandoffFailure::providerUnavailable);
  }
  sendUnawaited(link,
                {{"command", "message"}, {"profileID", profileID.upperText()}, {"body", halcyra::base64Encode(body)}},
                [reply = std::move(reply)](const nlohmann::json* result, const nlohmann::json*) {
                  // Stays empty for an error, a lost connection or a "data" that is missing or no
                  // string; the handler cannot tell these apart.
                  std::optional<halcyra::Bytes> data;
                  if (result) {
                    const auto found = result->find("data");
                    if (found != result->end() && found->is_string()) {
                      data = halcyra::base64Decode(found->get<std::string>());
                    }
                  }
                  reply(std::move(data));
                });
}

bool TunnelServiceConnection::serviceIsGenuine() {
  auto link = linked(true);
  if (!link) return false;
  // Speaks for the current link alone; sendMessage() applies the same rule again to the link it
  // uses.
  return link->peerUid == 0 || (options_.serviceUser && link->peerUid == *options_.serviceUser);
}

}  // namespace tovel
