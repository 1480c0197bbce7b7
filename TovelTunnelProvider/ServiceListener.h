#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TovelTunnelProvider/PeerAccount.h"
#include "TovelTunnelProvider/TunnelService.h"
#include "common/FileDescriptor.h"

namespace tovel::provider {

// The service's socket: accepts connections, reads each caller's uid and groups from
// the kernel (SO_PEERCRED, SO_PEERGROUPS) and the account it belongs to, and serves its
// frames on a thread of its own. A connection that has sent no whole frame within the
// first-frame limit, a frame over the size limit or not whole within the time limit, or
// one that is not a request, closes that connection; so does the peer's end, at once,
// whatever it was waiting for. Each account but root has a share of connections, idle
// ones included, of which the first few are its own and the rest come from a pool that
// all accounts share, so that no account can crowd out another; the owner of the tunnel
// that runs gets in up to his share even when the pool is taken.
class ServiceListener {
 public:
  struct Limits {
    std::size_t connectionsPerAccount = 8;
    // Of each account's share, this many are its own whatever the others hold.
    std::size_t reservedPerAccount = 2;
    // The rest of every share comes from this pool.
    std::size_t sharedConnections = 32;
    // From a frame's first byte to its last.
    std::chrono::milliseconds frame{3000};
    // From the connection's opening to the end of its first frame.
    std::chrono::milliseconds firstFrame{3000};
  };
  // The account of the caller at the other end of a connection; none refuses it.
  using AccountOf = std::function<std::optional<uid_t>(int socket)>;

  // A listening socket at the path, readable and writable by its owner and the group
  // only: made so under a umask, then given the group (none: root's group). A stale
  // socket left at the path is replaced. Throws PlatformError in the POSIX domain.
  static halcyra::FileDescriptor listenAt(const std::string& path, std::optional<gid_t> group = std::nullopt);

  ServiceListener(TunnelService& service, halcyra::FileDescriptor listening);
  ServiceListener(TunnelService& service, halcyra::FileDescriptor listening, Limits limits,
                  AccountOf accountOf = peerAccount);
  ~ServiceListener();  // stop()
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  // Accepts until stop(); every connection is closed and its thread ended on return.
  void run();
  // From any thread.
  void stop();

 private:
  struct Connection;
  void serve(const std::shared_ptr<Connection>& connection);
  // Under mutex_: joins the threads of ended connections.
  void reapLocked();
  bool admitsLocked(uid_t account) const;

  TunnelService& service_;
  halcyra::FileDescriptor listening_;
  const Limits limits_;
  const AccountOf accountOf_;
  // Told by an ending connection and by stop(), so that run() reaps and stops at once.
  halcyra::FileDescriptor wakeup_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace tovel::provider
