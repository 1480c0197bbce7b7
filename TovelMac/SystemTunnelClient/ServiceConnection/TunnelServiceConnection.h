#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/Error.h"
#include "TovelMac/SystemTunnelClient/ProfileStore/ProviderConfiguration.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/ServiceSocket.h"
#include "TovelMac/SystemTunnelClient/ServiceProtocol/VpnStatus.h"
#include "common/Bytes.h"
#include "common/FileDescriptor.h"
#include "common/Uuid.h"

namespace tovel {

// What the service says of itself.
struct TunnelServiceHello {
  std::string identifier;
  std::string version;
  bool enabled = false;
  bool awaitingApproval = false;
  bool uninstalling = false;
};

// The application's connection to the tunnel service: one socket, kept open and
// reopened when needed, over which the service pushes every status change of this
// user's tunnels into a cache that can be read at any moment without waiting. Replies
// and events arrive on a reader thread of the connection; every member may be called
// from any thread.
//
// The start key only goes to a genuine service: before a "key-challenge" or
// "key-envelope" is sent, the kernel's record of the socket's other end must name
// root or the configured service user.
class TunnelServiceConnection {
 public:
  struct Options {
    std::string socketPath = defaultTunnelServiceSocket;
    // Besides root, the one user the service may run as.
    std::optional<uid_t> serviceUser;
    // How long a status read waits before it tries an unreachable service again.
    std::chrono::milliseconds reconnectInterval{1000};
    // How long a send that waits for no reply waits on a new connection for the service
    // to admit it, so that a refusal of the connection is told as that refusal.
    std::chrono::milliseconds admissionLimit{2000};
  };
  using ReplyHandler = std::function<void(std::optional<halcyra::Bytes>)>;
  using StatusObserver = std::function<void(const halcyra::Uuid&, VpnStatus)>;

  explicit TunnelServiceConnection(Options options);
  ~TunnelServiceConnection();
  TunnelServiceConnection(const TunnelServiceConnection&) = delete;
  TunnelServiceConnection& operator=(const TunnelServiceConnection&) = delete;

  // The cached status; disconnected while the service cannot be reached or has never
  // reported on the profile.
  VpnStatus status(const halcyra::Uuid& profileID);
  // Called on the reader thread after each change of the cache.
  void setStatusObserver(StatusObserver observer);
  // Waits at most `limit` until the cache holds what the service reported when the
  // connection was made, so that a status read then tells what runs, also a tunnel that
  // another process started. Returns at once while the service cannot be reached.
  void awaitStatuses(std::chrono::milliseconds limit);

  // Each waits at most `limit` for the reply. PlatformError in the POSIX domain when
  // the service cannot be reached or the connection breaks, EACCES when the socket's
  // mode refuses this user, ETIMEDOUT without a reply in time; the service's refusal as
  // it sent it, of the request or of the connection.
  TunnelServiceHello hello(std::chrono::milliseconds limit);
  void start(const halcyra::Uuid& profileID, const ProviderConfiguration& configuration,
             const ProviderConfiguration& options, std::chrono::milliseconds limit);
  void stop(const halcyra::Uuid& profileID, std::chrono::milliseconds limit);
  // Sends the stop and returns without waiting for its reply; the status events tell
  // the rest. Throws like the others when the service cannot be reached or turned the
  // connection away.
  void requestStop(const halcyra::Uuid& profileID);
  // Null when the service has no error recorded for the profile.
  std::shared_ptr<const PlatformError> lastDisconnectError(const halcyra::Uuid& profileID,
                                                           std::chrono::milliseconds limit);

  // Sends a provider message; `reply` is called once, later, on the reader thread, with
  // the reply data or none ("no data", a refusal, or the connection lost first).
  // Throws, and never calls `reply`, when the message cannot be sent: the service is
  // unreachable or turned the connection away (PlatformError, the refusal as the service
  // sent it), or the body is a key message and the service is not the genuine one
  // (TunnelHandoffFailure providerUnavailable).
  void sendMessage(const halcyra::Uuid& profileID, halcyra::ByteSpan body, ReplyHandler reply);

  // Whether the service at the socket runs as root or the configured service user; false
  // while it cannot be reached.
  bool serviceIsGenuine();

 private:
  using Completion = std::function<void(const nlohmann::json* reply, const nlohmann::json* error)>;
  struct Link;

  std::shared_ptr<Link> linked(bool force);
  std::uint64_t send(const std::shared_ptr<Link>& link, nlohmann::json request, Completion completion);
  // Waits until the deadline for the link's end, and throws the service's refusal of the
  // connection if it sent one.
  static void throwRefusal(const std::shared_ptr<Link>& link, std::chrono::steady_clock::time_point deadline);
  // Sends a request whose reply nobody waits for: on a link not yet admitted, waits for
  // the service's first word on it, and throws the refusal of the connection if that is it.
  void sendUnawaited(const std::shared_ptr<Link>& link, nlohmann::json request, Completion completion);
  nlohmann::json call(nlohmann::json request, std::chrono::milliseconds limit);
  void readLoop(std::shared_ptr<Link> link);
  void applyStatus(const nlohmann::json& event);

  Options options_;
  std::mutex mutex_;
  std::shared_ptr<Link> link_;
  std::chrono::steady_clock::time_point lastAttempt_{};
  std::map<halcyra::Uuid, std::pair<VpnStatus, std::uint64_t>> statuses_;
  StatusObserver observer_;
  std::uint64_t nextID_ = 1;
  // The current link's reader. The one of a link replaced is joined by the thread that
  // replaced it, so no more than one reader is left per connection object.
  std::thread reader_;
  // A reader replaced from its own thread, joined later.
  std::thread selfReplaced_;
};

}  // namespace tovel
