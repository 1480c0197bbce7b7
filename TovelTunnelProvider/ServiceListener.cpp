#include "TovelTunnelProvider/ServiceListener.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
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
#include "TovelCore/Foundation/JsonReader.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceError.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceFrame.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"
#include "TovelTunnelProvider/PeerGroups.h"
#include "common/Base64.h"

namespace tovel::provider {
namespace {

[[noreturn]] void fail(int error) { throw PlatformError(posixErrorDomain, error); }

// A reader that stops reading cannot hold the service's events for long.
constexpr timeval sendLimit{2, 0};

void notify(int eventDescriptor) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(eventDescriptor, &one, sizeof one);
}

}  // namespace

struct ServiceListener::Connection {
  halcyra::FileDescriptor socket;
  Caller caller;
  std::chrono::steady_clock::time_point opened;
  std::mutex writeMutex;
  std::thread thread;
  bool finished = false;

  // False when the frame could not be sent; the connection is then shut down.
  bool send(const nlohmann::json& frame) {
    std::lock_guard lock(writeMutex);
    if (!socket) return false;
    try {
      writeServiceFrame(socket.get(), frame);
      return true;
    } catch (const ServiceFrameError&) {
      ::shutdown(socket.get(), SHUT_RDWR);
      return false;
    }
  }
};

halcyra::FileDescriptor ServiceListener::listenAt(const std::string& path, std::optional<gid_t> group) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) fail(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) fail(EEXIST);
    if (::unlink(path.c_str()) != 0) fail(errno);
  }
  halcyra::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) fail(errno);
  // 0660 from the moment it exists: nobody outside the group ever finds it open.
  const mode_t previous = ::umask(0117);
  const int bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(previous);
  if (bound != 0) fail(bindError);
  if (group && ::lchown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) fail(errno);
  if (::listen(socket.get(), 16) != 0) fail(errno);
  return socket;
}

ServiceListener::ServiceListener(TunnelService& service, halcyra::FileDescriptor listening)
    : ServiceListener(service, std::move(listening), Limits{}) {}

ServiceListener::ServiceListener(TunnelService& service, halcyra::FileDescriptor listening, Limits limits,
                                 AccountOf accountOf)
    : service_(service),
      listening_(std::move(listening)),
      limits_(limits),
      accountOf_(std::move(accountOf)),
      wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Accepting only after poll() said so: a connection gone in between must not block.
  ::fcntl(listening_.get(), F_SETFL, ::fcntl(listening_.get(), F_GETFL) | O_NONBLOCK);
}

ServiceListener::~ServiceListener() { stop(); }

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
bool ServiceListener::admitsLocked(uid_t account) const {
  if (account == 0) return true;
  std::map<uid_t, std::size_t> held;
  for (const auto& connection : connections_) ++held[connection->caller.account];
  const auto own = held[account];
  if (own >= limits_.connectionsPerAccount) return false;
  if (own < limits_.reservedPerAccount || service_.tunnelOwner() == account) return true;
  std::size_t pooled = 0;
  for (const auto& [holder, count] : held) {
    if (holder != 0 && count > limits_.reservedPerAccount) pooled += count - limits_.reservedPerAccount;
  }
  return pooled < limits_.sharedConnections;
}

void ServiceListener::run() {
  for (;;) {
    pollfd wanted[2] = {{listening_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}};
    if (::poll(wanted, 2, -1) < 0 && errno != EINTR) break;
    if (wanted[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wakeup_.get(), &count, sizeof count);
    }
    std::unique_lock lock(mutex_);
    reapLocked();
    if (stopping_) break;
    if (!(wanted[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    lock.unlock();
    halcyra::FileDescriptor socket(halcyra::retryOnInterrupt(
        [&] { return ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!socket) {
      if (errno == EAGAIN || errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ||
          errno == ECONNABORTED) {
        continue;
      }
      break;
    }
    const auto opened = std::chrono::steady_clock::now();
    const auto peer = peerCredentials(socket.get());
    const auto groups = peerGroups(socket.get());
    const auto account = accountOf_(socket.get());
    if (!peer || !groups || !account) continue;
    lock.lock();
    if (stopping_) break;
    if (!admitsLocked(*account)) continue;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(socket);
    connection->caller.uid = peer->uid;
    connection->caller.account = *account;
    connection->opened = opened;
    connection->caller.groups = *groups;
    connection->caller.groups.push_back(peer->gid);
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { serve(connection); });
  }
  std::list<std::shared_ptr<Connection>> remaining;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& connection : connections_) {
      if (connection->socket) ::shutdown(connection->socket.get(), SHUT_RDWR);
    }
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
      request = readServiceFrame(connection->socket.get(), limits_.frame, std::exchange(wholeBy, std::nullopt));
    } catch (const ServiceFrameError&) {
      break;
    }
    if (!request) break;
    const auto id = request->find("id");
    const auto command = request->find("command");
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
        if (!watchKey) {
          std::optional<StatusEvent> current;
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
        throw PlatformError(ServiceRefusal::domain, ServiceRefusal::configurationInvalid);
      }
      if (!connection->send({{"id", *id}, {"reply", reply}})) break;
    } catch (const std::exception& error) {
      if (!connection->send({{"id", *id}, {"error", serviceErrorToJson(error)}})) break;
    }
  }
  if (watchKey) service_.unwatch(*watchKey);
  // Closed here, not when the thread is joined: nothing of a peer that has gone stays held.
  std::scoped_lock lock(connection->writeMutex, mutex_);
  connection->socket.reset();
  connection->finished = true;
  notify(wakeup_.get());
}

}  // namespace tovel::provider
