#include "TovelTunnelProvider/ServiceListener.h"

#include <cerrno>
#include <cstring>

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
#include "common/Base64.h"

namespace tovel::provider {
namespace {

[[noreturn]] void fail(int error) { throw PlatformError(posixErrorDomain, error); }

// A reader that stops reading cannot hold the service's events for long.
constexpr timeval sendLimit{2, 0};

}  // namespace

struct ServiceListener::Connection {
  halcyra::FileDescriptor socket;
  PeerCredentials peer;
  std::mutex writeMutex;
  std::thread thread;
  bool finished = false;

  // False when the frame could not be sent; the connection is then shut down.
  bool send(const nlohmann::json& frame) {
    std::lock_guard lock(writeMutex);
    try {
      writeServiceFrame(socket.get(), frame);
      return true;
    } catch (const ServiceFrameError&) {
      ::shutdown(socket.get(), SHUT_RDWR);
      return false;
    }
  }
};

halcyra::FileDescriptor ServiceListener::listenAt(const std::string& path) {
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
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(errno);
  if (::chmod(path.c_str(), 0666) != 0) fail(errno);
  if (::listen(socket.get(), 16) != 0) fail(errno);
  return socket;
}

ServiceListener::ServiceListener(TunnelService& service, halcyra::FileDescriptor listening)
    : service_(service), listening_(std::move(listening)) {}

ServiceListener::~ServiceListener() { stop(); }

void ServiceListener::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  // Wakes accept() and every reader.
  ::shutdown(listening_.get(), SHUT_RDWR);
  for (const auto& connection : connections_) ::shutdown(connection->socket.get(), SHUT_RDWR);
}

void ServiceListener::run() {
  for (;;) {
    halcyra::FileDescriptor socket(halcyra::retryOnInterrupt(
        [&] { return ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    std::unique_lock lock(mutex_);
    // Ended threads are joined here, so that their count stays the live ones.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping_) break;
    if (!socket) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM || errno == ECONNABORTED) continue;
      break;
    }
    const auto peer = peerCredentials(socket.get());
    if (!peer || connections_.size() >= maximumConnections) continue;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(socket);
    connection->peer = *peer;
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { serve(connection); });
  }
  std::list<std::shared_ptr<Connection>> remaining;
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) ::shutdown(connection->socket.get(), SHUT_RDWR);
    remaining.swap(connections_);
  }
  for (const auto& connection : remaining) connection->thread.join();
}

void ServiceListener::serve(const std::shared_ptr<Connection>& connection) {
  const uid_t caller = connection->peer.uid;
  std::optional<std::uint64_t> watchKey;
  for (;;) {
    std::optional<nlohmann::json> request;
    try {
      request = readServiceFrame(connection->socket.get());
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
        service_.start(caller, *request);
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
  // The peer sees the end now; the descriptor goes when the thread is joined.
  ::shutdown(connection->socket.get(), SHUT_RDWR);
  std::lock_guard lock(mutex_);
  connection->finished = true;
}

}  // namespace tovel::provider
